#pragma once

#include "gui/fields/text_edit.h"

// A whole decimal number; shown in its canonical form (007 becomes 7).
class IntegerEdit final : public TextEdit {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IntegerEdit)

public:
    using TextEdit::TextEdit;

    std::optional<QVariant> validate(const QVariant &value) const override;
};
