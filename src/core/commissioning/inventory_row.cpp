/*
 * Turns what is known of a lamp into a fixed array of texts, one for each column, from which both
 * output formats are made. fromDevice() fills the array through the helpers below, which bring
 * values of different types to one spelling. texts() hands the array on as it is, while
 * jsonValue() works the JSON types out again from the texts, so a change in how a helper spells a
 * value has to be matched there.
 */
#include "core/commissioning/inventory_row.h"

#include "core/lamps/device_groups.h"
#include "core/lamps/m7_utils.h"
#include "core/record_fields.h"

#include <QDateTime>
#include <QJsonArray>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

bool isAbsent(const QVariant &value)
{
    return !value.isValid() || value.isNull();
}

// Lists are joined item by item through this same function, so 10, 20, 30 becomes "10:20:30". An
// absent item leaves an empty part ("10::30"), which keeps the later channels in their places.
QString textOf(const QVariant &value)
{
    if (isAbsent(value))
        return {};
    if (value.metaType() == QMetaType::fromType<bool>())
        return value.toBool() ? u"true"_s : u"false"_s;
    if (value.metaType() == QMetaType::fromType<QVariantList>()
        || value.metaType() == QMetaType::fromType<QStringList>()) {
        QStringList parts;
        for (const QVariant &item : value.toList())
            parts << textOf(item);
        return parts.join(InventoryRow::LIST_SEPARATOR);
    }
    return value.toString();
}

// The first of the fields that holds something.
QString firstOf(const Data &data, std::initializer_list<const QString *> fields)
{
    for (const QString *field : fields) {
        const QString text = textOf(data.value(*field));
        if (!text.isEmpty())
            return text;
    }
    return {};
}

// The order of the tests decides: a mode that starts with "master" wins even when a group id is
// present, and any other lamp with a group id is a follower whatever its mode says. Without a
// group id, an empty mode gives an empty role rather than a guess.
QString roleOf(const QVariant &mode, const QVariant &groupId)
{
    const QString text = textOf(mode).toLower();
    if (text.startsWith(u"master"_s))
        return u"master"_s;
    if (!isEmptyValue(groupId))
        return u"follower"_s;
    if (text.isEmpty())
        return {};
    return u"independent"_s;
}

// Lamps report a boolean, or the words the tree shows for it.
QString scheduleRunning(const QVariant &onSchedule)
{
    const QString text = textOf(onSchedule);
    if (text.compare(u"running"_s, Qt::CaseInsensitive) == 0)
        return u"true"_s;
    if (text.compare(u"stopped"_s, Qt::CaseInsensitive) == 0)
        return u"false"_s;
    // A boolean has already become "true" or "false" in textOf(); unknown words are kept as they
    // came.
    return text;
}

bool isBoolText(const QString &text)
{
    return text == u"true"_s || text == u"false"_s;
}

} // namespace

// The order must be that of the Column enum: toJson() pairs names and values by index, and the CSV
// header stands above texts(). A new column goes into both at the same place.
const QStringList &InventoryRow::columnNames()
{
    static const QStringList names {
        u"serial"_s,
        u"mac"_s,
        u"name"_s,
        u"family"_s,
        u"firmware"_s,
        u"state"_s,
        u"status"_s,
        u"group"_s,
        u"role"_s,
        u"group_address"_s,
        u"dhcp"_s,
        u"ip"_s,
        u"netmask"_s,
        u"gateway"_s,
        u"dns1"_s,
        u"dns2"_s,
        u"mac_wifi"_s,
        u"ip_wifi"_s,
        u"wifi_ssid"_s,
        u"wifi_signal"_s,
        u"wavelengths"_s,
        u"intensities"_s,
        u"schedule_running"_s,
        u"last_seen"_s,
    };
    return names;
}

InventoryRow InventoryRow::fromDevice(const QuorvDevice &device)
{
    InventoryRow row;
    // Carried out of the locked block, because the group's address and shared name are looked up
    // after it.
    QVariant groupId;
    device.withData([&](const Data &data) {
        row.m_texts[SERIAL] = firstOf(data, { &Field::serial_nr, &Field::hardware_id });
        row.m_texts[MAC] = firstOf(data, { &Field::mac_enet, &Field::mac_eth_disco });
        row.m_texts[NAME] = textOf(data.value(Field::name));
        row.m_texts[FAMILY] = textOf(data.value(Field::model));
        row.m_texts[FIRMWARE] = textOf(data.value(Field::fw_ver));
        groupId = data.value(Field::group_id);
        row.m_texts[GROUP] = textOf(data.value(Field::group_name));
        row.m_texts[ROLE] = roleOf(data.value(Field::mode), groupId);
        row.m_texts[DHCP] = textOf(data.value(Field::use_dhcp));
        row.m_texts[IP] = textOf(data.value(Field::ip_enet));
        row.m_texts[NETMASK] = textOf(data.value(Field::netmask));
        row.m_texts[GATEWAY] = textOf(data.value(Field::gateway));
        const QStringList dns = data.value(Field::dns).toStringList();
        // Only a list of exactly two servers is split; with any other count both cells stay empty.
        if (dns.size() == 2) {
            row.m_texts[DNS1] = dns[0];
            row.m_texts[DNS2] = dns[1];
        }
        row.m_texts[MAC_WIFI] = firstOf(data, { &Field::mac_wifi, &Field::mac_wifi_disco });
        row.m_texts[IP_WIFI] = textOf(data.value(Field::ip_wifi));
        row.m_texts[WIFI_SSID] = textOf(data.value(Field::wifi_ssid));
        row.m_texts[WIFI_SIGNAL] = textOf(data.value(Field::wifi_db));
        QStringList wavelengths;
        for (const QVariant &wavelength : data.value(Field::wavelengths).toList())
            wavelengths << wavelength_to_str(wavelength);
        row.m_texts[WAVELENGTHS] = wavelengths.join(LIST_SEPARATOR);
        row.m_texts[INTENSITIES] = textOf(data.value(Field::intensities));
        row.m_texts[SCHEDULE_RUNNING] = scheduleRunning(data.value(Field::on_schedule));
        return 0;
    });
    row.m_texts[STATE] = device.state_string();
    row.m_texts[STATUS] = device.get_status_text();
    if (!isEmptyValue(groupId)) {
        row.m_texts[GROUP_ADDRESS] = group_id_to_ip(groupId);
        // The name the tree shows for the group, which a follower's own tag may not be.
        if (const DeviceGroups::Name known = deviceGroups().get(groupId.toLongLong()); known)
            row.m_texts[GROUP] = *known;
    } else {
        // An independent lamp belongs to no group, whatever tag it keeps.
        row.m_texts[GROUP].clear();
    }
    // Written in UTC, so exports from computers in different time zones compare equal; a lamp
    // without a time keeps an empty cell.
    if (const std::optional<qint64> seen = device.lastSeen())
        row.m_texts[LAST_SEEN] = QDateTime::fromMSecsSinceEpoch(*seen).toUTC().toString(Qt::ISODate);
    return row;
}

QList<InventoryRow> InventoryRow::fromDevices(const QList<DevicePtr> &devices)
{
    QList<InventoryRow> rows;
    rows.reserve(devices.size());
    for (const DevicePtr &device : devices)
        rows << fromDevice(*device);
    // Serials compare as text, so "1000" comes before "999", and lamps without one come first. The
    // stable sort keeps lamps with equal serials in the order of the device list.
    std::stable_sort(rows.begin(), rows.end(), [](const InventoryRow &a, const InventoryRow &b) {
        return a.m_texts[SERIAL] < b.m_texts[SERIAL];
    });
    return rows;
}

QStringList InventoryRow::texts() const
{
    return QStringList(m_texts.begin(), m_texts.end());
}

QJsonValue InventoryRow::jsonValue(Column column) const
{
    const QString &text = m_texts[column];
    switch (column) {
    case DHCP:
    case SCHEDULE_RUNNING:
        if (text.isEmpty())
            return QJsonValue::Null;
        // A text that is neither "true" nor "false" is passed on as a string, so an unexpected
        // report is not lost.
        return isBoolText(text) ? QJsonValue(text == u"true"_s) : QJsonValue(text);
    case WIFI_SIGNAL: {
        if (text.isEmpty())
            return QJsonValue::Null;
        bool number = false;
        const double value = text.toDouble(&number);
        return number ? QJsonValue(value) : QJsonValue(text);
    }
    case WAVELENGTHS:
    case INTENSITIES: {
        // Splitting an empty text would give one empty part, and so a list with one empty string
        // in it.
        if (text.isEmpty())
            return QJsonArray();
        QJsonArray list;
        for (const QString &part : text.split(LIST_SEPARATOR)) {
            bool number = false;
            const qint64 value = part.toLongLong(&number);
            // Intensities "10:20" become the numbers 10 and 20, while wavelengths "450:660" stay
            // the strings "450" and "660", since a wavelength's text need not be a number.
            if (column == INTENSITIES && number)
                list << value;
            else
                list << part;
        }
        return list;
    }
    default:
        return text;
    }
}

QJsonObject InventoryRow::toJson() const
{
    QJsonObject object;
    const QStringList &names = columnNames();
    // QJsonObject keeps its keys sorted by name, so the columns do not appear in this order in the
    // file.
    for (int column = 0; column < COLUMN_COUNT; ++column)
        object.insert(names[column], jsonValue(Column(column)));
    return object;
}
