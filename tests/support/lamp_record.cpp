/*
 * Builds one device record through chained calls that all write to the same member and return the
 * object. Calls take effect in the order written, so without() belongs after the call that sets
 * its field.
 */
#include "lamp_record.h"

#include "core/lamps/m7_device.h"
#include "core/record_fields.h"

LampRecord::LampRecord(int n)
    : m_n(n)
{
    m_record.set(Field::model, QStringLiteral("M7"));
    m_record.set(Field::mac_eth_disco, mac());
    m_record.set(Field::fw_ver, QStringLiteral("1.0"));
}

QString LampRecord::mac() const
{
    // The low 16 bits of the number form the last two bytes: 300 gives 64:1A:22:00:01:2C. Numbers
    // 65536 apart share a MAC.
    return QStringLiteral("64:1A:22:00:%1:%2")
        .arg((m_n >> 8) & 0xFF, 2, 16, QLatin1Char('0'))
        .arg(m_n & 0xFF, 2, 16, QLatin1Char('0'))
        .toUpper();
}

LampRecord &LampRecord::at(const QString &ip)
{
    m_record.set(Field::ip, ip);
    return *this;
}

LampRecord &LampRecord::wired(const QString &ip)
{
    m_record.set(Field::use_dhcp, false);
    m_record.set(Field::ip, ip);
    // This mask puts 127.x.x.x lamp addresses on the gateway's network.
    m_record.set(Field::netmask, QStringLiteral("255.0.0.0"));
    m_record.set(Field::gateway, QStringLiteral("127.0.0.1"));
    m_record.set(Field::ip_eth_disco, ip);
    m_record.set(Field::ip_enet, ip);
    m_record.set(Field::mac_enet, mac());
    return *this;
}

LampRecord &LampRecord::serial(const QString &hardwareId)
{
    m_record.set(Field::hardware_id, hardwareId);
    return *this;
}

LampRecord &LampRecord::with(const QString &field, const QVariant &value)
{
    m_record.set(field, value);
    return *this;
}

LampRecord &LampRecord::without(const QString &field)
{
    m_record.remove(field);
    return *this;
}

DevicePtr LampRecord::device(int id) const
{
    return makeDevicePtr(new M7Device(id, m_record));
}
