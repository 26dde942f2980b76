#pragma once

#include "core/lamps/quorv_device.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>

// One lamp of the inventory, as texts in column order. The column names are
// the ones a commissioning plan reads where the two meet (serial, mac, name,
// group, dhcp, ip, netmask, gateway, dns1, dns2, intensities), written the
// same way, so that an inventory read back as a plan changes nothing.
class InventoryRow final {
public:
    enum Column : int {
        SERIAL,
        MAC,
        NAME,
        FAMILY,
        FIRMWARE,
        STATE,
        STATUS,
        GROUP,
        ROLE,
        GROUP_ADDRESS,
        DHCP,
        IP,
        NETMASK,
        GATEWAY,
        DNS1,
        DNS2,
        MAC_WIFI,
        IP_WIFI,
        WIFI_SSID,
        WIFI_SIGNAL,
        WAVELENGTHS,
        INTENSITIES,
        SCHEDULE_RUNNING,
        LAST_SEEN,
        COLUMN_COUNT
    };
    // Between the values of one channel list (wavelengths, intensities).
    static constexpr QChar LIST_SEPARATOR = u':';

    static const QStringList &columnNames();
    // The row of one lamp, read under the device's lock.
    static InventoryRow fromDevice(const QuorvDevice &device);
    // Rows of every device, ordered by serial so that two exports compare line by line.
    static QList<InventoryRow> fromDevices(const QList<DevicePtr> &devices);

    const QString &text(Column column) const { return m_texts[column]; }
    void setText(Column column, const QString &text) { m_texts[column] = text; }
    QStringList texts() const;
    // Booleans, numbers and channel lists as JSON types; an empty cell of
    // those is null, an empty text stays "".
    QJsonValue jsonValue(Column column) const;
    QJsonObject toJson() const;

private:
    std::array<QString, COLUMN_COUNT> m_texts;
};
