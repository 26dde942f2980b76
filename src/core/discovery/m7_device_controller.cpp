#include "core/discovery/m7_device_controller.h"

#include "core/discovery/abc321_protocol.h"
#include "core/record_fields.h"
#include "core/utils.h"

namespace {

constexpr int DISCOVERY_REPLY = 6;
const QString WIRED_MAC_PREFIX = QStringLiteral("64:1A:22");

// An element that is present but empty keeps the absent value the document
// gives it: an empty serial must not become an id shared by every such lamp.
// An element with children of its own has no text either.
QVariant elementValue(const QVariant &value)
{
    return value.metaType() == QMetaType::fromType<QString>() ? value : QVariant();
}

QString elementText(const QVariant &value)
{
    return elementValue(value).toString();
}

} // namespace

M7DeviceController::M7DeviceController(QObject *parent)
    : DeviceController(parent)
{
}

void M7DeviceController::resend_discovery(const QString &target)
{
    Abc321Protocol::send_discovery(target, 3);
}

void M7DeviceController::invalid_device(const QString &reason)
{
    // The reason goes on a continuation line.
    log(QStringLiteral("Invalid M7 device\n") + reason);
}

void M7DeviceController::_send_discovery()
{
    // Runs as a queued slot on the controller thread: nobody above to take the error.
    try {
        Abc321Protocol::send_discovery();
    } catch (...) {
        log_exc("Could not send discovery");
    }
}

std::optional<Record> M7DeviceController::record_from_reply(const Record &device, const QString &ip,
                                                            QString *invalid) const
{
    Record record { { Field::model, QStringLiteral("M7") } };
    if (device.contains(QStringLiteral("DeviceType"))) {
        const QString type = elementText(device.value(QStringLiteral("DeviceType")));
        if (type == QLatin1String("OV") || type == QLatin1String("WK"))
            record.set(Field::model, type);
        else
            log("DeviceType tag not found in response, defaulting to model: M7");
    }

    if (!device.contains(QStringLiteral("DNS1")) || !device.contains(QStringLiteral("DNS2")))
        return std::nullopt;
    const QString dns1 = elementText(device.value(QStringLiteral("DNS1")));
    const QString dns2 = elementText(device.value(QStringLiteral("DNS2")));

    const std::pair<const char *, const QString &> table[] = {
        { "MACAddress", Field::mac_eth_disco }, { "DHCP", Field::use_dhcp },   { "IPAddress", Field::ip },
        { "NetMask", Field::netmask },          { "Gateway", Field::gateway }, { "SerialNr", Field::hardware_id },
        { "FwVersion", Field::fw_ver },
    };
    for (const auto &[element, key] : table) {
        const QString name = QString::fromLatin1(element);
        if (!device.contains(name)) {
            record.set(key, QVariant());
            continue;
        }
        const QVariant value = device.value(name);
        if (name == QLatin1String("DHCP"))
            record.set(key, parse_bool(elementText(value)));
        else
            record.set(key, elementValue(value));
    }

    if (!dns1.isEmpty() && !dns2.isEmpty())
        record.set(Field::dns, QStringList { dns1, dns2 });

    // Addresses go into URLs: a port, a path, loopback or a group address
    // would send the tool's requests somewhere no lamp is.
    const QString claimed = elementText(record.value(Field::ip));
    const auto refuse = [invalid](const QString &why) {
        if (invalid)
            *invalid = why;
        return std::nullopt;
    };
    if (!claimed.isEmpty() && claimed != QLatin1String("0.0.0.0") && !Abc321Protocol::is_lamp_address(claimed))
        return refuse(QStringLiteral("IPAddress is no lamp address: ") + claimed);
    if (!ip.isEmpty() && !Abc321Protocol::is_lamp_address(ip))
        return refuse(QStringLiteral("Reply from no lamp address: ") + ip);

    // A lamp without an address yet: talk to it where its reply came from.
    if (record.value(Field::ip).toString() == QLatin1String("0.0.0.0") && !ip.isEmpty()) {
        record.set(Field::ip, ip);
        record.set(Field::ip_wifi, ip);
    }

    if (!device.contains(QStringLiteral("MACAddress")))
        return std::nullopt;
    const QVariant mac = elementValue(device.value(QStringLiteral("MACAddress")));
    const QVariant address = record.value(Field::ip);
    if (mac.toString().toUpper().left(8) != WIRED_MAC_PREFIX) {
        // Only the wired interface carries the vendor prefix.
        record.set(Field::mac_wifi_disco, mac);
        record.set(Field::mac_wifi, mac);
        record.remove(Field::mac_eth_disco);
        const QVariant wifi = ip.isEmpty() ? address : QVariant(ip);
        record.set(Field::ip_wifi, wifi);
        record.set(Field::ip_wifi_disco, wifi);
    } else {
        // The wired interface answers from its own address: any other address
        // in the reply is not believed (a host replying in a lamp's name).
        QVariant wired = address;
        if (!ip.isEmpty() && address.toString() != ip) {
            log(QStringLiteral("Reply from %1 gives %2 as its wired address; taking %1")
                    .arg(ip, Logging::defaultText(address)));
            wired = ip;
            record.set(Field::ip, wired);
        }
        record.set(Field::ip_eth_disco, wired);
        record.set(Field::ip_enet, wired);
        record.set(Field::mac_enet, mac);
    }
    if (!Abc321Protocol::is_lamp_address(elementText(record.value(Field::ip))))
        return refuse(QStringLiteral("No lamp address in the reply"));
    return record;
}

void M7DeviceController::_process_message(const QByteArray &datagram, const QString &ip, quint16 port)
{
    Logging::plain(QStringLiteral("Got data from ") + ip + QLatin1Char(':') + QString::number(port));
    if (Abc321Protocol::parse_command(datagram) != DISCOVERY_REPLY)
        return;
    const Record payload = Abc321Protocol::parse_xml_payload(datagram);
    const QVariant root = payload.value(QStringLiteral("QuorvDevice"));
    if (!payload.contains(QStringLiteral("QuorvDevice")) || root.metaType() != QMetaType::fromType<Record>())
        return;
    QString invalid;
    const std::optional<Record> record = record_from_reply(root.value<Record>(), ip, &invalid);
    if (!record) {
        if (!invalid.isEmpty())
            invalid_device(invalid);
        return;
    }
    // The device manager handles it at once, on this thread; it reports a
    // refused device back through invalid_device().
    Q_EMIT got_device_info(*record);
}
