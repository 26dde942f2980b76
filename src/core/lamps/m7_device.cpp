#include "core/lamps/m7_device.h"

#include "core/discovery/abc321_protocol.h"
#include "core/lamps/device_groups.h"
#include "core/lamps/info_fetcher.h"
#include "core/lamps/m7_utils.h"
#include "core/record_fields.h"

#include <stdexcept>

namespace {

using namespace Qt::StringLiterals;

constexpr int NETWORK_CONFIG_COMMAND = 4;
constexpr int WIFI_RETRIES = 3;

bool isMode(const QVariant &mode, const QString &role)
{
    return mode.isValid() && mode.toString().toLower() == role;
}

// The command-4 document: eight lines, each ended by CR LF.
QString networkDocument(bool dhcp, const QString &ip, const QString &netmask, const QString &gateway,
                        const QString &dns1, const QString &dns2)
{
    const QString crlf = u"\r\n"_s;
    return u"<QuorvDevice>"_s + crlf + u"<DHCP>"_s + (dhcp ? u"true"_s : u"false"_s) + u"</DHCP>"_s + crlf
        + u"<IPAddress>"_s + ip + u"</IPAddress>"_s + crlf + u"<NetMask>"_s + netmask + u"</NetMask>"_s + crlf
        + u"<Gateway>"_s + gateway + u"</Gateway>"_s + crlf + u"<DNS1>"_s + dns1 + u"</DNS1>"_s + crlf + u"<DNS2>"_s
        + dns2 + u"</DNS2>"_s + crlf + u"</QuorvDevice>"_s + crlf;
}

} // namespace

M7Device::M7Device(int id, const Record &initial)
    : QuorvDevice(id, initial)
{
}

RvHttpApi M7Device::lamp_api() const
{
    RvHttpApi api(value(Field::ip).toString());
    // While two hosts answer for the lamp, nothing goes to either of them.
    if (const QString held = commands_held(); !held.isEmpty())
        api.hold(held);
    return api;
}

void M7Device::set_device_info(const Record &record)
{
    // The merge and its group bookkeeping are one change of the record.
    QMutexLocker locker(&m_mutex);
    mergeRecord(record);

    const QVariant mode = value(Field::mode);
    const bool master = isMode(mode, u"master"_s);
    // A master's group is the one it sends on; a follower's stays the one it listens to.
    const QVariant multicastIp = value(Field::multicastIP);
    if (master && !isEmptyValue(multicastIp))
        setValue(Field::group_id, group_ip_to_id(multicastIp.toString()));
    else if (isMode(mode, u"independent"_s))
        setValue(Field::group_id, QVariant());

    const QVariant groupId = value(Field::group_id);
    if (isEmptyValue(groupId))
        return;
    const qint64 id = groupId.toLongLong();
    const QVariant groupName = value(Field::group_name);
    DeviceGroups &groups = deviceGroups();
    std::optional<QString> newName;
    if (!isEmptyValue(groupName)) {
        // A follower's own tag never renames a group the registry already has.
        if (master || !groups.contains(id))
            newName = groupName.toString();
    } else if (groups.contains(id)) {
        const DeviceGroups::Name known = groups.get(id);
        setValue(Field::group_name, known ? QVariant(*known) : QVariant());
    } else {
        newName = u"Group "_s + group_id_to_ip(id);
    }
    if (newName) {
        log(u"Update group name: [%1] %2"_s.arg(id).arg(*newName));
        groups.store(id, *newName);
    }
}

void M7Device::set_network_config(bool dhcp, const QString &ip, const QString &netmask, const QString &gateway,
                                  const QString &dns1, const QString &dns2)
{
    if (const QString held = commands_held(); !held.isEmpty())
        throw std::runtime_error(held.toStdString());
    // The datagram is addressed by MAC: without one lamp's own it would reach
    // every lamp. The wired MAC the lamp reports itself serves when discovery saw none.
    QString mac;
    for (const QString &field : { Field::mac_eth_disco, Field::mac_enet }) {
        const QString candidate = value(field).toString();
        if (Abc321Protocol::is_lamp_mac(candidate)) {
            mac = candidate;
            break;
        }
    }
    if (mac.isEmpty())
        throw std::invalid_argument("No wired MAC address of this lamp alone is known");
    const QString document = networkDocument(dhcp, ip, netmask, gateway, dns1, dns2);
    Abc321Protocol::send_udp_package(Abc321Protocol::make_udp_package(NETWORK_CONFIG_COMMAND, mac, document));
    // The record keeps its address: the lamp may refuse the move (the address
    // is taken), and its next discovery reply says where it is.
    setState(DeviceStates::REBOOTING);
}

void M7Device::set_wifi_config(const QString &ssid, const QString &password, const QString &enc)
{
    if (const QString held = commands_held(); !held.isEmpty()) {
        log(held);
        return;
    }
    if (lamp_api().set_wifi(ssid, password, enc.toLower()).body)
        return;
    // No reply: the lamp is most likely already moving to the new network.
    QMutexLocker locker(&m_mutex);
    setStateAndRetries(DeviceStates::MISSING, WIFI_RETRIES);
    setValue(Field::wifi_ssid, ssid);
    setValue(Field::wifi_status, u"connecting"_s);
}

void M7Device::reboot(bool use_cmd, bool safe)
{
    const QString type = safe ? u"safe"_s : (use_cmd ? u"new"_s : u"same"_s);
    if (const QString held = commands_held(); !held.isEmpty()) {
        log(held);
        return;
    }
    log("Reboot");
    lamp_api().reboot(type);
    setState(DeviceStates::REBOOTING);
}

LampReply<> M7Device::set_factory_settings()
{
    const LampReply<> reply = lamp_api().set_factory_settings();
    // A lamp that did not take the command does not restart: nothing to wait for.
    if (!reply.failed())
        setState(DeviceStates::REBOOTING);
    return reply;
}

void M7Device::set_intensities(const QVariantList &ints, const Callback &cb)
{
    const LampReply<> reply = lamp_api().set_intensities(ints);
    if (cb)
        cb(this, reply);
}

void M7Device::set_dependency(const QString &mode, const QString &master_ip, const Callback &cb)
{
    const LampReply<> reply = lamp_api().set_dependency(mode, master_ip);
    if (cb)
        cb(this, reply);
}

void M7Device::set_tag(const QString &key, const QString &value, const Callback &cb)
{
    const bool exists = withData([&key](const Data &data) {
        if (key == u"Name"_s)
            return !isEmptyValue(data.value(Field::name));
        if (key == u"Group"_s)
            return !isEmptyValue(data.value(Field::group_id));
        return false;
    });
    const LampReply<> reply = exists ? lamp_api().edit_tag(key, value, key) : lamp_api().add_tag(key, value);
    if (cb)
        cb(this, reply);
}

void M7Device::del_tag(const QString &key, const Callback &cb)
{
    const LampReply<> reply = lamp_api().remove_tag(key);
    if (cb)
        cb(this, reply);
}

LampReply<> M7Device::del_schedule()
{
    return lamp_api().terminate_schedule();
}

LampReply<> M7Device::add_schedule_entry(const QStringList &entry)
{
    if (entry.isEmpty()) {
        const QString problem = u"Schedule entry without a time, not sent"_s;
        log(problem);
        return LampReply<> { std::nullopt, LampOutcome::Failed, 0, problem };
    }
    // Both go as lists, so the lamp gets them colon-joined: time=06:30:00, int=0:500:1000.
    const QStringList time = entry.first().split(u':');
    QVariantList intensities;
    for (qsizetype i = 1; i < entry.size(); ++i)
        intensities << entry.at(i);
    return lamp_api().add_schedule_event(time, intensities);
}

LampReply<> M7Device::runschedule(const QVariant &run)
{
    return lamp_api().run_schedule(run);
}

GenericInfoFetcher *M7Device::createInfoFetcher(ResponseQueue *responseQueue, QObject *parent)
{
    return new InfoFetcher(shared_from_this(), responseQueue, parent);
}
