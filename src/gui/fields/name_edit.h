#pragma once

#include "gui/fields/text_edit.h"

// A lamp name: "<", ">" and "|" are dropped as they are typed, since the lamp
// keeps its tags in a text those characters would break.
class NameEdit final : public TextEdit {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NameEdit)

public:
    using TextEdit::TextEdit;

    std::optional<QVariant> validate(const QVariant &value) const override;
};
