/*
 * Simulates one networked lamp: it answers HTTP documents and CGI commands, discovery requests and
 * firmware uploads from a configuration held in memory. A command is checked first, then changes
 * that configuration, and work that takes the lamp offline is hung on the reply to run afterwards.
 * Going away clears a flag and starts a timer; when the timer fires the lamp is back, and a
 * firmware image received earlier may then become the running one. Changes of address or
 * reachability are passed to the simulator, which therefore needs the addresses from before the
 * change. Faults in the configuration alter replies, reachability and updates without changing the
 * normal path.
 */
#include "lamp.h"

#include "cgi_query.h"
#include "journal.h"
#include "lamp_documents.h"
#include "ota_job.h"
#include "simulator.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QRegularExpression>

namespace {

quint32 ipv4(const QString &text)
{
    if (text.isEmpty())
        return 0;
    bool ok = false;
    const QHostAddress a(text);
    const quint32 v = a.toIPv4Address(&ok);
    return ok ? v : 0;
}

bool isIpv4Text(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
    return re.match(text).hasMatch() && ipv4(text) != 0;
}

// Colons and dashes are both dropped, so the two usual spellings of a MAC give the same bytes. The
// length is not checked here; discoveryReply() pads or cuts the result itself.
QByteArray macBytes(const QString &mac)
{
    QString hex = mac;
    hex.remove(QLatin1Char(':')).remove(QLatin1Char('-'));
    return QByteArray::fromHex(hex.toLatin1());
}

HttpReply ok(const QByteArray &body = "OK")
{
    HttpReply r;
    r.body = body + "\r\n";
    return r;
}

HttpReply error(int status, const QString &text)
{
    HttpReply r;
    r.status = status;
    r.body = "ERROR: " + text.toUtf8() + "\r\n";
    return r;
}

HttpReply doc(const QByteArray &body, const QByteArray &type)
{
    HttpReply r;
    r.contentType = type;
    r.body = body;
    return r;
}

// A missing parameter and one that is not a whole number both come back as nullopt, so callers
// need a single test. Surrounding blanks are tolerated.
std::optional<int> toInt(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    bool good = false;
    const int v = text->trimmed().toInt(&good);
    return good ? std::optional<int>(v) : std::nullopt;
}

// "0:500:1000" -> values; nullopt when a part is not a whole number 0..1000.
std::optional<QList<int>> intensityList(const QString &text)
{
    QList<int> values;
    // Empty text is an empty list, not an error, so callers that need one value per channel must
    // compare the size as well. An empty part inside the text, as in "0::5", is refused.
    if (text.isEmpty())
        return values;
    for (const QString &part : text.split(QLatin1Char(':'))) {
        bool good = false;
        const int v = part.trimmed().toInt(&good);
        if (!good || v < 0 || v > 1000)
            return std::nullopt;
        values << v;
    }
    return values;
}

// Normalises to two digits per part, so "7:5:0" is stored as "07:05:00". The upper limits are
// exclusive: "23:59:59" is the last time accepted and "24:00:00" is refused.
std::optional<QString> timeOfDay(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return std::nullopt;
    const int limits[3] = { 24, 60, 60 };
    QList<int> v;
    for (int i = 0; i < 3; ++i) {
        bool good = false;
        const int n = parts[i].toInt(&good);
        if (!good || n < 0 || n >= limits[i])
            return std::nullopt;
        v << n;
    }
    return QStringLiteral("%1:%2:%3")
        .arg(v[0], 2, 10, QLatin1Char('0'))
        .arg(v[1], 2, 10, QLatin1Char('0'))
        .arg(v[2], 2, 10, QLatin1Char('0'));
}

} // namespace

// Finds the version an image carries after its marker; empty when there is none, and callers then
// choose a fallback. The marker must lie wholly within the first 65536 bytes, but the version
// itself may run on past them as far as head reaches. Reading stops after 32 characters or at the
// first one outside letters, digits, dot, dash and underscore, so "FWVERSION=2.1.0" followed by a
// zero byte gives "2.1.0".
QString Lamp::versionIn(const QByteArray &head)
{
    static const QByteArray marker = "FWVERSION=";
    const int at = head.left(65536).indexOf(marker);
    if (at < 0)
        return {};
    QString version;
    for (int i = at + marker.size(); i < head.size() && version.size() < 32; ++i) {
        const char ch = head[i];
        // The cast matters: std::isalnum is undefined for negative values, which a plain char from
        // a binary image can have.
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_'))
            break;
        version += QLatin1Char(ch);
    }
    return version;
}

Lamp::Lamp(const LampConfig &config, Simulator *sim)
    : sim(sim)
    , initial(config)
    , cur(config)
{
    // The configured count stays as it is; this copy is what takeBadGreeting() uses up.
    badGreetingsLeft = cur.faults.badGreeting;
    // The configured uptime is a starting value that the elapsed time is added to, until the first
    // restart sets the base to zero.
    uptimeBase = cur.uptime;
    sinceBoot.start();
    awayTimer.setSingleShot(true);
    wifiTimer.setSingleShot(true);
    connect(&awayTimer, &QTimer::timeout, this, &Lamp::comeBack);
    connect(&wifiTimer, &QTimer::timeout, this, [this] {
        wifiAway = false;
        // Spelled with this-> because plain sim names the constructor's parameter here, which the
        // lambda does not capture. The flag is cleared first, since reachableVia() reads it.
        this->sim->reachabilityChanged(this);
        this->sim->journal().write(QStringLiteral("state"), label(),
                                   { { QStringLiteral("event"), QStringLiteral("wifi-back") },
                                     { QStringLiteral("wifi_state"), cur.wifiState } });
    });
}

// Defaulted here and not in the header, because destroying the owned OtaJob needs its complete
// type.
Lamp::~Lamp() = default;

// Names the lamp in the journal by its wired address, or by its Wi-Fi address when it has no wired
// one. It is worked out at each call, so entries written after an address change carry the new
// address.
QString Lamp::label() const
{
    return cur.ip.isEmpty() ? cur.wifiIp : cur.ip;
}

// The wired address comes before the Wi-Fi one, and otaStart() relies on that order when it picks
// its source address. Addresses that are unset or do not parse are left out, so the list may be
// empty.
QList<quint32> Lamp::addresses() const
{
    QList<quint32> list;
    if (const quint32 a = ipv4(cur.ip))
        list << a;
    if (const quint32 a = ipv4(cur.wifiIp))
        list << a;
    return list;
}

bool Lamp::isWifiAddress(quint32 address) const
{
    // Without the check for empty text, a lamp with no Wi-Fi address would match address 0.
    return !cur.wifiIp.isEmpty() && ipv4(cur.wifiIp) == address;
}

// The one test for whether the lamp answers on an address. Both ways in need the lamp up, not
// silenced and owning the address; Wi-Fi must also be joined and not in the middle of rejoining. A
// lamp can thus be lost over Wi-Fi while its wired address still answers.
bool Lamp::reachableVia(quint32 address) const
{
    if (!up || cur.faults.silent || !addresses().contains(address))
        return false;
    if (isWifiAddress(address))
        return !wifiAway && cur.wifiState == QLatin1String("Connected");
    return true;
}

QString Lamp::runningFirmware() const
{
    // Safe mode changes what is reported as running but leaves the installed firmware alone, so
    // leaving safe mode brings the installed version back.
    return safeMode ? cur.factoryFirmware : cur.firmware;
}

qint64 Lamp::uptimeSeconds() const
{
    // With a base of 100 and 2500 ms elapsed this gives 102, as the division drops the part
    // second.
    return uptimeBase + sinceBoot.elapsed() / 1000;
}

QDateTime Lamp::clock() const
{
    // The time zone is added as plain seconds, so the result is marked as UTC but reads as the
    // lamp's local time. At 12:00 UTC with a time zone offset of 3600 and no clock offset it shows
    // 13:00.
    return QDateTime::currentDateTimeUtc().addSecs(cur.clockOffset + cur.tzOffset);
}

QString Lamp::otaStatus() const
{
    // While a job exists its own status counts; afterwards the outcome saved in otaFinal is
    // reported until a restart resets it.
    return ota ? ota->status() : otaFinal;
}

int Lamp::otaProgress() const
{
    if (ota)
        return ota->progress();
    return otaFinal == QLatin1String("OTA_STATUS_SUCCEEDED") ? 100 : 0;
}

// Builds a 16-byte header followed by the payload: six bytes of tag, six of MAC, two fixed bytes
// and a two-byte length. The MAC belongs to the interface the request came in on, so a lamp with
// both interfaces answers differently on each.
QByteArray Lamp::discoveryReply(quint32 via) const
{
    const QByteArray payload = cur.faults.rewritten(QStringLiteral("discovery"), LampDocuments::discovery(*this, via));
    QByteArray d = "ABC321";
    QByteArray mac = macBytes(isWifiAddress(via) ? cur.wifiMac : cur.mac);
    // Padded with zeros or cut to exactly six bytes, since a missing or odd MAC would otherwise
    // shift every field after it.
    mac = mac.leftJustified(6, '\0', true);
    d += mac;
    d += char(0x06);
    d += char(0x00);
    // The delta lets the declared length disagree with the payload actually sent, and the clamp
    // keeps the result within two bytes. The low byte goes first: a payload of 300 bytes with no
    // delta is declared as 0x2c, 0x01.
    const int declared = std::clamp(int(payload.size()) + cur.faults.discoveryLengthDelta, 0, 65535);
    d += char(declared & 0xff);
    d += char((declared >> 8) & 0xff);
    d += payload;
    return d;
}

bool Lamp::hearsBroadcast(quint32 via, quint32 destination) const
{
    if (destination == 0xffffffffu)
        return true;
    const quint32 mask = ipv4(cur.netmask);
    return mask != 0 && destination == (via | ~mask);
}

bool Lamp::addressedBy(const QByteArray &mac) const
{
    if (cur.mac.isEmpty())
        return false; // no wired interface to configure
    // Six 0xff bytes address every lamp that has a wired interface, whatever its own MAC.
    if (mac == QByteArray(6, char(0xff)))
        return true;
    return mac == macBytes(cur.mac);
}

// Checks and applies wired settings, then takes the lamp offline for one restart time. Nothing is
// stored until all checks have passed, so a refusal leaves the old settings working. The via text
// merely tells the journal where the request came from.
bool Lamp::applyNetwork(bool dhcp, const QString &ip, const QString &mask, const QString &gateway, const QString &dns1,
                        const QString &dns2, const QString &via, QString *reason)
{
    // Every refusal goes through here, so it reaches the journal even when the caller passes no
    // reason pointer.
    auto refuse = [&](const QString &why) {
        if (reason)
            *reason = why;
        sim->journal().write(QStringLiteral("state"), label(),
                             { { QStringLiteral("event"), QStringLiteral("network-refused") },
                               { QStringLiteral("reason"), why },
                               { QStringLiteral("via"), via } });
        return false;
    };
    if (cur.mac.isEmpty())
        return refuse(QStringLiteral("no wired interface"));
    if (!dhcp) {
        for (const QString *a : { &ip, &mask, &gateway, &dns1, &dns2 }) {
            if (!isIpv4Text(*a) && !(a != &ip && *a == QLatin1String("0.0.0.0")))
                return refuse(QStringLiteral("not an address: ") + *a);
        }
        if (!sim->addressFree(ipv4(ip), this))
            return refuse(QStringLiteral("address in use: ") + ip);
    }
    // Must be taken before cur changes: reindex() hands the simulator the old addresses, and they
    // cannot be recovered afterwards.
    const QList<quint32> before = addresses();
    cur.dhcp = dhcp;
    if (!dhcp) {
        // With DHCP the lamp keeps its lease: the greenhouse has no server that would move it.
        cur.ip = ip;
        cur.netmask = mask;
        cur.gateway = gateway;
        cur.dns1 = dns1;
        cur.dns2 = dns2;
    }
    touched();
    sim->journal().write(QStringLiteral("state"), label(),
                         { { QStringLiteral("event"), QStringLiteral("network") },
                           { QStringLiteral("dhcp"), dhcp },
                           { QStringLiteral("ip"), cur.ip },
                           { QStringLiteral("netmask"), cur.netmask },
                           { QStringLiteral("gateway"), cur.gateway },
                           { QStringLiteral("via"), via } });
    goAway(sim->options().rebootMs, QStringLiteral("network"));
    reindex(before);
    return true;
}

HttpReply Lamp::handle(const HttpRequest &request)
{
    QByteArray path = request.path;
    const QByteArray docName = path.startsWith('/') ? path.mid(1) : path;
    // Tested before anything else, so the fault can hide CGI names as well as documents. The names
    // in the fault lists have no leading slash.
    if (Faults::listed(cur.faults.notFound, QString::fromUtf8(docName)))
        return error(404, QStringLiteral("not found"));
    if (docName == "intensity.cgi" || docName == "schedule.cgi" || docName == "config.cgi") {
        if (request.method != "GET")
            return error(405, QStringLiteral("method not allowed"));
        const CgiQuery q(request.query);
        if (docName == "intensity.cgi")
            return intensityCgi(q);
        if (docName == "schedule.cgi")
            return scheduleCgi(q);
        return configCgi(q, request);
    }
    if (docName == "upload.cgi") {
        // The POST itself is streamed by the web server; a GET is the uploader's probe.
        if (!takesHttpUpload())
            return error(404, QStringLiteral("not found"));
        return ok("upload.cgi ready");
    }
    if (request.method != "GET")
        return error(405, QStringLiteral("method not allowed"));
    // Faults apply to successful documents alone, so a 404 or 405 goes out unchanged, and CGI
    // replies have already returned above. They stack in this order: a document listed as both
    // malformed and truncated is damaged first and then cut.
    HttpReply r = document(docName, request);
    if (r.status == 200)
        r.body = cur.faults.rewritten(QString::fromUtf8(docName), r.body);
    if (r.status == 200 && Faults::listed(cur.faults.malformed, QString::fromUtf8(docName)))
        r.body = LampDocuments::malformed(r.body);
    if (r.status == 200 && Faults::listed(cur.faults.truncated, QString::fromUtf8(docName)))
        r.body = LampDocuments::truncated(r.body);
    if (r.status == 200 && Faults::listed(cur.faults.oversized, QString::fromUtf8(docName)))
        r.body = LampDocuments::oversized(r.body);
    return r;
}

// The family decides which documents exist, and a name that belongs to another family is a plain
// 404. A client can therefore tell the families apart by what they serve; the index page is common
// to all.
HttpReply Lamp::document(const QByteArray &name, const HttpRequest &)
{
    const QString &f = cur.family;
    const bool m7 = f == QLatin1String("M7");
    const bool ov = f == QLatin1String("OV");
    const bool wk = f == QLatin1String("WK");
    if (name.isEmpty() || name == "index.html")
        return doc(LampDocuments::indexHtml(*this), "text/html; charset=utf-8");
    if (m7 && name == "diag.xml")
        return doc(LampDocuments::diagXml(*this), "text/xml");
    if ((m7 || wk) && name == "status.xml")
        return doc(LampDocuments::statusXml(*this), "text/xml");
    if (m7 && name == "ssid.xml")
        return doc(LampDocuments::ssidXml(*this), "text/xml");
    if ((ov || wk) && name == "sid.json")
        return doc(LampDocuments::sidJson(*this), "application/json");
    if (ov && name == "api/wifi/list")
        return doc(LampDocuments::wifiListJson(*this), "application/json");
    if (ov && name == "api/ota/status")
        return doc(LampDocuments::otaStatusJson(*this), "application/json");
    return error(404, QStringLiteral("not found"));
}

HttpReply Lamp::intensityCgi(const CgiQuery &q)
{
    const auto text = q.get(QStringLiteral("int"));
    if (!text)
        return error(400, QStringLiteral("int missing"));
    QList<int> values;
    // With update=1 the single value is spread over all channels, so int=500 on a three-channel
    // lamp stores 500, 500, 500. Otherwise the text must hold one value per channel, such as
    // "0:500:1000".
    if (q.value(QStringLiteral("update")) == QLatin1String("1")) {
        const auto all = toInt(text);
        if (!all || *all < 0 || *all > 1000)
            return error(400, QStringLiteral("bad intensity"));
        values = QList<int>(cur.intensities.size(), *all);
    } else {
        const auto list = intensityList(*text);
        if (!list)
            return error(400, QStringLiteral("bad intensity"));
        if (list->isEmpty())
            return error(400, QStringLiteral("no intensities"));
        if (list->size() != cur.intensities.size())
            return error(400, QStringLiteral("expected %1 values").arg(cur.intensities.size()));
        values = *list;
    }
    cur.intensities = values;
    touched();
    // Comes after the new values are stored, so whatever the simulator reads from this lamp is
    // already current.
    if (cur.role == QLatin1String("master"))
        sim->masterLight(this);
    return ok();
}

// Edits the stored events or switches the schedule on and off. Each action makes its checks before
// changing anything, so an error reply means the schedule is as it was.
HttpReply Lamp::scheduleCgi(const CgiQuery &q)
{
    const QString action = q.value(QStringLiteral("action"));
    if (action == QLatin1String("set")) {
        const auto index = toInt(q.get(QStringLiteral("ind")));
        const auto time = timeOfDay(q.value(QStringLiteral("time")));
        const auto list = intensityList(q.value(QStringLiteral("int")));
        // An index of -1 appends; any other must name an existing event, which is replaced. With
        // three events, -1 and 0 to 2 are accepted and 3 is refused. Events stay in the order they
        // were added and are not sorted by time.
        if (!index || (*index != -1 && (*index < 0 || *index >= cur.schedule.size())))
            return error(400, QStringLiteral("bad index"));
        if (!time)
            return error(400, QStringLiteral("bad time"));
        if (!list || list->size() != cur.intensities.size())
            return error(400, QStringLiteral("expected %1 intensities").arg(cur.intensities.size()));
        const ScheduleEvent event { *time, *list };
        if (*index == -1)
            cur.schedule.append(event);
        else
            cur.schedule[*index] = event;
    } else if (action == QLatin1String("remove")) {
        const auto index = toInt(q.get(QStringLiteral("value")));
        if (!index || *index < 0 || *index >= cur.schedule.size())
            return error(400, QStringLiteral("bad index"));
        // Later events move down by one, so a client that removes several has to count again or
        // work from the end.
        cur.schedule.removeAt(*index);
    } else if (action == QLatin1String("run")) {
        const QString v = q.value(QStringLiteral("value"));
        if (v != QLatin1String("0") && v != QLatin1String("1"))
            return error(400, QStringLiteral("value must be 0 or 1"));
        cur.scheduleRunning = v == QLatin1String("1");
    } else if (action == QLatin1String("terminate")) {
        cur.schedule.clear();
        cur.scheduleRunning = false;
    } else {
        return error(400, QStringLiteral("unknown action"));
    }
    touched();
    return ok();
}

// Checks and carries out one configuration action. Actions that simply change a setting fall
// through to the end, where the change is stamped and answered with OK. Those that restart the
// lamp or its Wi-Fi, or start an update, return their own reply, and so must see to the stamp
// themselves where one is wanted.
HttpReply Lamp::configCgi(const CgiQuery &q, const HttpRequest &request)
{
    const QString action = q.value(QStringLiteral("action"));
    const QString value = q.value(QStringLiteral("value"));
    const QString via = QHostAddress(request.local).toString();
    if (action == QLatin1String("dependency")) {
        if (value == QLatin1String("independent") || value == QLatin1String("master")) {
            cur.role = value;
        } else if (value == QLatin1String("slave")) {
            const QString group = q.value(QStringLiteral("ip"));
            // The group address is optional if one was stored earlier, so a lamp can leave its
            // group and later rejoin it without naming it again.
            if (!group.isEmpty()) {
                if (!isIpv4Text(group))
                    return error(400, QStringLiteral("bad group address"));
                cur.follows = group;
            }
            if (cur.follows.isEmpty())
                return error(400, QStringLiteral("no group address"));
            cur.role = value;
            // A new follower takes over the master's light at once. If no master is found for the
            // group, it keeps its present intensities.
            if (const Lamp *master = sim->masterOf(cur.follows))
                followLight(master->state().intensities);
        } else {
            return error(400, QStringLiteral("bad dependency"));
        }
    } else if (action == QLatin1String("master")) {
        if (!isIpv4Text(value))
            return error(400, QStringLiteral("bad address"));
        cur.multicast = value;
    } else if (action == QLatin1String("time")) {
        const auto h = toInt(q.get(QStringLiteral("h"))), m = toInt(q.get(QStringLiteral("m"))),
                   s = toInt(q.get(QStringLiteral("s"))), y = toInt(q.get(QStringLiteral("y"))),
                   mo = toInt(q.get(QStringLiteral("mo"))), d = toInt(q.get(QStringLiteral("d")));
        if (!h || !m || !s || !y || !mo || !d || *y < 2000)
            return error(400, QStringLiteral("bad time"));
        // Building a full date catches days that do not exist, such as 30 February.
        const QDateTime t(QDate(*y, *mo, *d), QTime(*h, *m, *s), Qt::UTC);
        if (!t.isValid())
            return error(400, QStringLiteral("bad time"));
        // The request gives the lamp's local time, and clock() adds the time zone again, so it is
        // taken off here. At 12:00 UTC with a time zone offset of 3600, a request for 15:00 stores
        // 10800 - 3600 = 7200, and clock() then shows 15:00.
        cur.clockOffset = QDateTime::currentDateTimeUtc().secsTo(t) - cur.tzOffset;
    } else if (action == QLatin1String("timeoffset")) {
        const auto h = toInt(q.get(QStringLiteral("h"))), m = toInt(q.get(QStringLiteral("m"))),
                   s = toInt(q.get(QStringLiteral("s")));
        if (!h || !m || !s || *h < -12 || *h > 12 || *m < 0 || *m > 59 || *s < 0 || *s > 59)
            return error(400, QStringLiteral("bad offset"));
        const int magnitude = std::abs(*h) * 3600 + *m * 60 + *s;
        // The sign applies to the whole offset: h=-3, m=30, s=0 gives -12600. Looking at the text
        // as well is needed for "-0", which loses its sign as a number; h=-0, m=30, s=0 gives
        // -1800.
        cur.tzOffset =
            (*h < 0 || q.value(QStringLiteral("h")).trimmed().startsWith(QLatin1Char('-'))) ? -magnitude : magnitude;
    } else if (action == QLatin1String("usentp")) {
        if (value != QLatin1String("0") && value != QLatin1String("1"))
            return error(400, QStringLiteral("value must be 0 or 1"));
        cur.ntp = value == QLatin1String("1");
    } else if (action == QLatin1String("ntppool")) {
        if (value.isEmpty())
            return error(400, QStringLiteral("no pool"));
        cur.ntpPool = value;
    } else if (action == QLatin1String("network")) {
        const QString type = q.value(QStringLiteral("type"));
        bool dhcp = false;
        // For a dynamic request these stay at the current values, which applyNetwork() does not
        // use when dhcp is set.
        QString ip = cur.ip, mask = cur.netmask, gateway = cur.gateway, dns1 = cur.dns1, dns2 = cur.dns2;
        if (type == QLatin1String("dynamic")) {
            dhcp = true;
        } else if (type == QLatin1String("static")) {
            ip = q.value(QStringLiteral("ip"));
            mask = q.value(QStringLiteral("subnet"));
            gateway = q.value(QStringLiteral("gateway"));
            dns1 = q.value(QStringLiteral("dns1"));
            dns2 = q.value(QStringLiteral("dns2"));
            if (!isIpv4Text(ip) || !isIpv4Text(mask))
                return error(400, QStringLiteral("bad address"));
            // Tested here so that the client can be told of the conflict. applyNetwork() tests
            // again when it runs, and a refusal at that point shows in the journal alone.
            if (!sim->addressFree(ipv4(ip), this))
                return error(409, QStringLiteral("address in use"));
        } else {
            return error(400, QStringLiteral("bad type"));
        }
        if (cur.mac.isEmpty())
            return error(400, QStringLiteral("no wired interface"));
        HttpReply r = ok();
        // Left for after the reply, because applyNetwork() takes the lamp offline and may change
        // the address the client is talking to. The values are captured by copy, as the query is
        // gone by then.
        r.after = [this, dhcp, ip, mask, gateway, dns1, dns2, via] {
            applyNetwork(dhcp, ip, mask, gateway, dns1, dns2, QStringLiteral("http ") + via, nullptr);
        };
        return r;
    } else if (action == QLatin1String("wifi")) {
        if (cur.wifiMac.isEmpty())
            return error(400, QStringLiteral("no Wi-Fi"));
        const QString ssid = q.value(QStringLiteral("ssid"));
        const QString enc = q.value(QStringLiteral("enc"));
        if (ssid.isEmpty())
            return error(400, QStringLiteral("no ssid"));
        if (!QStringList { QStringLiteral("none"), QStringLiteral("wep"), QStringLiteral("wpa"),
                           QStringLiteral("wpa2") }
                 .contains(enc))
            return error(400, QStringLiteral("bad enc"));
        // An unknown network is not an error: the name is stored and the outcome shows in the
        // state. A network with no password set accepts any. Since reachableVia() demands
        // "Connected", a wrong password cuts off the Wi-Fi address while the wired one goes on
        // answering.
        QString state = QStringLiteral("Not found");
        for (const WifiNetwork &n : cur.networks) {
            if (n.ssid == ssid)
                state = (!n.password || *n.password == q.value(QStringLiteral("pass")))
                    ? QStringLiteral("Connected")
                    : QStringLiteral("Wrong password");
        }
        cur.wifiSsid = ssid;
        cur.wifiState = state;
        touched();
        sim->journal().write(QStringLiteral("state"), label(),
                             { { QStringLiteral("event"), QStringLiteral("wifi") },
                               { QStringLiteral("ssid"), ssid },
                               { QStringLiteral("wifi_state"), state } });
        // Asked over its Wi-Fi, the lamp drops that connection while it rejoins.
        if (isWifiAddress(request.local)) {
            HttpReply r;
            r.silent = true;
            goAway(sim->options().rebootMs, QStringLiteral("wifi"), true);
            return r;
        }
        HttpReply r = ok();
        // Asked from the wired side, the client still gets its OK, and just the Wi-Fi half goes
        // away.
        r.after = [this] { goAway(sim->options().rebootMs, QStringLiteral("wifi"), true); };
        return r;
    } else if (action == QLatin1String("addtag")) {
        const QString key = q.value(QStringLiteral("key"));
        if (key.isEmpty())
            return error(400, QStringLiteral("no key"));
        bool found = false;
        // An existing key keeps its place in the list and gets the new value; an unknown one is
        // added at the end.
        for (auto &t : cur.tags) {
            if (t.first == key) {
                t.second = value;
                found = true;
                break;
            }
        }
        if (!found)
            cur.tags.append({ key, value });
    } else if (action == QLatin1String("edittag")) {
        const QString key = q.value(QStringLiteral("key"));
        const QString oldkey = q.value(QStringLiteral("oldkey"));
        if (key.isEmpty())
            return error(400, QStringLiteral("no key"));
        bool found = false;
        for (auto &t : cur.tags) {
            if (t.first == oldkey) {
                t = { key, value };
                found = true;
                break;
            }
        }
        // An oldkey that is not found is no error; the tag is then added as a new one.
        if (!found)
            cur.tags.append({ key, value });
    } else if (action == QLatin1String("deletetag")) {
        const QString key = q.value(QStringLiteral("key"));
        cur.tags.removeIf([&](const QPair<QString, QString> &t) { return t.first == key; });
    } else if (action == QLatin1String("lock")) {
        if (value != QLatin1String("0") && value != QLatin1String("1"))
            return error(400, QStringLiteral("value must be 0 or 1"));
        // Comment and passphrase are replaced by what the request holds on unlocking as well as on
        // locking.
        cur.locked = value == QLatin1String("1");
        cur.lockComment = q.value(QStringLiteral("c"));
        cur.lockPassphrase = q.value(QStringLiteral("p"));
    } else if (action == QLatin1String("tempunit")) {
        if (value != QLatin1String("c") && value != QLatin1String("f"))
            return error(400, QStringLiteral("value must be c or f"));
        cur.tempUnit = value;
    } else if (action == QLatin1String("initlight")) {
        if (value != QLatin1String("on") && value != QLatin1String("off"))
            return error(400, QStringLiteral("value must be on or off"));
        cur.initLight = value;
    } else if (action == QLatin1String("statusled")) {
        if (value != QLatin1String("normal") && value != QLatin1String("off"))
            return error(400, QStringLiteral("value must be normal or off"));
        cur.statusLed = value;
    } else if (action == QLatin1String("addsc")) {
        const QString name = q.value(QStringLiteral("name"));
        const auto list = intensityList(value);
        if (name.isEmpty() || !list || list->size() != cur.intensities.size())
            return error(400, QStringLiteral("bad shortcut"));
        // Names stay unique because the old shortcut goes first. A redefined shortcut therefore
        // moves to the end of the list.
        cur.shortcuts.removeIf([&](const Shortcut &s) { return s.name == name; });
        cur.shortcuts.append({ name, *list });
    } else if (action == QLatin1String("delsc")) {
        const QString name = q.value(QStringLiteral("name"));
        cur.shortcuts.removeIf([&](const Shortcut &s) { return s.name == name; });
    } else if (action == QLatin1String("failsafe")) {
        const QString enable = q.value(QStringLiteral("enable"));
        if (enable != QLatin1String("on") && enable != QLatin1String("off"))
            return error(400, QStringLiteral("enable must be on or off"));
        cur.failsafe = enable == QLatin1String("on");
    } else if (action == QLatin1String("factoryreset")) {
        HttpReply r = ok();
        r.after = [this] {
            // Taken when the reset runs, not when it is requested, and before cur is replaced,
            // because the initial configuration may have other addresses.
            const QList<quint32> before = addresses();
            LampConfig fresh = initial;
            // Settings go back; the installed firmware and the simulator's faults stay.
            fresh.firmware = cur.firmware;
            fresh.factoryFirmware = cur.factoryFirmware;
            fresh.faults = cur.faults;
            cur = fresh;
            sim->journal().write(QStringLiteral("state"), label(),
                                 { { QStringLiteral("event"), QStringLiteral("factory-reset") } });
            // "same" leaves a received image waiting, so a factory reset does not install it.
            reboot(QStringLiteral("same"), 0);
            reindex(before);
        };
        return r;
    } else if (action == QLatin1String("reboot")) {
        const QString type = q.value(QStringLiteral("type"));
        if (!QStringList { QStringLiteral("same"), QStringLiteral("new"), QStringLiteral("safe"),
                           QStringLiteral("normal") }
                 .contains(type))
            return error(400, QStringLiteral("bad reboot type"));
        HttpReply r = ok();
        r.after = [this, type] { reboot(type, 0); };
        return r;
    } else if (action == QLatin1String("ota")) {
        // Lamps updated in another way answer exactly as they would to an action they do not know.
        if (cur.update != QLatin1String("ota"))
            return error(400, QStringLiteral("unknown action"));
        return otaStart(q);
    } else {
        return error(400, QStringLiteral("unknown action"));
    }
    touched();
    return ok();
}

// Sets up an update job that fetches from the given server, with at most one at a time. The job is
// created here, so a second request is refused at once, but it is started after the reply.
HttpReply Lamp::otaStart(const CgiQuery &q)
{
    const QString server = q.value(QStringLiteral("server"));
    const auto port = toInt(q.get(QStringLiteral("port")));
    const QString type = q.value(QStringLiteral("type"));
    if (!isIpv4Text(server) || !port || *port < 1 || *port > 65535 || type.isEmpty())
        return error(400, QStringLiteral("bad ota request"));
    if (ota)
        return error(409, QStringLiteral("OTA already running"));
    quint32 source = 0;
    // Takes the first address that answers, which prefers the wired one. The source stays 0 when
    // none is reachable.
    for (quint32 a : addresses()) {
        if (reachableVia(a)) {
            source = a;
            break;
        }
    }
    ota = std::make_unique<OtaJob>(this, sim, server, quint16(*port), type, source);
    connect(ota.get(), &OtaJob::finished, this, [this] {
        otaFinal = ota->status();
        if (otaFinal == QLatin1String("OTA_STATUS_SUCCEEDED")) {
            QString version = ota->version();
            // An image that names no version gets the configured one for after an update, or else
            // the present version, so a successful update always leaves something to install. It
            // takes effect at a restart of type "new" or "normal".
            if (version.isEmpty())
                version = cur.firmwareAfterUpdate.isEmpty() ? cur.firmware : cur.firmwareAfterUpdate;
            pendingFirmware = version;
        }
        // The job is still emitting its signal here, so deleting it directly would destroy it
        // under its own feet. Releasing it first empties ota, which lets otaStatus() use otaFinal
        // and allows another update to start.
        ota.release()->deleteLater();
    });
    HttpReply r = ok();
    OtaJob *job = ota.get();
    r.after = [job] { job->start(); };
    return r;
}

// Takes note of an uploaded image without installing it; head is its beginning, searched for a
// version, and bytes its size. A later image replaces the pending version of an earlier one. The
// upload fault is tested first, so it wins even over an empty image.
ImageResult Lamp::imageReceived(const QByteArray &head, qint64 bytes)
{
    ImageResult result;
    if (!cur.faults.uploadError.isEmpty()) {
        result.error = cur.faults.uploadError;
        return result;
    }
    if (bytes <= 0) {
        result.error = QStringLiteral("empty image");
        return result;
    }
    QString version = versionIn(head);
    if (version.isEmpty())
        version = cur.firmwareAfterUpdate.isEmpty() ? cur.firmware : cur.firmwareAfterUpdate;
    pendingFirmware = version;
    driverImagePending = false;
    // Whether a driver image is waiting is judged from the configured result lines, not from the
    // image. The flag is cleared beforehand so that it describes this upload alone.
    for (const QString &entry : cur.uploadResult) {
        if (entry.contains(QLatin1String("driver"), Qt::CaseInsensitive))
            driverImagePending = true;
    }
    result.ok = cur.uploadResult;
    sim->journal().write(QStringLiteral("state"), label(),
                         { { QStringLiteral("event"), QStringLiteral("image") },
                           { QStringLiteral("bytes"), bytes },
                           { QStringLiteral("pending_firmware"), version } });
    return result;
}

// True for as many calls as the fault asks for, then false: a count of 2 gives true, true, false.
bool Lamp::takeBadGreeting()
{
    if (badGreetingsLeft <= 0)
        return false;
    --badGreetingsLeft;
    return true;
}

// Sets what the next boot will do and then takes the lamp offline; comeBack() does the rest. "new"
// and "normal" install a pending image and leave safe mode, "safe" enters it, and "same" changes
// neither, so a lamp in safe mode stays there.
void Lamp::reboot(const QString &type, int afterMs)
{
    if (afterMs > 0) {
        // A delayed restart calls this method again with no delay, so the flags change when the
        // restart happens, not when it is asked for. With this as context the call is dropped if
        // the lamp is destroyed first.
        QTimer::singleShot(afterMs, this, [this, type] { reboot(type, 0); });
        return;
    }
    if (type == QLatin1String("new") || type == QLatin1String("normal")) {
        applyOnBoot = true;
        safeMode = false;
    } else if (type == QLatin1String("safe")) {
        safeMode = true;
    }
    sim->journal().write(QStringLiteral("state"), label(),
                         { { QStringLiteral("event"), QStringLiteral("reboot") }, { QStringLiteral("type"), type } });
    goAway(sim->options().rebootMs, QStringLiteral("reboot"));
}

// Takes either the whole lamp or just its Wi-Fi away for ms milliseconds. A further call for the
// same part starts the wait afresh. Losing Wi-Fi alone leaves the wired side and a running update
// untouched.
void Lamp::goAway(int ms, const QString &why, bool wifiOnly)
{
    if (wifiOnly) {
        wifiAway = true;
        wifiTimer.start(ms);
    } else {
        up = false;
        // A full restart takes over from a pending Wi-Fi rejoin. Both are reset here so that
        // comeBack() restores the two ways in together and no separate "wifi-back" follows.
        wifiAway = false;
        wifiTimer.stop();
        awayTimer.start(ms);
        if (ota) {
            // An update does not survive a restart. The job is dropped here and its status
            // replaced, so it does not count as a success and leaves no new pending firmware.
            ota->abort();
            ota.reset();
            otaFinal = QStringLiteral("OTA_STATUS_NOT_RUNNING");
        }
        if (sim->options().restartResets)
            Q_EMIT connectionsLost();
    }
    sim->reachabilityChanged(this);
    sim->journal().write(
        QStringLiteral("state"), label(),
        { { QStringLiteral("event"), wifiOnly ? QStringLiteral("wifi-away") : QStringLiteral("offline") },
          { QStringLiteral("why"), why },
          { QStringLiteral("for_ms"), ms } });
}

// Ends a restart. The order of the checks matters: the fault that keeps the lamp away comes first
// and leaves all flags alone for the next try, then the one that discards the image, and what is
// still pending after that is installed. Without applyOnBoot a pending image is kept for a later
// restart.
void Lamp::comeBack()
{
    if (applyOnBoot && pendingFirmware && cur.faults.awayAfterUpdate) {
        // Looked at again after another restart time: clearing the switch brings it back.
        awayTimer.start(sim->options().rebootMs);
        return;
    }
    // The lamp restarts as if updated but still runs its old firmware, since the pending version
    // is gone before the next test.
    if (applyOnBoot && pendingFirmware && cur.faults.keepFirmware)
        pendingFirmware.reset();
    if (applyOnBoot && pendingFirmware) {
        cur.firmware = *pendingFirmware;
        pendingFirmware.reset();
        driverImagePending = false;
    }
    applyOnBoot = false;
    uptimeBase = 0;
    sinceBoot.restart();
    // The result of a finished update can thus be read until the lamp has restarted, not after.
    otaFinal = QStringLiteral("OTA_STATUS_NOT_RUNNING");
    // Set before the simulator is told, because reachableVia() depends on it.
    up = true;
    sim->reachabilityChanged(this);
    sim->journal().write(
        QStringLiteral("state"), label(),
        { { QStringLiteral("event"), QStringLiteral("online") }, { QStringLiteral("firmware"), runningFirmware() } });
}

void Lamp::reindex(const QList<quint32> &before)
{
    sim->reindex(this, before);
}

void Lamp::touched()
{
    // Uses the lamp's own clock, so after a change of time or offset the stamp already shows the
    // new time.
    cur.latest = clock().toString(QStringLiteral("yyyy-MM-dd\thh:mm:ss"));
}

void Lamp::followLight(const QList<int> &intensities)
{
    // A master with another number of channels is ignored, which keeps the channel count of this
    // lamp fixed; intensityCgi() and scheduleCgi() measure requests against it.
    if (intensities.size() == cur.intensities.size())
        cur.intensities = intensities;
}

bool Lamp::setFaults(const QJsonObject &faults, QString *error)
{
    if (!cur.faults.apply(faults, error))
        return false;
    // Refilled when the request names this fault or clears them all. Otherwise setting some other
    // fault would restart a half-used count: with 1 of 3 left, switching on silent leaves 1.
    if (faults.contains(QStringLiteral("bad_greeting")) || faults.value(QStringLiteral("clear")).toBool())
        badGreetingsLeft = cur.faults.badGreeting;
    sim->reachabilityChanged(this);
    sim->journal().write(
        QStringLiteral("state"), label(),
        { { QStringLiteral("event"), QStringLiteral("faults") }, { QStringLiteral("faults"), cur.faults.toJson() } });
    return true;
}

// Drops the lamp off the network by turning on its silent fault. It still counts as up and no
// timer runs, so it stays unreachable until that fault is cleared. A lamp already silent returns
// early, which avoids a second journal entry.
void Lamp::vanish(const QString &during)
{
    if (cur.faults.silent)
        return;
    cur.faults.silent = true;
    // Once: a lamp brought back by clearing `silent` takes its next update whole.
    cur.faults.vanishAfter = -1;
    sim->reachabilityChanged(this);
    sim->journal().write(QStringLiteral("state"), label(),
                         { { QStringLiteral("event"), QStringLiteral("vanished") },
                           { QStringLiteral("during"), during },
                           { QStringLiteral("faults"), cur.faults.toJson() } });
}

// Lays the given state over the present configuration, without a restart. The result is built and
// checked as a copy, so a bad value or an address in use leaves the lamp unchanged.
bool Lamp::overlay(const QJsonObject &state, QString *error)
{
    auto next = LampConfig::fromJson(state, cur, error);
    if (!next)
        return false;
    const QList<quint32> before = addresses();
    LampConfig candidate = *next;
    for (const QString &a : { candidate.ip, candidate.wifiIp }) {
        if (!a.isEmpty() && !sim->addressFree(ipv4(a), this)) {
            if (error)
                *error = QStringLiteral("address in use: ") + a;
            return false;
        }
    }
    // As in setFaults(), the count starts again just when the request speaks of faults.
    if (state.contains(QStringLiteral("faults")))
        badGreetingsLeft = candidate.faults.badGreeting;
    cur = candidate;
    reindex(before);
    sim->reachabilityChanged(this);
    sim->journal().write(QStringLiteral("state"), label(), { { QStringLiteral("event"), QStringLiteral("set") } });
    return true;
}

// Reports the live state. "online" says whether the lamp is up, while "reachable" gives the
// verdict for each address and so also reflects silence and Wi-Fi. "pending_firmware" is null when
// no image is waiting, and full adds the whole configuration.
QJsonObject Lamp::describe(bool full) const
{
    QJsonArray addrs;
    QJsonObject reach;
    for (quint32 a : addresses()) {
        addrs.append(QHostAddress(a).toString());
        reach.insert(QHostAddress(a).toString(), reachableVia(a));
    }
    QJsonObject o { { QStringLiteral("serial"), cur.serial },
                    { QStringLiteral("family"), cur.family },
                    { QStringLiteral("addresses"), addrs },
                    { QStringLiteral("reachable"), reach },
                    { QStringLiteral("online"), up },
                    { QStringLiteral("firmware"), runningFirmware() },
                    { QStringLiteral("safe_mode"), safeMode },
                    { QStringLiteral("uptime"), uptimeSeconds() },
                    { QStringLiteral("ota_status"), otaStatus() },
                    { QStringLiteral("ota_progress"), otaProgress() },
                    { QStringLiteral("pending_firmware"),
                      pendingFirmware ? QJsonValue(*pendingFirmware) : QJsonValue() },
                    { QStringLiteral("faults"), cur.faults.toJson() } };
    if (full)
        o.insert(QStringLiteral("state"), cur.toJson());
    return o;
}
