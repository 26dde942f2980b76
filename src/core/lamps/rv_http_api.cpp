#include "core/lamps/rv_http_api.h"

#include "core/discovery/utf8_text.h"
#include "core/discovery/xml_mapping.h"
#include "core/http/http_transport.h"
#include "core/lamps/lamp_text.h"
#include "core/logging.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <stdexcept>

namespace {

// Unanswered: refused, unreachable, reset before a status line, or silent for
// the stall bound at any point; a lamp that answers slowly is still answering.
// A reply cut at the bound of the whole request counts too: a lamp that drips
// every document would otherwise hold a pool thread for each of them.
LampOutcome outcomeOf(const HttpTransport::Reply &reply)
{
    switch (reply.outcome) {
    case HttpTransport::Outcome::Ok:
        return LampOutcome::Answered;
    case HttpTransport::Outcome::Timeout:
    case HttpTransport::Outcome::TooLong:
        return LampOutcome::Unanswered;
    case HttpTransport::Outcome::UrlError:
        return reply.status == 0 ? LampOutcome::Unanswered : LampOutcome::Failed;
    case HttpTransport::Outcome::TooLarge:
    case HttpTransport::Outcome::Cancelled:
    case HttpTransport::Outcome::Unhandled:
        break;
    }
    return LampOutcome::Failed;
}

LampReply<> fetch(const QString &url, const QString &caller, const std::atomic<bool> *cancel)
{
    HttpTransport::Options options;
    options.cancel = cancel;
    const HttpTransport::Reply reply = HttpTransport::get(url, options);
    LampReply<> result;
    result.outcome = outcomeOf(reply);
    result.status = reply.status;
    // The reason phrase is the lamp's own text.
    const QString reason = LampText::shown(reply.reason);
    if (result.failed())
        result.error = reply.status >= 300 ? QStringLiteral("HTTP %1 %2").arg(reply.status).arg(reason) : reason;
    switch (reply.outcome) {
    case HttpTransport::Outcome::Ok:
        if (!reply.body.isEmpty())
            result.body = decode_utf8_dropping_invalid(reply.body);
        break;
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
    return result;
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

template<typename Document> std::optional<Document> parseJson(const QString &text)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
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

LampReply<> RvHttpApi::send_command(const QString &script, const Params &params)
{
    return _send_get(command_url(script, params));
}

std::optional<LampReply<>> RvHttpApi::refuseHeld() const
{
    if (m_held.isEmpty())
        return std::nullopt;
    Logging::plain(m_held);
    return LampReply<> { std::nullopt, LampOutcome::Unanswered, 0, m_held };
}

LampReply<> RvHttpApi::_send_get(const QString &url)
{
    if (std::optional<LampReply<>> refused = refuseHeld())
        return *refused;
    return fetch(url, QStringLiteral("send_get"), cancelFlag());
}

LampReply<> RvHttpApi::_get_file(const QString &path)
{
    if (std::optional<LampReply<>> refused = refuseHeld())
        return *refused;
    const QString url = QStringLiteral("http://") + ip() + QLatin1Char('/') + path;
    Logging::plain(QStringLiteral("Getting file: ") + url);
    return fetch(url, QStringLiteral("_get_file"), cancelFlag());
}

// Commands

LampReply<> RvHttpApi::set_intensities(const QVariantList &intensities)
{
    return send_command(QStringLiteral("intensity"), { { "int", list(intensities) } });
}

LampReply<> RvHttpApi::set_all_intensities(const QVariant &intensity)
{
    return send_command(QStringLiteral("intensity"), { { "int", intensity }, { "update", 1 } });
}

LampReply<> RvHttpApi::add_schedule_event(const QVariant &time, const QVariantList &intensities)
{
    return send_command(QStringLiteral("schedule"),
                        { { "action", "set" }, { "ind", -1 }, { "time", time }, { "int", list(intensities) } });
}

LampReply<> RvHttpApi::edit_schedule_event(int index, const QVariant &time, const QVariantList &intensities)
{
    return send_command(QStringLiteral("schedule"),
                        { { "action", "set" }, { "ind", index }, { "time", time }, { "int", list(intensities) } });
}

LampReply<> RvHttpApi::remove_schedule_event(int index)
{
    return send_command(QStringLiteral("schedule"), { { "action", "remove" }, { "value", index } });
}

LampReply<> RvHttpApi::run_schedule(const QVariant &value)
{
    return send_command(QStringLiteral("schedule"), { { "action", "run" }, { "value", value } });
}

LampReply<> RvHttpApi::terminate_schedule()
{
    return send_command(QStringLiteral("schedule"), { { "action", "terminate" } });
}

LampReply<> RvHttpApi::set_dependency(const QString &value, const QString &master_ip)
{
    Params params { { "action", "dependency" }, { "value", value } };
    if (!master_ip.isEmpty())
        params.emplace_back("ip", master_ip);
    return send_command(QStringLiteral("config"), params);
}

LampReply<> RvHttpApi::set_master(const QString &ip)
{
    return send_command(QStringLiteral("config"), { { "action", "master" }, { "value", ip } });
}

LampReply<> RvHttpApi::set_time(int y, int mo, int d, int h, int m, int s)
{
    // The lamp expects the time of day before the date.
    return send_command(
        QStringLiteral("config"),
        { { "action", "time" }, { "h", h }, { "m", m }, { "s", s }, { "y", y }, { "mo", mo }, { "d", d } });
}

LampReply<> RvHttpApi::set_time_offset(int h, int m, int s)
{
    return send_command(QStringLiteral("config"), { { "action", "timeoffset" }, { "h", h }, { "m", m }, { "s", s } });
}

LampReply<> RvHttpApi::set_use_time_offset(bool on)
{
    return send_command(QStringLiteral("config"), { { "action", "usentp" }, { "value", on ? 1 : 0 } });
}

LampReply<> RvHttpApi::set_ntp_pool(const QString &value)
{
    return send_command(QStringLiteral("config"), { { "action", "ntppool" }, { "value", value } });
}

LampReply<> RvHttpApi::set_network_dhcp()
{
    return send_command(QStringLiteral("config"), { { "action", "network" }, { "type", "dynamic" } });
}

LampReply<> RvHttpApi::set_network_static(const QString &ip, const QString &subnet, const QString &gateway,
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

LampReply<> RvHttpApi::set_wifi(const QString &ssid, const QString &password, const QString &security)
{
    return send_command(QStringLiteral("config"),
                        { { "action", "wifi" }, { "ssid", ssid }, { "enc", security }, { "pass", password } });
}

LampReply<> RvHttpApi::add_tag(const QString &key, const QString &value)
{
    return send_command(QStringLiteral("config"), { { "action", "addtag" }, { "key", key }, { "value", value } });
}

LampReply<> RvHttpApi::edit_tag(const QString &key, const QString &value, const QString &oldkey)
{
    return send_command(QStringLiteral("config"),
                        { { "action", "edittag" }, { "key", key }, { "value", value }, { "oldkey", oldkey } });
}

LampReply<> RvHttpApi::remove_tag(const QString &key)
{
    return send_command(QStringLiteral("config"), { { "action", "deletetag" }, { "key", key } });
}

LampReply<> RvHttpApi::set_lock(const QVariant &value, const QString &comment, const QString &passphrase)
{
    return send_command(QStringLiteral("config"),
                        { { "action", "lock" }, { "value", value }, { "c", comment }, { "p", passphrase } });
}

LampReply<> RvHttpApi::set_temperature_unit(const QString &value)
{
    return send_command(QStringLiteral("config"), { { "action", "tempunit" }, { "value", value } });
}

LampReply<> RvHttpApi::set_init_light_policy(const QString &value)
{
    return send_command(QStringLiteral("config"), { { "action", "initlight" }, { "value", value } });
}

LampReply<> RvHttpApi::add_status_led_mode(const QString &mode)
{
    return send_command(QStringLiteral("config"), { { "action", "statusled" }, { "value", mode } });
}

LampReply<> RvHttpApi::add_shortcut(const QString &name, const QVariantList &value)
{
    return send_command(QStringLiteral("config"),
                        { { "action", "addsc" }, { "name", name }, { "value", list(value) } });
}

LampReply<> RvHttpApi::delete_shortcut(const QString &name)
{
    return send_command(QStringLiteral("config"), { { "action", "delsc" }, { "name", name } });
}

LampReply<> RvHttpApi::set_factory_settings()
{
    return send_command(QStringLiteral("config"), { { "action", "factoryreset" } });
}

LampReply<> RvHttpApi::reboot(const QString &type)
{
    return send_command(QStringLiteral("config"), { { "action", "reboot" }, { "type", type } });
}

LampReply<> RvHttpApi::enable_fallback_schedule(bool enable)
{
    return send_command(QStringLiteral("config"), { { "action", "failsafe" }, { "enable", enable ? "on" : "off" } });
}

// Documents

namespace {

// A document that does not parse leaves the outcome as it was: the lamp answered.
LampReply<Record> readXml(const LampReply<> &reply, const char *failure, const QSet<QString> &untrimmed = {})
{
    if (!reply.body)
        return reply.with(Record());
    std::optional<Record> mapping = xml_to_mapping(reply.body->toUtf8(), untrimmed);
    if (!mapping) {
        Logging::plain(QString::fromLatin1(failure));
        return reply.with(Record());
    }
    return reply.with(std::move(*mapping));
}

template<typename Document> LampReply<Document> readJson(const LampReply<> &reply, const char *failure)
{
    if (!reply.body)
        return reply.with(Document());
    std::optional<Document> document = parseJson<Document>(*reply.body);
    if (!document) {
        Logging::plain(QString::fromLatin1(failure));
        return reply.with(Document());
    }
    return reply.with(std::move(*document));
}

} // namespace

LampReply<Record> RvHttpApi::get_diag()
{
    return readXml(_get_file(QStringLiteral("diag.xml")), "get_diag: failed to parse diag.xml");
}

LampReply<Record> RvHttpApi::get_status()
{
    return readXml(_get_file(QStringLiteral("status.xml")), "get_status: failed to parse status.xml");
}

LampReply<Record> RvHttpApi::get_ssids()
{
    // A network is joined by its name exactly as the lamp lists it.
    return readXml(_get_file(QStringLiteral("ssid.xml")), "get_ssids: failed to parse ssid.xml",
                   { QStringLiteral("ssid") });
}

LampReply<QJsonObject> RvHttpApi::get_sid()
{
    return readJson<QJsonObject>(_get_file(QStringLiteral("sid.json")), "get_sid: failed to parse sid.json");
}

LampReply<QJsonObject> RvHttpApi::get_lamp_data()
{
    return readJson<QJsonObject>(_get_file(QStringLiteral("sid.json")), "get_lamp_data: failed to parse sid.json");
}

LampReply<QJsonArray> RvHttpApi::get_ov_ssids()
{
    return readJson<QJsonArray>(_get_file(QStringLiteral("api/wifi/list")),
                                "get_ov_ssids: failed to parse the api response from /api/wifi/list");
}

QJsonObject RvHttpApi::get_orvex_ota_status()
{
    const LampReply<> reply = _send_get(QStringLiteral("http://") + ip() + QStringLiteral("/api/ota/status"));
    if (!reply.body)
        throw std::runtime_error("No OTA status reply from " + ip().toStdString());
    std::optional<QJsonObject> status = parseJson<QJsonObject>(*reply.body);
    if (!status)
        throw std::runtime_error("OTA status of " + ip().toStdString() + " is not a JSON object");
    return *status;
}
