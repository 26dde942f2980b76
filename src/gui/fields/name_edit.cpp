#include "gui/fields/name_edit.h"

std::optional<QVariant> NameEdit::validate(const QVariant &value) const
{
    QString text = textOf(value);
    text.remove(u'<');
    text.remove(u'>');
    text.remove(u'|');
    return text;
}
