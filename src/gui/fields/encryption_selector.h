#pragma once

#include "gui/fields/selection_edit.h"

// The security type of a network typed in: "WPA2", "WPA", "WEP" or "None",
// the first until the operator chooses another.
class EncryptionSelector final : public SelectionEdit {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EncryptionSelector)

public:
    static inline const QStringList TYPES = { QStringLiteral("WPA2"), QStringLiteral("WPA"), QStringLiteral("WEP"),
                                              QStringLiteral("None") };

    EncryptionSelector(QFormLayout *form, QLabel *label, QWidget *parent);
    ~EncryptionSelector() override;

    QVariant getValue() const override;
};
