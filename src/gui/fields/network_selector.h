#pragma once

#include "gui/fields/selection_edit.h"

// The list of Wi-Fi networks; its value is the current row (-1 when none).
// Typed text is never taken.
class NetworkSelector final : public SelectionEdit {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkSelector)

public:
    using SelectionEdit::SelectionEdit;

    QVariant getValue() const override;
    std::optional<QVariant> validate(const QVariant &) const override { return std::nullopt; }
};
