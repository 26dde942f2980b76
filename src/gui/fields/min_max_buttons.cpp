#include "gui/fields/min_max_buttons.h"

#include "gui/fields/intensity_edit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>

MinMaxButtons::MinMaxButtons(QFormLayout *form, QLabel *label, QWidget *parent)
    : FormField(form, label, parent)
{
    auto *container = new QWidget(parent);
    auto *layout = new QHBoxLayout(container);
    m_min = new QPushButton(QStringLiteral("All 0"), container);
    m_max = new QPushButton(QStringLiteral("All 1000"), container);
    // The main window's style sheet styles both under this one name.
    m_min->setObjectName(QStringLiteral("allTo0"));
    m_max->setObjectName(QStringLiteral("allTo0"));
    layout->addWidget(m_min);
    layout->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    layout->addWidget(m_max);
    setField(container);
    if (label)
        label->setText(QString());
    connect(m_min, &QPushButton::clicked, this, [this] { Q_EMIT allPressed(0); });
    connect(m_max, &QPushButton::clicked, this, [this] { Q_EMIT allPressed(IntensityEdit::MAXIMUM); });
}

MinMaxButtons::~MinMaxButtons() = default;

QList<QWidget *> MinMaxButtons::focusWidgets() const
{
    return { m_min, m_max };
}
