#include "gui/fields/integer_edit.h"

std::optional<QVariant> IntegerEdit::validate(const QVariant &value) const
{
    const std::optional<qlonglong> number = parseWhole(textOf(value));
    if (!number)
        return std::nullopt;
    return QVariant(*number);
}
