#include "gui/fields/name_edit.h"

#include "core/lamp_input.h"

std::optional<QVariant> NameEdit::validate(const QVariant &value) const
{
    return LampInput::withoutForbidden(textOf(value));
}
