#include "m7/rv_http_api.h"

#include "exceptions.h"
#include "generic/utf8_text.h"
#include "generic/xml_mapping.h"
#include "logging.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <arpa/inet.h>
#include <cerrno>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

// Connecting, and every wait for data, may take this long.
constexpr long TIMEOUT_MSECS = 4000;
constexpr long TIMEOUT_SECS = 4;
constexpr int OTA_SERVER_PORT = 8443;

QString systemErrorText(int error)
{
    return QString::fromStdString(std::system_category().message(error));
}

enum class Outcome { Body, UrlError, Timeout, Unhandled };

struct Reply {
    Outcome outcome = Outcome::Unhandled;
    QByteArray body;
    QString reason; // for UrlError
};

struct Transfer {
    QByteArray body;
    QByteArray statusLine;
    bool connected = false;
};

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    static_cast<Transfer *>(user)->body.append(data, qsizetype(size * count));
    return size * count;
}

size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    const QByteArray line(data, qsizetype(size * count));
    // Every status line (an interim "100 Continue" too) replaces the last one.
    if (line.startsWith("HTTP/"))
        static_cast<Transfer *>(user)->statusLine = line.trimmed();
    return size * count;
}

int onConnected(void *user, char *, char *, int, int)
{
    static_cast<Transfer *>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

QString standardReason(long code)
{
    switch (code) {
    case 300:
        return QStringLiteral("Multiple Choices");
    case 301:
        return QStringLiteral("Moved Permanently");
    case 302:
        return QStringLiteral("Found");
    case 303:
        return QStringLiteral("See Other");
    case 304:
        return QStringLiteral("Not Modified");
    case 307:
        return QStringLiteral("Temporary Redirect");
    case 308:
        return QStringLiteral("Permanent Redirect");
    case 400:
        return QStringLiteral("Bad Request");
    case 401:
        return QStringLiteral("Unauthorized");
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("Not Found");
    case 405:
        return QStringLiteral("Method Not Allowed");
    case 408:
        return QStringLiteral("Request Timeout");
    case 409:
        return QStringLiteral("Conflict");
    case 410:
        return QStringLiteral("Gone");
    case 411:
        return QStringLiteral("Length Required");
    case 413:
        return QStringLiteral("Request Entity Too Large");
    case 414:
        return QStringLiteral("Request-URI Too Long");
    case 429:
        return QStringLiteral("Too Many Requests");
    case 500:
        return QStringLiteral("Internal Server Error");
    case 501:
        return QStringLiteral("Not Implemented");
    case 502:
        return QStringLiteral("Bad Gateway");
    case 503:
        return QStringLiteral("Service Unavailable");
    case 504:
        return QStringLiteral("Gateway Timeout");
    case 505:
        return QStringLiteral("HTTP Version Not Supported");
    default:
        return QStringLiteral("HTTP status %1").arg(code);
    }
}

// The phrase after the code in "HTTP/1.1 404 Not Found".
QString reasonPhrase(const QByteArray &statusLine, long code)
{
    const QList<QByteArray> parts = statusLine.split(' ');
    if (parts.size() >= 3) {
        const qsizetype start = parts[0].size() + 1 + parts[1].size() + 1;
        const QString phrase = QString::fromLatin1(statusLine.mid(start)).trimmed();
        if (!phrase.isEmpty())
            return phrase;
    }
    return standardReason(code);
}

Reply performGet(const QString &url)
{
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    Reply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle)
        return reply;
    CURL *curl = handle.get();

    Transfer transfer;
    char errorText[CURL_ERROR_SIZE] = {};
    const QByteArray urlBytes = url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Lamps are on the local network: never through a proxy, never elsewhere by redirect.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, TIMEOUT_MSECS);
    // "No data for 4 s" fails the request, however long a slow reply takes overall.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, TIMEOUT_SECS);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &onConnected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);

    const CURLcode result = curl_easy_perform(curl);
    const auto curlReason = [&] {
        long osError = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
        if (osError != 0)
            return systemErrorText(int(osError));
        return QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(result));
    };

    switch (result) {
    case CURLE_OK: {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 && code < 300) {
            reply.outcome = Outcome::Body;
            reply.body = std::move(transfer.body);
        } else {
            // Redirects are not followed, so they fail like error statuses.
            reply.outcome = Outcome::UrlError;
            reply.reason = reasonPhrase(transfer.statusLine, code);
        }
        break;
    }
    case CURLE_OPERATION_TIMEDOUT:
        if (transfer.connected) {
            reply.outcome = Outcome::Timeout;
        } else {
            reply.outcome = Outcome::UrlError;
            reply.reason = QStringLiteral("timed out");
        }
        break;
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        reply.outcome = Outcome::UrlError;
        reply.reason = curlReason();
        break;
    default:
        reply.outcome = Outcome::Unhandled;
        break;
    }
    return reply;
}

// The URL with the values of password parameters replaced, for log lines.
QString maskSecrets(const QString &url)
{
    const qsizetype query = url.indexOf(QLatin1Char('?'));
    if (query < 0)
        return url;
    QStringList pairs = url.mid(query + 1).split(QLatin1Char('&'));
    for (QString &pair : pairs) {
        const QString name = pair.section(QLatin1Char('='), 0, 0);
        if (name == QLatin1String("pass") || name == QLatin1String("p"))
            pair = name + QStringLiteral("=********");
    }
    return url.left(query + 1) + pairs.join(QLatin1Char('&'));
}

// Per thread: each request runs on its caller's thread.
thread_local bool t_lastRequestFailed = false;

std::optional<QString> fetch(const QString &url, const QString &caller)
{
    const Reply reply = performGet(url);
    t_lastRequestFailed = reply.outcome != Outcome::Body;
    switch (reply.outcome) {
    case Outcome::Body:
        if (reply.body.isEmpty())
            return std::nullopt;
        return decode_utf8_dropping_invalid(reply.body);
    case Outcome::UrlError:
        Logging::plain(QStringLiteral("%1: URL Error '%2': %3").arg(caller, maskSecrets(url), reply.reason));
        break;
    case Outcome::Timeout:
        Logging::plain(caller + QStringLiteral(": timeout"));
        break;
    case Outcome::Unhandled:
        Logging::plain(caller + QStringLiteral(": Unhandled exception"));
        break;
    }
    return std::nullopt;
}

// Escapes twice, first as XML text and then for the URL: "R&D" becomes "R&amp;D" and goes out as
// "R%26amp%3BD". The ampersand must be replaced first, or the ones brought in by the other two
// replacements would be escaped again.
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
    // Compares the exact type, because a plain string can also convert to a list. The list 10, 20,
    // "a:b" gives "10:20:a%3Ab", and an empty list gives an empty value.
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<QStringList>() || type == QMetaType::fromType<QVariantList>()) {
        QList<QByteArray> parts;
        for (const QVariant &element : value.toList())
            parts << encodeScalar(element);
        return parts.join(':');
    }
    return encodeScalar(value);
}

// The text must hold a value; the callers check that. Valid JSON of the other kind, such as an
// array where an object is wanted, also gives nullopt.
template<typename Document> std::optional<Document> parseJson(const std::optional<QString> &text)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    // Decided at compile time because the two branches return different types, and only one of
    // them fits Document.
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
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw SocketError(systemErrorText(errno));
    const std::unique_ptr<const int, void (*)(const int *)> closer(&fd, [](const int *s) { ::close(*s); });
    // Lets the route be found when 10.255.255.255 is the broadcast address of a local 10/8 network.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(1);
    remote.sin_addr.s_addr = htonl(0x0AFFFFFF);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof(remote)) != 0)
        throw SocketError(systemErrorText(errno));
    sockaddr_in local {};
    socklen_t length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        throw SocketError(systemErrorText(errno));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
    return QString::fromLatin1(text);
}

// Packs the list into one variant, so that encodeValue() writes it as a single parameter joined
// with colons.
QVariant list(const QVariantList &values)
{
    return QVariant(values);
}

} // namespace

// Keeps the order of the parameters. Only values are encoded, so names must be plain ASCII words.
// For instance action "set", ind -1 and the list 10, 20 give "action=set&ind=-1&int=10:20".
QByteArray RvHttpApi::encode_query(const Params &params)
{
    QList<QByteArray> pairs;
    for (const Param &param : params)
        pairs << param.first.toUtf8() + '=' + encodeValue(param.second);
    return pairs.join('&');
}

// reboot("normal") asks for "config.cgi?action=reboot&type=normal". ip() goes in unchanged, so it
// may include a port. Percent-encoding leaves ASCII only, so the Latin-1 conversion loses nothing.
QString RvHttpApi::command_url(const QString &script, const Params &params) const
{
    return QStringLiteral("http://") + ip() + QLatin1Char('/') + script + QStringLiteral(".cgi?")
        + QString::fromLatin1(encode_query(params));
}

// False before the thread's first request, and also after a good reply with an empty body,
// although that request returned nullopt.
bool RvHttpApi::last_request_failed()
{
    return t_lastRequestFailed;
}

// A value means only that the lamp sent some text back. The text is not examined here, so it does
// not prove that the command was carried out.
std::optional<QString> RvHttpApi::send_command(const QString &script, const Params &params)
{
    return _send_get(command_url(script, params));
}

std::optional<QString> RvHttpApi::_send_get(const QString &url)
{
    return fetch(url, QStringLiteral("send_get"));
}

std::optional<QString> RvHttpApi::_get_file(const QString &path)
{
    const QString url = QStringLiteral("http://") + ip() + QLatin1Char('/') + path;
    Logging::plain(QStringLiteral("Getting file: ") + url);
    return fetch(url, QStringLiteral("_get_file"));
}

// Commands

std::optional<QString> RvHttpApi::set_intensities(const QVariantList &intensities)
{
    return send_command(QStringLiteral("intensity"), { { "int", list(intensities) } });
}

std::optional<QString> RvHttpApi::set_all_intensities(const QVariant &intensity)
{
    // A single value in place of a list, sent with "update", which set_intensities() leaves out.
    return send_command(QStringLiteral("intensity"), { { "int", intensity }, { "update", 1 } });
}

std::optional<QString> RvHttpApi::add_schedule_event(const QVariant &time, const QVariantList &intensities)
{
    // The same command as in edit_schedule_event(), with -1 where that one names an existing
    // entry.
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
    // Here the index goes under "value", not under "ind" as in the set commands.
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
    // Without a master the parameter is left out altogether, not sent empty.
    if (!master_ip.isEmpty())
        params.emplace_back("ip", master_ip);
    return send_command(QStringLiteral("config"), params);
}

// The parameter hides the member function ip(). The request still goes to this object's lamp,
// because command_url() takes the host from there.
std::optional<QString> RvHttpApi::set_master(const QString &ip)
{
    return send_command(QStringLiteral("config"), { { "action", "master" }, { "value", ip } });
}

// Numbers are sent without padding or range checks: five past nine gives h=9 and m=5.
std::optional<QString> RvHttpApi::set_time(int y, int mo, int d, int h, int m, int s)
{
    // The lamp expects the time of day before the date.
    return send_command(
        QStringLiteral("config"),
        { { "action", "time" }, { "h", h }, { "m", m }, { "s", s }, { "y", y }, { "mo", mo }, { "d", d } });
}

std::optional<QString> RvHttpApi::set_time_offset(int h, int m, int s)
{
    // Signs are kept, so an offset of minus five hours goes out as h=-5.
    return send_command(QStringLiteral("config"), { { "action", "timeoffset" }, { "h", h }, { "m", m }, { "s", s } });
}

std::optional<QString> RvHttpApi::set_use_time_offset(bool on)
{
    // A bool in a QVariant would be written as "true" or "false", so the digit is chosen here.
    return send_command(QStringLiteral("config"), { { "action", "usentp" }, { "value", on ? 1 : 0 } });
}

std::optional<QString> RvHttpApi::set_ntp_pool(const QString &value)
{
    return send_command(QStringLiteral("config"), { { "action", "ntppool" }, { "value", value } });
}

// The lamp may get another address this way, and requests to the old one then no longer reach it.
std::optional<QString> RvHttpApi::set_network_dhcp()
{
    return send_command(QStringLiteral("config"), { { "action", "network" }, { "type", "dynamic" } });
}

std::optional<QString> RvHttpApi::set_network_static(const QString &ip, const QString &subnet, const QString &gateway,
                                                     const QString &dns1, const QString &dns2)
{
    // All five addresses are sent, an empty one as an empty value, and none is checked here.
    return send_command(QStringLiteral("config"),
                        { { "action", "network" },
                          { "type", "static" },
                          { "ip", ip },
                          { "subnet", subnet },
                          { "gateway", gateway },
                          { "dns1", dns1 },
                          { "dns2", dns2 } });
}

// The password travels in the query string, so the URL of this command may be logged only after
// masking, as fetch() does.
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
    // The old name goes along with the new one, so a rename and a new value fit in one request.
    return send_command(QStringLiteral("config"),
                        { { "action", "edittag" }, { "key", key }, { "value", value }, { "oldkey", oldkey } });
}

std::optional<QString> RvHttpApi::remove_tag(const QString &key)
{
    return send_command(QStringLiteral("config"), { { "action", "deletetag" }, { "key", key } });
}

std::optional<QString> RvHttpApi::set_lock(const QVariant &value, const QString &comment, const QString &passphrase)
{
    // The comment and the passphrase go under the short names "c" and "p"; the masking rule for
    // set_wifi() applies here too.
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
    // The elements are joined with colons, so 10 and 20 become "10:20", while a colon inside an
    // element is encoded.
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

// nullopt says only that no text came back, not that the lamp ignored the command. `type` is
// passed on unchecked; the updater uses "normal".
std::optional<QString> RvHttpApi::reboot(const QString &type)
{
    return send_command(QStringLiteral("config"), { { "action", "reboot" }, { "type", type } });
}

std::optional<QString> RvHttpApi::enable_fallback_schedule(bool enable)
{
    // This switch is sent as a word, unlike the 1 or 0 of set_use_time_offset().
    return send_command(QStringLiteral("config"), { { "action", "failsafe" }, { "enable", enable ? "on" : "off" } });
}

// Names the workstation's address on one fixed route, whichever network the lamp is on.
// OrvexLampApi::trigger_ota() sends the same command with an address chosen for the lamp.
std::optional<QString> RvHttpApi::trigger_orvex_ota()
{
    const QString server = localRouteAddress();
    return send_command(
        QStringLiteral("config"),
        { { "action", "ota" }, { "server", server }, { "type", "LAMP_TYPE_ORVEX" }, { "port", OTA_SERVER_PORT } });
}

// Documents

namespace {

// Missing text gives an empty record without a message, since fetch() has already logged a failed
// request; `failure` is logged only for text that cannot be parsed. Callers who must tell an empty
// document from a failed request need last_request_failed().
Record readXml(const std::optional<QString> &text, const char *failure)
{
    if (!text)
        return {};
    std::optional<Record> mapping = xml_to_mapping(text->toUtf8());
    if (!mapping) {
        Logging::plain(QString::fromLatin1(failure));
        return {};
    }
    return *mapping;
}

// The JSON counterpart of readXml(), with Document choosing the expected top level; JSON of the
// other kind is logged as a parse failure too.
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
    return readXml(_get_file(QStringLiteral("ssid.xml")), "get_ssids: failed to parse ssid.xml");
}

QJsonObject RvHttpApi::get_sid()
{
    return readJson<QJsonObject>(_get_file(QStringLiteral("sid.json")), "get_sid: failed to parse sid.json");
}

// Reads the same document as get_sid(); only the failure message differs.
QJsonObject RvHttpApi::get_lamp_data()
{
    return readJson<QJsonObject>(_get_file(QStringLiteral("sid.json")), "get_lamp_data: failed to parse sid.json");
}

QJsonArray RvHttpApi::get_ov_ssids()
{
    // This reply is an array at the top level, so an object here counts as a failure.
    return readJson<QJsonArray>(_get_file(QStringLiteral("api/wifi/list")),
                                "get_ov_ssids: failed to parse the api response from /api/wifi/list");
}

// Throws where the other readers return an empty object: the updater would take an empty status
// for an invalid one and end the update, while an exception lets it poll again. _send_get() also
// avoids the "Getting file" log line on each poll.
QJsonObject RvHttpApi::get_orvex_ota_status()
{
    const std::optional<QString> text = _send_get(QStringLiteral("http://") + ip() + QStringLiteral("/api/ota/status"));
    // An empty body ends here as well, since fetch() returns nullopt for it.
    if (!text)
        throw std::runtime_error("No OTA status reply from " + ip().toStdString());
    std::optional<QJsonObject> status = parseJson<QJsonObject>(text);
    if (!status)
        throw std::runtime_error("OTA status of " + ip().toStdString() + " is not a JSON object");
    return *status;
}
