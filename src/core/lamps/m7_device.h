#pragma once

#include "core/lamps/quorv_device.h"
#include "core/lamps/rv_http_api.h"

#include <QStringList>
#include <QVariantList>
#include <functional>

// The device class of every lamp family: the record merge with group
// bookkeeping and the operations that change a lamp.
class M7Device final : public QuorvDevice {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(M7Device)

public:
    // Called once, right after the request, with the lamp's reply.
    using Callback = std::function<void(M7Device *, const LampReply<> &reply)>;

    // Throws InvalidDeviceException like QuorvDevice.
    M7Device(int id, const Record &initial);

    void set_device_info(const Record &record) override;
    void set_network_config(bool dhcp, const QString &ip, const QString &netmask, const QString &gateway,
                            const QString &dns1, const QString &dns2);
    void set_wifi_config(const QString &ssid, const QString &password, const QString &enc);
    void reboot(bool use_cmd = true, bool safe = false);
    // A lamp whose reply failed() is left as it was.
    LampReply<> set_factory_settings();
    void set_intensities(const QVariantList &ints, const Callback &cb = {});
    void set_dependency(const QString &mode, const QString &master_ip = {}, const Callback &cb = {});
    void set_tag(const QString &key, const QString &value, const Callback &cb = {});
    void del_tag(const QString &key, const Callback &cb = {});
    // The schedule commands return the lamp's reply.
    LampReply<> del_schedule();
    LampReply<> add_schedule_entry(const QStringList &entry);
    LampReply<> runschedule(const QVariant &run);

    // A client for the record's current `ip`, so that commands follow the
    // lamp to a new address (network form, address rules).
    RvHttpApi lamp_api() const;

protected:
    GenericInfoFetcher *createInfoFetcher(ResponseQueue *responseQueue, QObject *parent) override;
};
