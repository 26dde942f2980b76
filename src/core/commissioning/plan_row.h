#pragma once

#include "core/lamps/quorv_device.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// What the pre-flight makes of one row of a commissioning plan.
enum class PlanRowClass {
    Change,
    Unchanged,
    UnknownLamp,
    DuplicateKey,
    Invalid,
    Conflict,
};

// One field a row changes, as the operator reads it: "name: North 1 → Row 1 A".
struct PlanChange {
    QString column;
    QString before;
    QString after;
};

// One data row of a plan with its class and, after an apply, its outcome.
struct PlanRow {
    // The line of the file the row starts on, the header's being 1.
    int number = 0;
    QString key;
    // The cells by column name, as the file gives them; only the plan's columns.
    QHash<QString, QString> cells;

    PlanRowClass kind = PlanRowClass::Unchanged;
    QList<PlanChange> changes;
    // Why a row is invalid, a conflict, unknown or a duplicate.
    QString reason;
    DevicePtr lamp;
    // For a row that changes the network: what goes to the lamp, in the order
    // dhcp ("true"/"false"), ip, netmask, gateway, dns1, dns2.
    QStringList network;

    // Filled by an apply: empty while the row has not been worked on.
    QString outcome;
    bool failed = false;

    bool changes_column(const QString &column) const
    {
        for (const PlanChange &change : changes) {
            if (change.column == column)
                return true;
        }
        return false;
    }
    QString changeAfter(const QString &column) const
    {
        for (const PlanChange &change : changes) {
            if (change.column == column)
                return change.after;
        }
        return {};
    }
};

namespace PlanColumn {

inline const QString serial = QStringLiteral("serial");
inline const QString mac = QStringLiteral("mac");
inline const QString name = QStringLiteral("name");
inline const QString group = QStringLiteral("group");
inline const QString dhcp = QStringLiteral("dhcp");
inline const QString ip = QStringLiteral("ip");
inline const QString netmask = QStringLiteral("netmask");
inline const QString gateway = QStringLiteral("gateway");
inline const QString dns1 = QStringLiteral("dns1");
inline const QString dns2 = QStringLiteral("dns2");
inline const QString intensities = QStringLiteral("intensities");

// Every column a plan may set, in the order changes are shown.
inline const QStringList SETTINGS = { name, group, intensities, dhcp, ip, netmask, gateway, dns1, dns2 };
inline const QStringList NETWORK = { dhcp, ip, netmask, gateway, dns1, dns2 };

} // namespace PlanColumn

// The class as the pre-flight table and the report write it.
QString planRowClassText(PlanRowClass kind);
