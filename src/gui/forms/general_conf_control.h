#pragma once

#include "gui/forms/m7_form_layout_control.h"

// The "Advanced details" page: one lamp's identity and addresses, the address
// the tool reaches it on marked "→ ", rows that disagree with the discovery
// reply in grey, and the lamp's name, renamed with Enter or Save.
class GeneralConfControl final : public M7FormLayoutControl {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GeneralConfControl)

public:
    static inline const QString NAME = QStringLiteral("Name");
    static inline const QString IP_ETH = QStringLiteral("IP Address Ethernet");
    static inline const QString MAC_ETH = QStringLiteral("Mac Address Ethernet");
    static inline const QString IP_WIFI = QStringLiteral("IP Address Wifi");
    static inline const QString MAC_WIFI = QStringLiteral("Mac Address Wifi");
    static inline const QString FW_VER = QStringLiteral("FW Version");
    static inline const QString SERIAL = QStringLiteral("Serial No.");
    static inline const QString UPTIME = QStringLiteral("Uptime");
    static inline const QString LATEST_CHANGE = QStringLiteral("Last Change");
    static inline const QString DEVICE_TYPE = QStringLiteral("Device Type");
    static inline const QString MODE = QStringLiteral("Mode");
    static inline const QString NOT_AVAILABLE = QStringLiteral("N/A");
    static inline const QString CURRENT_SIGN = QStringLiteral("\u2192 ");

    GeneralConfControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns);
    ~GeneralConfControl() override;

    void update(const QList<GroupId> &groups, const QList<DevicePtr> &devices) override;
    void set_device_values(const DevicePtr &lamp);
    void set_colors(const DevicePtr &lamp);
    // "Leader", "Follower of " + master_ip, or the mode with a capital first letter.
    static QString mode_text(const QString &mode, const QString &master_ip);
    void save() override;
};
