#pragma once

#include "gui/forms/m7_form_layout_control.h"

// The "Network ethernet configuration" page: one lamp's wired settings. Save
// sends them in a network datagram, and the lamp, which restarts with them, is
// looked for again two seconds later. With DHCP off only whole addresses go out.
class NetworkControl final : public M7FormLayoutControl {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkControl)

public:
    static inline const QString DHCP = QStringLiteral("Use DHCP");
    static inline const QString IP_ADDRESS = QStringLiteral("IP");
    static inline const QString GATEWAY = QStringLiteral("Gateway");
    static inline const QString NETMASK = QStringLiteral("Net mask");
    static inline const QString DNS1 = QStringLiteral("DNS 1");
    static inline const QString DNS2 = QStringLiteral("DNS 2");
    // The lamp restarts with its new settings; look for it after this many milliseconds.
    static constexpr double LOOK_FOR_DELAY = 2000;

    NetworkControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns);
    ~NetworkControl() override;

    // Disables the five address fields while DHCP is on.
    void disable_edit(bool disable);
    void update(const QList<GroupId> &groups, const QList<DevicePtr> &devices) override;
    void save() override;

    // What the last save refused or failed with; empty when it went out.
    const QString &lastProblem() const { return m_lastProblem; }

private:
    void refuse(const QString &why);
    // Shows a lamp's address, or nothing when it is not a whole address.
    void setAddress(const QString &label, const QVariant &value);

    QString m_lastProblem;
};
