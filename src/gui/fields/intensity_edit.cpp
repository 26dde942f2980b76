#include "gui/fields/intensity_edit.h"

#include "core/logging.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>

IntensityEdit::IntensityEdit(QFormLayout *form, QLabel *label, QWidget *parent, const bool *snap)
    : FormField(form, label, parent)
    , m_snap(snap)
{
    auto *container = new QWidget(parent);
    auto *layout = new QHBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    m_edit = new QLineEdit(container);
    m_edit->setFixedWidth(TEXT_WIDTH);
    m_edit->setStyleSheet(QStringLiteral("background-color : #F2F6F7;"));
    m_slider = new QSlider(Qt::Horizontal, container);
    m_slider->setRange(0, MAXIMUM);
    m_slider->setTickPosition(QSlider::TicksBelow);
    m_slider->setTickInterval(SNAP);
    m_slider->setPageStep(SNAP);
    m_slider->setStyleSheet(QStringLiteral("background-color : #FFFFFF;"));
    if (label) {
        m_edit->setAccessibleName(label->text());
        m_slider->setAccessibleName(label->text());
    }
    layout->addWidget(m_edit);
    layout->addWidget(m_slider);
    setField(container);

    connect(m_slider, &QSlider::valueChanged, this, [this](int value) { changed(value); });
    connect(m_edit, &QLineEdit::textChanged, this, [this](const QString &text) { changed(text); });
}

IntensityEdit::~IntensityEdit() = default;

QVariant IntensityEdit::getValue() const
{
    return m_edit->text();
}

QList<QWidget *> IntensityEdit::focusWidgets() const
{
    return { m_edit, m_slider };
}

int IntensityEdit::snapped(int value)
{
    int steps = value / SNAP;
    const int rest = value % SNAP;
    if (rest > SNAP / 2 || (rest == SNAP / 2 && steps % 2 == 1))
        ++steps;
    return steps * SNAP;
}

std::optional<int> IntensityEdit::parse(const QVariant &value)
{
    std::optional<qlonglong> number;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        number = value.toLongLong();
        break;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double real = value.toDouble();
        if (real == double(qlonglong(real)))
            number = qlonglong(real);
        break;
    }
    default: {
        const QString text = textOf(value);
        number = text.isEmpty() ? std::optional<qlonglong>(0) : parseWhole(text);
    }
    }
    if (!number || *number < 0 || *number > MAXIMUM)
        return std::nullopt;
    return int(*number);
}

bool IntensityEdit::snapOn() const
{
    return m_snap && *m_snap;
}

void IntensityEdit::setValue(const QVariant &value)
{
    if (textOf(value) == textOf(m_last))
        return;
    const std::optional<int> accepted = parse(value);
    if (!accepted) {
        Logging::plain(QStringLiteral("IntensityEdit ValueError!"));
    } else {
        m_last = snapOn() ? snapped(*accepted) : *accepted;
    }
    // The last value first: the echoes of both widgets then end at the first check.
    const QString shown = textOf(m_last);
    if (m_edit->text() != shown) {
        const int cursor = m_edit->cursorPosition();
        const QString typed = m_edit->text();
        m_edit->setText(shown);
        m_edit->setCursorPosition(cursorAfter(cursor, typed, shown));
    }
    m_slider->setValue(m_last.isValid() ? m_last.toInt() : 0);
}

void IntensityEdit::clear()
{
    m_last = QVariant();
    {
        // The slider's own change would bring a 0 into the text box.
        const QSignalBlocker blocker(m_slider);
        m_slider->setValue(0);
    }
    m_edit->clear();
}
