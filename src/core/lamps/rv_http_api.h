#pragma once

#include "core/lamps/lamp_api.h"
#include "core/record.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <utility>
#include <vector>

// Client of one lamp's web interface: one blocking GET per operation, never
// retried. Commands return the reply body, or nothing when no usable reply
// came; documents return an empty result on any failure. Each call uses its own
// connection, so any thread may call.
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
    std::optional<QString> set_intensities(const QVariantList &intensities) override;
    std::optional<QString> set_all_intensities(const QVariant &intensity);
    std::optional<QString> add_schedule_event(const QVariant &time, const QVariantList &intensities);
    std::optional<QString> edit_schedule_event(int index, const QVariant &time, const QVariantList &intensities);
    std::optional<QString> remove_schedule_event(int index);
    std::optional<QString> run_schedule(const QVariant &value);
    std::optional<QString> terminate_schedule();
    std::optional<QString> set_dependency(const QString &value, const QString &master_ip = {});
    std::optional<QString> set_master(const QString &ip);
    std::optional<QString> set_time(int y, int mo, int d, int h, int m, int s);
    std::optional<QString> set_time_offset(int h, int m, int s);
    std::optional<QString> set_use_time_offset(bool on);
    std::optional<QString> set_ntp_pool(const QString &value);
    std::optional<QString> set_network_dhcp();
    std::optional<QString> set_network_static(const QString &ip, const QString &subnet, const QString &gateway,
                                              const QString &dns1, const QString &dns2);
    std::optional<QString> set_wifi(const QString &ssid, const QString &password = {},
                                    const QString &security = QStringLiteral("wpa2"));
    std::optional<QString> add_tag(const QString &key, const QString &value);
    std::optional<QString> edit_tag(const QString &key, const QString &value, const QString &oldkey);
    std::optional<QString> remove_tag(const QString &key);
    std::optional<QString> set_lock(const QVariant &value, const QString &comment, const QString &passphrase);
    std::optional<QString> set_temperature_unit(const QString &value);
    std::optional<QString> set_init_light_policy(const QString &value);
    std::optional<QString> add_status_led_mode(const QString &mode);
    std::optional<QString> add_shortcut(const QString &name, const QVariantList &value);
    std::optional<QString> delete_shortcut(const QString &name);
    std::optional<QString> set_factory_settings();
    std::optional<QString> reboot(const QString &type);
    std::optional<QString> enable_fallback_schedule(bool enable);
    // Tells an OV lamp to fetch its firmware from this workstation's HTTPS
    // server. Throws SocketError when there is no route to pick the address by.
    std::optional<QString> trigger_orvex_ota();

    // Documents.
    Record get_diag();
    Record get_status();
    Record get_ssids();
    QJsonObject get_sid();
    QJsonObject get_lamp_data();
    QJsonArray get_ov_ssids();
    // Throws std::runtime_error when the lamp gives no reply or no JSON.
    QJsonObject get_orvex_ota_status();

    // Whether the last request made on this thread got no reply: a transport
    // or HTTP error. An empty body is a reply, although it gives no result.
    static bool last_request_failed();
    // Whether the last request on this thread went unanswered: no connection,
    // a reset before any status line, or silence for the stall bound, as
    // opposed to an error status, a slow reply or a body that does not parse.
    static bool last_request_unanswered();
    // Why the last request made on this thread failed ("HTTP 500 Internal
    // Server Error", "timed out"); empty after a success. The reason phrase
    // is the lamp's own text.
    static QString last_request_error();

    // Every later request is not sent: `line` is logged instead and the
    // request counts as failed and unanswered (a lamp whose address is in doubt).
    void hold(const QString &line) { m_held = line; }
    bool held() const { return !m_held.isEmpty(); }

    // The encoded query of a command ("a=1&b=x"); public for the tests.
    static QByteArray encode_query(const Params &params);
    // The command URL, as sent.
    QString command_url(const QString &script, const Params &params) const;

protected:
    std::optional<QString> send_command(const QString &script, const Params &params);
    std::optional<QString> _send_get(const QString &url);
    std::optional<QString> _get_file(const QString &path);

private:
    // True (and the line logged) when requests are held.
    bool refuseHeld() const;

    QString m_held;
};
