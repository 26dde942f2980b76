#pragma once

#include "gui/fields/form_field.h"

class EncryptionSelector;
class QLineEdit;

// A network typed in: its SSID and security type. The value is a network
// entry (ssid, security, rssi "new"); only SSID changes are announced.
class WifiAdder final : public FormField {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WifiAdder)

public:
    static constexpr int SSID_WIDTH = 220;
    static inline const QString NEW_AP_RSSI = QStringLiteral("new");

    WifiAdder(QFormLayout *form, QLabel *label, QWidget *parent);
    ~WifiAdder() override;

    QVariant getValue() const override;
    void setValue(const QVariant &) override { }
    QList<QWidget *> focusWidgets() const override;
    // Clears the SSID.
    void resetValue();

    QLineEdit *ssidEdit() const { return m_ssid; }
    EncryptionSelector *encryption() const { return m_encryption; }

private:
    QLineEdit *m_ssid = nullptr;
    EncryptionSelector *m_encryption = nullptr;
};
