#pragma once

#include "core/lamps/lamp_api.h"
#include "core/lamps/lamp_reply.h"
#include "core/record.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <utility>
#include <vector>

// Client of one lamp's web interface: one blocking GET per operation, never
// retried. An operation returns a LampReply: a command's with the reply's text,
// absent when no usable reply came; a document's with the document, empty on
// any failure (the OTA status throws instead). Each call uses its own
// connection and its outcome travels in what it returns, so any thread may call.
class RvHttpApi : public LampApi {
public:
    // A query parameter. A QStringList/QVariantList value is a list: its elements
    // are joined with ":" (each element encoded like any other value).
    using Param = std::pair<QString, QVariant>;
    using Params = std::vector<Param>;

    explicit RvHttpApi(const QString &ip)
        : LampApi(ip)
    {
    }

    // Commands.
    LampReply<> set_intensities(const QVariantList &intensities) override;
    LampReply<> set_all_intensities(const QVariant &intensity);
    LampReply<> add_schedule_event(const QVariant &time, const QVariantList &intensities);
    LampReply<> edit_schedule_event(int index, const QVariant &time, const QVariantList &intensities);
    LampReply<> remove_schedule_event(int index);
    LampReply<> run_schedule(const QVariant &value);
    LampReply<> terminate_schedule();
    LampReply<> set_dependency(const QString &value, const QString &master_ip = {});
    LampReply<> set_master(const QString &ip);
    LampReply<> set_time(int y, int mo, int d, int h, int m, int s);
    LampReply<> set_time_offset(int h, int m, int s);
    LampReply<> set_use_time_offset(bool on);
    LampReply<> set_ntp_pool(const QString &value);
    LampReply<> set_network_dhcp();
    LampReply<> set_network_static(const QString &ip, const QString &subnet, const QString &gateway,
                                   const QString &dns1, const QString &dns2);
    LampReply<> set_wifi(const QString &ssid, const QString &password = {},
                         const QString &security = QStringLiteral("wpa2"));
    LampReply<> add_tag(const QString &key, const QString &value);
    LampReply<> edit_tag(const QString &key, const QString &value, const QString &oldkey);
    LampReply<> remove_tag(const QString &key);
    LampReply<> set_lock(const QVariant &value, const QString &comment, const QString &passphrase);
    LampReply<> set_temperature_unit(const QString &value);
    LampReply<> set_init_light_policy(const QString &value);
    LampReply<> add_status_led_mode(const QString &mode);
    LampReply<> add_shortcut(const QString &name, const QVariantList &value);
    LampReply<> delete_shortcut(const QString &name);
    LampReply<> set_factory_settings();
    LampReply<> reboot(const QString &type);
    LampReply<> enable_fallback_schedule(bool enable);

    // Documents.
    LampReply<Record> get_diag();
    LampReply<Record> get_status();
    LampReply<Record> get_ssids();
    LampReply<QJsonObject> get_sid();
    LampReply<QJsonObject> get_lamp_data();
    LampReply<QJsonArray> get_ov_ssids();
    // Throws std::runtime_error when the lamp gives no reply or no JSON.
    QJsonObject get_orvex_ota_status();

    // Every later request is not sent: `line` is logged instead and the
    // request ends unanswered (a lamp whose address is in doubt).
    void hold(const QString &line) { m_held = line; }

protected:
    LampReply<> send_command(const QString &script, const Params &params);
    LampReply<> _send_get(const QString &url);
    LampReply<> _get_file(const QString &path);

private:
    // The encoded query of a command ("a=1&b=x").
    static QByteArray encode_query(const Params &params);
    // The command URL, as sent.
    QString command_url(const QString &script, const Params &params) const;
    // The reply of a request that is held back (the line logged), if it is.
    std::optional<LampReply<>> refuseHeld() const;

    QString m_held;
};
