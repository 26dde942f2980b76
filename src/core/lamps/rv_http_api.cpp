#include "core/lamps/rv_http_api.h"

#include "core/discovery/udp_socket.h"
#include "core/discovery/utf8_text.h"
#include "core/discovery/xml_mapping.h"
#include "core/exceptions.h"
#include "core/http/http_transport.h"
#include "core/lamps/lamp_text.h"
#include "core/logging.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <stdexcept>
#include <sys/socket.h>

namespace {

constexpr int OTA_SERVER_PORT = 8443;

// Per thread: each request runs on its caller's thread.
thread_local bool t_lastRequestFailed = false;
thread_local bool t_lastRequestUnanswered = false;
thread_local QString t_lastRequestError;

std::optional<QString> fetch(const QString &url, const QString &caller, const std::atomic<bool> *cancel)
{
    HttpTransport::Options options;
    options.cancel = cancel;
    const HttpTransport::Reply reply = HttpTransport::get(url, options);
    t_lastRequestFailed = reply.outcome != HttpTransport::Outcome::Ok;
    // Refused, unreachable, reset before a status line, or silent for the
    // stall bound at any point. A lamp that answers slowly is still answering.
    // A reply cut at the bound of the whole request counts too: a lamp that
    // drips every document would otherwise hold a pool thread for each of them.
    t_lastRequestUnanswered = reply.outcome == HttpTransport::Outcome::Timeout
        || reply.outcome == HttpTransport::Outcome::TooLong
        || (reply.outcome == HttpTransport::Outcome::UrlError && reply.status == 0);
    // The reason phrase is the lamp's own text.
    const QString reason = LampText::shown(reply.reason);
    t_lastRequestError = reply.outcome == HttpTransport::Outcome::Ok ? QString()
        : reply.status >= 300 ? QStringLiteral("HTTP %1 %2").arg(reply.status).arg(reason)
                              : reason;
    switch (reply.outcome) {
    case HttpTransport::Outcome::Ok:
        if (reply.body.isEmpty())
            return std::nullopt;
        return decode_utf8_dropping_invalid(reply.body);
    case HttpTransport::Outcome::UrlError:
        Logging::plain(QStringLiteral("%1: URL Error '%2': %3").arg(caller, HttpTransport::maskSecrets(url), reason));
        break;
    case HttpTransport::Outcome::Timeout:
        Logging::plain(caller + QStringLiteral(": timeout"));
        break;
    case HttpTransport::Outcome::TooLarge:
    case HttpTransport::Outcome::TooLong:
        // These lines are plain: the URL names the lamp.
        Logging::plain(QStringLiteral("%1: %2 '%3'").arg(caller, reply.reason, HttpTransport::maskSecrets(url)));
        break;
    case HttpTransport::Outcome::Cancelled:
        Logging::plain(caller + QStringLiteral(": ") + reply.reason);
        break;
    case HttpTransport::Outcome::Unhandled:
        Logging::plain(caller + QStringLiteral(": Unhandled exception"));
        break;
    }
    return std::nullopt;
}

QByteArray encodeScalar(const QVariant &value)
{
    QString text = value.toString();
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    // Letters, digits and "-._~" are never encoded; "/" is kept as well.
    return text.toUtf8().toPercentEncoding("/");
}

// List elements are encoded one by one, so that the ":" joining them stays
// literal but no element (a schedule file field, say) can add a parameter.
QByteArray encodeValue(const QVariant &value)
{
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<QStringList>() || type == QMetaType::fromType<QVariantList>()) {
        QList<QByteArray> parts;
        for (const QVariant &element : value.toList())
            parts << encodeScalar(element);
        return parts.join(':');
    }
    return encodeScalar(value);
}

template<typename Document> std::optional<Document> parseJson(const std::optional<QString> &text)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    if constexpr (std::is_same_v<Document, QJsonObject>) {
        if (document.isObject())
            return document.object();
    } else {
        if (document.isArray())
            return document.array();
    }
    return std::nullopt;
}

// The local address through which the routing table reaches 10.255.255.255.
QString localRouteAddress()
{
    UdpSocket socket;
    // Lets the route be found when 10.255.255.255 is the broadcast address of a local 10/8 network.
    try {
        socket.setOption(SOL_SOCKET, SO_BROADCAST, int(1));
    } catch (const SocketError &) {
    }
    socket.connectTo(0x0AFFFFFF, 1);
    return socket.localAddress();
}

QVariant list(const QVariantList &values)
{
    return QVariant(values);
}

} // namespace

QByteArray RvHttpApi::encode_query(const Params &params)
{
    QList<QByteArray> pairs;
    for (const Param &param : params)
        pairs << param.first.toUtf8() + '=' + encodeValue(param.second);
    return pairs.join('&');
}

QString RvHttpApi::command_url(const QString &script, const Params &params) const
{
    return QStringLiteral("http://") + ip() + QLatin1Char('/') + script + QStringLiteral(".cgi?")
        + QString::fromLatin1(encode_query(params));
}

bool RvHttpApi::last_request_failed()
{
    return t_lastRequestFailed;
}

bool RvHttpApi::last_request_unanswered()
{
    return t_lastRequestUnanswered;
}

QString RvHttpApi::last_request_error()
{
    return t_lastRequestError;
}

std::optional<QString> RvHttpApi::send_command(const QString &script, const Params &params)
{
    return _send_get(command_url(script, params));
}

bool RvHttpApi::refuseHeld() const
{
    if (m_held.isEmpty())
        return false;
    Logging::plain(m_held);
    t_lastRequestFailed = true;
    t_lastRequestUnanswered = true;
    return true;
}

std::optional<QString> RvHttpApi::_send_get(const QString &url)
{
    if (refuseHeld())
        return std::nullopt;
    return fetch(url, QStringLiteral("send_get"), cancelFlag());
}

std::optional<QString> RvHttpApi::_get_file(const QString &path)
{
    if (refuseHeld())
        return std::nullopt;
    const QString url = QStringLiteral("http://") + ip() + QLatin1Char('/') + path;
    Logging::plain(QStringLiteral("Getting file: ") + url);
    return fetch(url, QStringLiteral("_get_file"), cancelFlag());
}

// Commands

std::optional<QString> RvHttpApi::set_intensities(const QVariantList &intensities)
{
    return send_command(QStringLiteral("intensity"), { { "int", list(intensities) } });
}

std::optional<QString> RvHttpApi::set_all_intensities(const QVariant &intensity)
{
    return send_command(QStringLiteral("intensity"), { { "int", intensity }, { "update", 1 } });
}

std::optional<QString> RvHttpApi::add_schedule_event(const QVariant &time, const QVariantList &intensities)
{
    return send_command(QStringLiteral("schedule"),
                        { { "action", "set" }, { "ind", -1 }, { "time", time }, { "int", list(intensities) } });
}

std::optional<QString> RvHttpApi::edit_schedule_event(int index, const QVariant &time, const QVariantList &intensities)
{
    return send_command(QStringLiteral("schedule"),
                        { { "action", "set" }, { "ind", index }, { "time", time }, { "int", list(intensities) } });
}

std::optional<QString> RvHttpApi::remove_schedule_event(int index)
{
    return send_command(QStringLiteral("schedule"), { { "action", "remove" }, { "value", index } });
}

std::optional<QString> RvHttpApi::run_schedule(const QVariant &value)
{
    return send_command(QStringLiteral("schedule"), { { "action", "run" }, { "value", value } });
}

std::optional<QString> RvHttpApi::terminate_schedule()
{
    return send_command(QStringLiteral("schedule"), { { "action", "terminate" } });
}

std::optional<QString> RvHttpApi::set_dependency(const QString &value, const QString &master_ip)
{
    Params params { { "action", "dependency" }, { "value", value } };
    if (!master_ip.isEmpty())
        params.emplace_back("ip", master_ip);
    return send_command(QStringLiteral("config"), params);
}

std::optional<QString> RvHttpApi::set_master(const QString &ip)
{
    return send_command(QStringLiteral("config"), { { "action", "master" }, { "value", ip } });
}

std::optional<QString> RvHttpApi::set_time(int y, int mo, int d, int h, int m, int s)
{
    // The lamp expects the time of day before the date.
    return send_command(
        QStringLiteral("config"),
        { { "action", "time" }, { "h", h }, { "m", m }, { "s", s }, { "y", y }, { "mo", mo }, { "d", d } });
}

std::optional<QString> RvHttpApi::set_time_offset(int h, int m, int s)
{
    return send_command(QStringLiteral("config"), { { "action", "timeoffset" }, { "h", h }, { "m", m }, { "s", s } });
}

std::optional<QString> RvHttpApi::set_use_time_offset(bool on)
{
    return send_command(QStringLiteral("config"), { { "action", "usentp" }, { "value", on ? 1 : 0 } });
}

std::optional<QString> RvHttpApi::set_ntp_pool(const QString &value)
{
    return send_command(QStringLiteral("config"), { { "action", "ntppool" }, { "value", value } });
}

std::optional<QString> RvHttpApi::set_network_dhcp()
{
    return send_command(QStringLiteral("config"), { { "action", "network" }, { "type", "dynamic" } });
}

std::optional<QString> RvHttpApi::set_network_static(const QString &ip, const QString &subnet, const QString &gateway,
                                                     const QString &dns1, const QString &dns2)
{
    return send_command(QStringLiteral("config"),
                        { { "action", "network" },
                          { "type", "static" },
                          { "ip", ip },
                          { "subnet", subnet },
                          { "gateway", gateway },
                          { "dns1", dns1 },
                          { "dns2", dns2 } });
}

std::optional<QString> RvHttpApi::set_wifi(const QString &ssid, const QString &password, const QString &security)
{
    return send_command(QStringLiteral("config"),
                        { { "action", "wifi" }, { "ssid", ssid }, { "enc", security }, { "pass", password } });
}

std::optional<QString> RvHttpApi::add_tag(const QString &key, const QString &value)
{
    return send_command(QStringLiteral("config"), { { "action", "addtag" }, { "key", key }, { "value", value } });
}

std::optional<QString> RvHttpApi::edit_tag(const QString &key, const QString &value, const QString &oldkey)
{
    return send_command(QStringLiteral("config"),
                        { { "action", "edittag" }, { "key", key }, { "value", value }, { "oldkey", oldkey } });
}

std::optional<QString> RvHttpApi::remove_tag(const QString &key)
{
    return send_command(QStringLiteral("config"), { { "action", "deletetag" }, { "key", key } });
}

std::optional<QString> RvHttpApi::set_lock(const QVariant &value, const QString &comment, const QString &passphrase)
{
    return send_command(QStringLiteral("config"),
                        { { "action", "lock" }, { "value", value }, { "c", comment }, { "p", passphrase } });
}

std::optional<QString> RvHttpApi::set_temperature_unit(const QString &value)
{
    return send_command(QStringLiteral("config"), { { "action", "tempunit" }, { "value", value } });
}

std::optional<QString> RvHttpApi::set_init_light_policy(const QString &value)
{
    return send_command(QStringLiteral("config"), { { "action", "initlight" }, { "value", value } });
}

std::optional<QString> RvHttpApi::add_status_led_mode(const QString &mode)
{
    return send_command(QStringLiteral("config"), { { "action", "statusled" }, { "value", mode } });
}

std::optional<QString> RvHttpApi::add_shortcut(const QString &name, const QVariantList &value)
{
    return send_command(QStringLiteral("config"),
                        { { "action", "addsc" }, { "name", name }, { "value", list(value) } });
}

std::optional<QString> RvHttpApi::delete_shortcut(const QString &name)
{
    return send_command(QStringLiteral("config"), { { "action", "delsc" }, { "name", name } });
}

std::optional<QString> RvHttpApi::set_factory_settings()
{
    return send_command(QStringLiteral("config"), { { "action", "factoryreset" } });
}

std::optional<QString> RvHttpApi::reboot(const QString &type)
{
    return send_command(QStringLiteral("config"), { { "action", "reboot" }, { "type", type } });
}

std::optional<QString> RvHttpApi::enable_fallback_schedule(bool enable)
{
    return send_command(QStringLiteral("config"), { { "action", "failsafe" }, { "enable", enable ? "on" : "off" } });
}

std::optional<QString> RvHttpApi::trigger_orvex_ota()
{
    const QString server = localRouteAddress();
    return send_command(
        QStringLiteral("config"),
        { { "action", "ota" }, { "server", server }, { "type", "LAMP_TYPE_ORVEX" }, { "port", OTA_SERVER_PORT } });
}

// Documents

namespace {

Record readXml(const std::optional<QString> &text, const char *failure, const QSet<QString> &untrimmed = {})
{
    if (!text)
        return {};
    std::optional<Record> mapping = xml_to_mapping(text->toUtf8(), untrimmed);
    if (!mapping) {
        Logging::plain(QString::fromLatin1(failure));
        return {};
    }
    return *mapping;
}

template<typename Document> Document readJson(const std::optional<QString> &text, const char *failure)
{
    if (!text)
        return {};
    std::optional<Document> document = parseJson<Document>(text);
    if (!document) {
        Logging::plain(QString::fromLatin1(failure));
        return {};
    }
    return *document;
}

} // namespace

Record RvHttpApi::get_diag()
{
    return readXml(_get_file(QStringLiteral("diag.xml")), "get_diag: failed to parse diag.xml");
}

Record RvHttpApi::get_status()
{
    return readXml(_get_file(QStringLiteral("status.xml")), "get_status: failed to parse status.xml");
}

Record RvHttpApi::get_ssids()
{
    // A network is joined by its name exactly as the lamp lists it.
    return readXml(_get_file(QStringLiteral("ssid.xml")), "get_ssids: failed to parse ssid.xml",
                   { QStringLiteral("ssid") });
}

QJsonObject RvHttpApi::get_sid()
{
    return readJson<QJsonObject>(_get_file(QStringLiteral("sid.json")), "get_sid: failed to parse sid.json");
}

QJsonObject RvHttpApi::get_lamp_data()
{
    return readJson<QJsonObject>(_get_file(QStringLiteral("sid.json")), "get_lamp_data: failed to parse sid.json");
}

QJsonArray RvHttpApi::get_ov_ssids()
{
    return readJson<QJsonArray>(_get_file(QStringLiteral("api/wifi/list")),
                                "get_ov_ssids: failed to parse the api response from /api/wifi/list");
}

QJsonObject RvHttpApi::get_orvex_ota_status()
{
    const std::optional<QString> text = _send_get(QStringLiteral("http://") + ip() + QStringLiteral("/api/ota/status"));
    if (!text)
        throw std::runtime_error("No OTA status reply from " + ip().toStdString());
    std::optional<QJsonObject> status = parseJson<QJsonObject>(text);
    if (!status)
        throw std::runtime_error("OTA status of " + ip().toStdString() + " is not a JSON object");
    return *status;
}
