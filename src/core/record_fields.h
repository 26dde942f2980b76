/*
 * Defines shared string constants for use as Record keys, so that a misspelt name fails to compile
 * instead of silently missing an entry. Being inline, each constant is one object however many
 * sources include the header. The text is what a lookup compares; changing it here without
 * changing the code that fills the records makes Record::value() return its fallback.
 */
#pragma once

#include <QString>

// The names of a lamp record's fields, written once. Each constant is named
// after its field, verbatim, so a search for the field finds every use.
namespace Field {

// Lookups match whole keys, so this and `mac_wifi` are separate entries, and setting one leaves
// the other alone.
inline const QString mac_wifi_disco = QStringLiteral("mac_wifi_disco");
inline const QString mac_eth_disco = QStringLiteral("mac_eth_disco");
inline const QString mac_enet = QStringLiteral("mac_enet");
inline const QString ip_enet = QStringLiteral("ip_enet");
inline const QString mac_wifi = QStringLiteral("mac_wifi");
inline const QString uptime = QStringLiteral("uptime");
inline const QString ip_wifi = QStringLiteral("ip_wifi");
inline const QString ip = QStringLiteral("ip");
inline const QString ip_eth_disco = QStringLiteral("ip_eth_disco");
inline const QString ip_wifi_disco = QStringLiteral("ip_wifi_disco");
inline const QString use_dhcp = QStringLiteral("use_dhcp");
inline const QString netmask = QStringLiteral("netmask");
inline const QString gateway = QStringLiteral("gateway");
inline const QString dns = QStringLiteral("dns");
inline const QString fw_ver = QStringLiteral("fw_ver");
inline const QString hardware_id = QStringLiteral("hardware_id");
inline const QString serial_nr = QStringLiteral("serial_nr");
inline const QString on_schedule = QStringLiteral("on_schedule");
inline const QString mode = QStringLiteral("mode");
inline const QString master_ip = QStringLiteral("master_ip");
inline const QString group_id = QStringLiteral("group_id");
inline const QString group_name = QStringLiteral("group_name");
// The one constant here with capitals. QString comparison is case-sensitive, so a record key
// written "multicastip" would not be found.
inline const QString multicastIP = QStringLiteral("multicastIP");
// Short names like this one, `mode` or `status` are easily hidden by a local variable after a
// using-directive; writing Field::name avoids that.
inline const QString name = QStringLiteral("name");
inline const QString status = QStringLiteral("status");
inline const QString model = QStringLiteral("model");
inline const QString wavelengths = QStringLiteral("wavelengths");
inline const QString intensities = QStringLiteral("intensities");
inline const QString wifi_status = QStringLiteral("wifi_status");
inline const QString wifi_ssid = QStringLiteral("wifi_ssid");
inline const QString wifi_db = QStringLiteral("wifi_db");
inline const QString wifi_aps = QStringLiteral("wifi_aps");
inline const QString latest = QStringLiteral("latest");
inline const QString assembly_number = QStringLiteral("assembly_number");
// Not a record field: the key under which a record may carry its device.
inline const QString device = QStringLiteral("device");

} // namespace Field
