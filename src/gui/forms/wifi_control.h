#pragma once

#include "core/record.h"
#include "gui/forms/m7_form_layout_control.h"

#include <optional>

class WiFiMemory;

// The "Network Wi-Fi configuration" page: the networks the selected lamps see
// and those used before in this run, a network typed in, and its password.
// Save tells every selected lamp to join and looks for it again. Passwords
// stay in memory only and leave the field once they have been sent.
class WifiControl final : public M7FormLayoutControl {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WifiControl)

public:
    static inline const QString NETWORK = QStringLiteral("Network");
    static inline const QString MANUAL = QStringLiteral("New network");
    static inline const QString PASSWORD = QStringLiteral("Password");
    // What the lamp's join command takes when a network names no security.
    static inline const QString DEFAULT_SECURITY = QStringLiteral("wpa2");
    // Before the SSID of the network the listing lamp is joined to.
    static inline const QString CONNECTED_SIGN = QStringLiteral("\u26a1 ");

    WifiControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns);
    ~WifiControl() override;

    void update(const QList<GroupId> &groups, const QList<DevicePtr> &devices) override;
    void save() override;

    // "⚡ North (-60) - WPA2": the sign when `connected` is the entry's SSID.
    static QString wifi_label(const Record &entry, const std::optional<QString> &connected);
    static std::optional<qsizetype> find_ap_index(const QList<Record> &entries, const QString &ssid);
    // Every lamp has a list of visible networks.
    static bool have_wifi(const QList<DevicePtr> &lamps);
    // The rows of "Network" and the entries behind them, lamps' networks first.
    std::pair<QStringList, QList<Record>> all_access_points(const QList<DevicePtr> &lamps) const;

    // The entries behind the rows of "Network".
    const QList<Record> &wifi_aps() const { return m_wifiAps; }
    const QString &lastProblem() const { return m_lastProblem; }

private:
    void choiceChanged();
    void refuse(const QString &why);

    WiFiMemory &m_memory;
    QList<Record> m_wifiAps;
    QString m_lastProblem;
};
