#pragma once

#include "gui/fields/text_edit.h"

// A dotted IPv4 address, checked while it is typed: digits and dots only, at
// most four parts, each 0 to 255 in at most three digits. Empty parts pass,
// so that "192.168." can be typed; isComplete tells a finished address.
class IPEdit final : public TextEdit {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IPEdit)

public:
    static constexpr int PARTS = 4;
    static constexpr int PART_MAX = 255;

    using TextEdit::TextEdit;

    std::optional<QVariant> validate(const QVariant &value) const override;

    // Four parts, none empty, each 0 to 255.
    static bool isComplete(const QString &text);

private:
    static bool acceptable(const QString &text);
};
