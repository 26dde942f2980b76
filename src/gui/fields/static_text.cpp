#include "gui/fields/static_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>

StaticText::StaticText(QFormLayout *form, QLabel *label, QWidget *parent)
    : FormField(form, label, parent)
{
    auto *container = new QWidget(parent);
    auto *layout = new QHBoxLayout(container);
    layout->addItem(new QSpacerItem(20, 10, QSizePolicy::Expanding, QSizePolicy::Expanding));
    m_text = new QLabel(container);
    QFont font = m_text->font();
    font.setPointSize(FONT_POINTS);
    m_text->setFont(font);
    m_text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(m_text);
    setField(container);
}

StaticText::~StaticText() = default;

QVariant StaticText::getValue() const
{
    return m_text->text();
}

void StaticText::setValue(const QVariant &value)
{
    m_text->setText(textOf(value));
}

void StaticText::toggleGray(bool enable)
{
    for (QLabel *label : getField()->findChildren<QLabel *>())
        label->setStyleSheet(enable ? QStringLiteral("QLabel { color : gray; }") : QString());
}
