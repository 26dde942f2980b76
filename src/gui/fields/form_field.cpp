/*
 * Holds what the row fields share: showing, hiding and deleting their widgets, and turning values
 * into text. The widgets are held by QPointer, so one deleted elsewhere reads as null and is
 * skipped.
 */
#include "gui/fields/form_field.h"

#include "core/lamp_input.h"

#include <QLabel>
#include <QWidget>

FormField::FormField(QFormLayout *form, QLabel *label, QWidget *parent)
    : m_form(form)
    , m_label(label)
    , m_parent(parent)
{
}

FormField::~FormField() = default;

void FormField::setField(QWidget *widget)
{
    m_field = widget;
}

void FormField::show()
{
    if (m_field)
        m_field->show();
}

void FormField::hide()
{
    if (m_field)
        m_field->hide();
}

void FormField::deleteWidgets()
{
    // Hidden at once: until the event loop deletes them they would still paint.
    for (QWidget *widget : { static_cast<QWidget *>(m_label), static_cast<QWidget *>(m_field) }) {
        if (widget) {
            widget->hide();
            widget->deleteLater();
        }
    }
}

QList<QWidget *> FormField::focusWidgets() const
{
    if (!m_field)
        return {};
    return { m_field.data() };
}

void FormField::changed(const QVariant &value)
{
    // The value is set first, so that listeners read the new one.
    setValue(value);
    Q_EMIT valueChanged();
}

QString FormField::textOf(const QVariant &value)
{
    if (!value.isValid())
        return {};
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // A double without a fraction is shown as a whole number, 5.0 as "5". Others get six
        // significant digits, 1234.5678 becoming "1234.57".
        if (number == double(qlonglong(number)))
            return QString::number(qlonglong(number));
        return QString::number(number);
    }
    default:
        return value.toString();
    }
}

int FormField::cursorAfter(int cursor, const QString &typed, const QString &shown)
{
    // With "12a" typed, the cursor at 3 and "12" shown, this gives 3 + 2 - 3 = 2. The bounds keep
    // it inside the shown text.
    return int(qBound(qsizetype(0), cursor + shown.size() - typed.size(), shown.size()));
}

std::optional<qlonglong> FormField::parseWhole(const QString &text)
{
    return LampInput::parseWhole(text);
}
