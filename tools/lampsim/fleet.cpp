/*
 * Turns JSON into checked lamp configurations and back, and builds two ready-made fleets. Reader
 * takes typed members out of an object and keeps the first problem reported to it; Faults::apply()
 * and LampConfig::fromJson() fill a copy through it and hand that over only if no problem came up.
 * Fleet::load() lays each entry over the shared and the family defaults, runs fromJson(),
 * complete() and validate() in that order, and finally compares serials and addresses across the
 * fleet. defaultFleet() and generate() fill the structs directly and finish them with complete().
 */
#include "fleet.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

namespace {

// Reads typed members of one JSON object, remembering the first problem.
class Reader {
public:
    Reader(const QJsonObject &o, QString where)
        : o(o)
        , where(std::move(where))
    {
    }

    bool has(const char *key) const { return o.contains(QLatin1String(key)); }

    // An absent key leaves out as it was, here and in the other readers; that is what lets a
    // partial object change only the fields it names. An explicit null empties the text, and a
    // value of another type is a failure.
    void text(const char *key, QString &out)
    {
        if (!has(key))
            return;
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isNull())
            out.clear();
        else if (v.isString())
            out = v.toString();
        else
            fail(key, "a text");
    }
    // Nothing is converted: 0, 1, "true" and null are all refused.
    void boolean(const char *key, bool &out)
    {
        if (!has(key))
            return;
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isBool())
            out = v.toBool();
        else
            fail(key, "true or false");
    }
    // JSON numbers arrive as doubles, and the cast to the target's type drops a fraction for
    // whole-number fields: 2.9 read into an int gives 2.
    template<typename T> void number(const char *key, T &out)
    {
        if (!has(key))
            return;
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isDouble())
            out = static_cast<T>(v.toDouble());
        else
            fail(key, "a number");
    }
    // A single text counts as a list of one, so "*" and ["*"] mean the same. The list is gathered
    // apart and assigned at the end, so a bad item leaves out untouched.
    void texts(const char *key, QStringList &out)
    {
        if (!has(key))
            return;
        const QJsonValue v = o.value(QLatin1String(key));
        QStringList result;
        if (v.isString()) {
            result << v.toString();
        } else if (v.isArray()) {
            for (const QJsonValue &item : v.toArray()) {
                if (!item.isString())
                    return fail(key, "a list of texts");
                result << item.toString();
            }
        } else {
            return fail(key, "a list of texts");
        }
        out = result;
    }
    void ints(const char *key, QList<int> &out)
    {
        if (!has(key))
            return;
        if (!readInts(o.value(QLatin1String(key)), out))
            fail(key, "a list of whole numbers");
    }
    // Static, so that fromJson() can use it on arrays nested in schedule events and shortcuts, for
    // which there is no Reader. A missing value is no array and gives false; out changes only on
    // success.
    static bool readInts(const QJsonValue &v, QList<int> &out)
    {
        if (!v.isArray())
            return false;
        QList<int> result;
        for (const QJsonValue &item : v.toArray()) {
            if (!item.isDouble())
                return false;
            result << item.toInt();
        }
        out = result;
        return true;
    }
    // The first problem wins and later ones are dropped. A message reads: lamp QV7-10001: "dhcp"
    // must be true or false.
    void fail(const char *key, const char *what)
    {
        if (error.isEmpty())
            error = QStringLiteral("%1: \"%2\" must be %3").arg(where, QLatin1String(key), QLatin1String(what));
    }
    void failText(const QString &text)
    {
        if (error.isEmpty())
            error = where + QStringLiteral(": ") + text;
    }
    // Unknown keys are refused so that a typo in a fleet file shows at once.
    void known(std::initializer_list<const char *> keys)
    {
        QSet<QString> allowed;
        for (const char *k : keys)
            allowed.insert(QLatin1String(k));
        for (auto it = o.begin(); it != o.end(); ++it) {
            // Keys that start with an underscore pass unread, which leaves room for remarks in a
            // JSON file.
            if (!it.key().startsWith(QLatin1Char('_')) && !allowed.contains(it.key()))
                failText(QStringLiteral("unknown field \"%1\"").arg(it.key()));
        }
    }

    // A reference, so the object has to outlive the reader.
    const QJsonObject &o;
    QString where;
    // Empty means no problem so far. Values already read may be incomplete once this is set, so
    // callers test it before they use them.
    QString error;
};

QJsonArray intsToJson(const QList<int> &values)
{
    QJsonArray a;
    for (int v : values)
        a.append(v);
    return a;
}

bool isIpv4(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return false;
    for (int i = 1; i <= 4; ++i) {
        if (m.captured(i).toInt() > 255)
            return false;
    }
    return true;
}

// Accepts colons or dashes and either letter case. The text is only checked, so it is stored the
// way it was written.
bool isMac(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^[0-9A-Fa-f]{2}([:-][0-9A-Fa-f]{2}){5}$"));
    return re.match(text).hasMatch();
}

// The 32-bit FNV-1a hash of the UTF-8 bytes. It depends on the text alone, so a serial leads to
// the same group address in each run. The multiplication is meant to wrap, which unsigned
// arithmetic allows.
quint32 fnv1a(const QString &text)
{
    quint32 h = 2166136261u;
    for (char c : text.toUtf8()) {
        // Without the cast, a byte from 0x80 up could be sign-extended and change the upper bits
        // of the hash.
        h ^= static_cast<quint8>(c);
        h *= 16777619u;
    }
    return h;
}

QString prefixOf(const QString &ip)
{
    const QStringList parts = ip.split(QLatin1Char('.'));
    return parts.size() == 4 ? parts[0] + QLatin1Char('.') + parts[1] : QStringLiteral("10.77");
}

} // namespace

// Writes each field under the name apply() reads, so the result can be fed back. A new fault needs
// a line here, an entry in the known() list and a read in apply(). "clear" is an instruction to
// apply() and not a state, so it is not written.
QJsonObject Faults::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("silent"), silent);
    o.insert(QStringLiteral("http_silent"), httpSilent);
    o.insert(QStringLiteral("slow_ms"), slowMs);
    o.insert(QStringLiteral("malformed"), QJsonArray::fromStringList(malformed));
    o.insert(QStringLiteral("truncated"), QJsonArray::fromStringList(truncated));
    o.insert(QStringLiteral("oversized"), QJsonArray::fromStringList(oversized));
    o.insert(QStringLiteral("not_found"), QJsonArray::fromStringList(notFound));
    o.insert(QStringLiteral("discovery_length_delta"), discoveryLengthDelta);
    o.insert(QStringLiteral("upload_close_after"), uploadCloseAfter);
    o.insert(QStringLiteral("upload_error"), uploadError);
    o.insert(QStringLiteral("bad_greeting"), badGreeting);
    o.insert(QStringLiteral("ota_fail"), otaFail);
    o.insert(QStringLiteral("driver_fail"), driverFail);
    o.insert(QStringLiteral("reply_cut_at"), replyCutAt);
    o.insert(QStringLiteral("cut_how"), cutHow);
    o.insert(QStringLiteral("drip_ms"), dripMs);
    o.insert(QStringLiteral("ota_cut_at"), otaCutAt);
    o.insert(QStringLiteral("vanish_after"), vanishAfter);
    o.insert(QStringLiteral("rewrite"), QJsonArray::fromStringList(rewrite));
    o.insert(QStringLiteral("diag_ethernet_mac"), diagEthernetMac);
    o.insert(QStringLiteral("data_trickle_ms"), dataTrickleMs);
    o.insert(QStringLiteral("shell_trickle_ms"), shellTrickleMs);
    o.insert(QStringLiteral("keep_firmware"), keepFirmware);
    o.insert(QStringLiteral("away_after_update"), awayAfterUpdate);
    return o;
}

// Lays o over the current faults. The work is done on a copy, so a refused object changes nothing;
// the reason goes to *error unless error is null.
bool Faults::apply(const QJsonObject &o, QString *error)
{
    Faults f = *this;
    Reader r(o, QStringLiteral("faults"));
    r.known({ "clear",
              "silent",
              "http_silent",
              "slow_ms",
              "malformed",
              "truncated",
              "oversized",
              "not_found",
              "discovery_length_delta",
              "upload_close_after",
              "upload_error",
              "bad_greeting",
              "ota_fail",
              "driver_fail",
              "reply_cut_at",
              "cut_how",
              "drip_ms",
              "ota_cut_at",
              "rewrite",
              "diag_ethernet_mac",
              "data_trickle_ms",
              "shell_trickle_ms",
              "vanish_after",
              "keep_firmware",
              "away_after_update" });
    bool clear = false;
    r.boolean("clear", clear);
    // Handled before the other keys, so that {"clear": true, "slow_ms": 200} ends with default
    // faults plus the delay, whatever the order of the keys.
    if (clear)
        f = Faults {};
    r.boolean("silent", f.silent);
    r.boolean("http_silent", f.httpSilent);
    r.number("slow_ms", f.slowMs);
    r.texts("malformed", f.malformed);
    r.texts("truncated", f.truncated);
    r.texts("oversized", f.oversized);
    r.texts("not_found", f.notFound);
    r.number("discovery_length_delta", f.discoveryLengthDelta);
    r.number("upload_close_after", f.uploadCloseAfter);
    r.text("upload_error", f.uploadError);
    r.number("bad_greeting", f.badGreeting);
    r.boolean("ota_fail", f.otaFail);
    r.boolean("driver_fail", f.driverFail);
    r.number("reply_cut_at", f.replyCutAt);
    r.text("cut_how", f.cutHow);
    r.number("drip_ms", f.dripMs);
    r.number("ota_cut_at", f.otaCutAt);
    r.number("vanish_after", f.vanishAfter);
    r.texts("rewrite", f.rewrite);
    // The list is flat with three entries to a rule: 6 entries are two rules, 4 are refused, and
    // an empty list passes.
    if (f.rewrite.size() % 3 != 0)
        r.error = QStringLiteral("faults.rewrite: triples of document, text and replacement expected");
    r.text("diag_ethernet_mac", f.diagEthernetMac);
    r.number("data_trickle_ms", f.dataTrickleMs);
    r.number("shell_trickle_ms", f.shellTrickleMs);
    r.boolean("keep_firmware", f.keepFirmware);
    r.boolean("away_after_update", f.awayAfterUpdate);
    // Tests the resulting value and not the key, so a null, which empties the text, is refused
    // here too.
    if (f.cutHow != QLatin1String("close") && f.cutHow != QLatin1String("stall") && f.cutHow != QLatin1String("reset"))
        r.error = QStringLiteral("faults.cut_how: \"close\", \"stall\" or \"reset\" expected");
    if (!r.error.isEmpty()) {
        if (error)
            *error = r.error;
        return false;
    }
    *this = f;
    return true;
}

// Applies the matching rules in list order, each to the result of the one before, so a later rule
// can change text that an earlier one put in. Each rule replaces all occurrences.
QByteArray Faults::rewritten(const QString &doc, QByteArray body) const
{
    for (qsizetype i = 0; i + 2 < rewrite.size(); i += 3) {
        // The single name is wrapped in a list so that "*" and leading slashes work here as they
        // do for the other faults.
        if (listed({ rewrite.at(i) }, doc))
            body.replace(rewrite.at(i + 1).toUtf8(), rewrite.at(i + 2).toUtf8());
    }
    return body;
}

// Leading slashes are removed from the listed items but not from doc, so callers pass doc without
// one: "/index.html" in the list matches "index.html". "*" matches any document.
bool Faults::listed(const QStringList &list, const QString &doc)
{
    for (const QString &item : list) {
        QString d = item;
        while (d.startsWith(QLatin1Char('/')))
            d.remove(0, 1);
        if (d == QLatin1String("*") || d == doc)
            return true;
    }
    return false;
}

// Ignores letter case and returns the first match. A missing tag gives empty text, the same as a
// tag whose value is empty.
QString LampConfig::tag(const QString &key) const
{
    for (const auto &t : tags) {
        if (t.first.compare(key, Qt::CaseInsensitive) == 0)
            return t.second;
    }
    return {};
}

// An existing tag keeps its place in the list and the spelling of its name; only a new name is
// appended.
void LampConfig::setTag(const QString &key, const QString &value)
{
    for (auto &t : tags) {
        if (t.first.compare(key, Qt::CaseInsensitive) == 0) {
            t.second = value;
            return;
        }
    }
    tags.append({ key, value });
}

// The starting point that a fleet entry is laid over. A family other than OV or WK takes the
// values of the last branch but keeps the name it was given, so an unknown one is still caught by
// validate().
LampConfig LampConfig::defaults(const QString &family)
{
    LampConfig c;
    c.family = family;
    if (family == QLatin1String("OV")) {
        c.firmware = QStringLiteral("2.1.0");
        c.factoryFirmware = QStringLiteral("2.0.0");
        // Wavelengths and intensities belong together by position; validate() refuses lists of
        // different length, so change both.
        c.wavelengths = { QStringLiteral("450nm"), QStringLiteral("660nm"), QStringLiteral("5700K") };
        c.intensities = { 500, 900, 300 };
        c.update = QStringLiteral("ota");
        c.hardware = QStringLiteral("2.0");
    } else if (family == QLatin1String("WK")) {
        c.firmware = QStringLiteral("1.8.3");
        c.factoryFirmware = QStringLiteral("1.8.0");
        c.wavelengths = { QStringLiteral("3000K"), QStringLiteral("5700K") };
        c.intensities = { 700, 700 };
        c.update = QStringLiteral("tcp");
        c.hardware = QStringLiteral("1.2");
    } else {
        c.firmware = QStringLiteral("3.4.12");
        c.factoryFirmware = QStringLiteral("3.0.2");
        c.wavelengths = { QStringLiteral("450nm"), QStringLiteral("660nm"), QStringLiteral("735nm"),
                          QStringLiteral("5700K") };
        c.intensities = { 600, 1000, 200, 400 };
        c.update = QStringLiteral("http");
    }
    c.uploadResult = { QStringLiteral("Runtime") };
    // 3 days, 4 hours, 12 minutes and 55 seconds: 259200 + 14400 + 720 + 55 = 274375.
    c.uptime = 3 * 86400 + 4 * 3600 + 12 * 60 + 55;
    c.latest = QStringLiteral("2024-05-17\t08:30:00");
    return c;
}

// Fills only what is still empty, so given values stay and a second call changes nothing. It has
// to run after the serial, the addresses and the MACs are set, because the other fields are
// derived from them.
void LampConfig::complete()
{
    const QString anyIp = ip.isEmpty() ? wifiIp : ip;
    const QString net = prefixOf(anyIp);
    if (gateway.isEmpty())
        gateway = net + QStringLiteral(".0.2");
    if (dns1.isEmpty())
        dns1 = net + QStringLiteral(".0.2");
    if (dns2.isEmpty())
        dns2 = QStringLiteral("0.0.0.0");
    if (multicast.isEmpty()) {
        // The two low bytes of the hash become the last two parts of the address: a hash ending in
        // hex 1a2b gives 239.77.26.43.
        const quint32 h = fnv1a(serial);
        multicast = QStringLiteral("239.77.%1.%2").arg((h >> 8) & 0xff).arg(h & 0xff);
    }
    // Scan results exist only for a lamp with a wireless MAC. An entry without a password value is
    // written to JSON without that key.
    if (!wifiMac.isEmpty() && networks.isEmpty()) {
        networks = { { QStringLiteral("Greenhouse"), -58, QStringLiteral("WPA2"), std::nullopt },
                     { QStringLiteral("Greenhouse-Guest"), -71, QStringLiteral("WPA2"), std::nullopt },
                     { QStringLiteral("Packhouse"), -83, QStringLiteral("WPA"), std::nullopt } };
    }
    // An empty state stands for "not described". Once a state is given, it and the network name
    // are left alone, so a lamp can also be described as not connected.
    if (!wifiMac.isEmpty() && wifiState.isEmpty()) {
        if (wifiSsid.isEmpty())
            wifiSsid = QStringLiteral("Greenhouse");
        wifiState = QStringLiteral("Connected");
    }
    // defaults() sets this field, so the fallback applies when the input emptied it.
    if (factoryFirmware.isEmpty())
        factoryFirmware = firmware;
}

// Returns the first problem found, or empty text if there is none. load() has it run twice for
// each lamp, inside fromJson() and again after complete(), so fields that complete() fills must be
// allowed to be empty.
QString LampConfig::validate() const
{
    if (family != QLatin1String("M7") && family != QLatin1String("OV") && family != QLatin1String("WK"))
        return QStringLiteral("family must be M7, OV or WK");
    if (serial.isEmpty())
        return QStringLiteral("serial is missing");
    if (mac.isEmpty() && wifiMac.isEmpty())
        return QStringLiteral("a lamp needs a wired or a wireless MAC");
    if (!mac.isEmpty() && !isMac(mac))
        return QStringLiteral("mac is not a MAC address: ") + mac;
    if (!wifiMac.isEmpty() && !isMac(wifiMac))
        return QStringLiteral("wifi_mac is not a MAC address: ") + wifiMac;
    // MAC and address form a pair: either one without the other is refused, for the wired side
    // here and for the wireless side below.
    if (!mac.isEmpty() && !isIpv4(ip))
        return QStringLiteral("a lamp with a wired MAC needs an ip");
    if (mac.isEmpty() && !ip.isEmpty())
        return QStringLiteral("ip given without a wired mac");
    if (!wifiMac.isEmpty() && !isIpv4(wifiIp))
        return QStringLiteral("a lamp with a wifi_mac needs a wifi_ip");
    if (wifiMac.isEmpty() && !wifiIp.isEmpty())
        return QStringLiteral("wifi_ip given without a wifi_mac");
    // Empty passes, because gateway, DNS and group address may not have been derived yet.
    for (const QString *a : { &netmask, &gateway, &dns1, &dns2, &multicast }) {
        if (!a->isEmpty() && !isIpv4(*a))
            return QStringLiteral("not an IPv4 address: ") + *a;
    }
    if (role != QLatin1String("independent") && role != QLatin1String("master") && role != QLatin1String("slave"))
        return QStringLiteral("role must be independent, master or slave");
    // isIpv4() is false for empty text, so this also catches a slave with no address at all.
    if (role == QLatin1String("slave") && !isIpv4(follows))
        return QStringLiteral("a slave needs the group address it follows (follows)");
    if (wavelengths.size() != intensities.size())
        return QStringLiteral("wavelengths and intensities must have one entry per channel");
    for (int v : intensities) {
        if (v < 0 || v > 1000)
            return QStringLiteral("intensities run from 0 to 1000");
    }
    if (update != QLatin1String("http") && update != QLatin1String("tcp") && update != QLatin1String("ota"))
        return QStringLiteral("update must be http, tcp or ota");
    if (dataPort < 1 || dataPort > 65535)
        return QStringLiteral("data_port out of range");
    return {};
}

// Writes the full configuration in the form fromJson() reads. Name and group appear twice, as
// fields of their own and among the tags; on the way back fromJson() finds them equal and leaves
// the tags as they are.
QJsonObject LampConfig::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("family"), family);
    o.insert(QStringLiteral("serial"), serial);
    o.insert(QStringLiteral("mac"), mac);
    o.insert(QStringLiteral("wifi_mac"), wifiMac);
    o.insert(QStringLiteral("ip"), ip);
    o.insert(QStringLiteral("wifi_ip"), wifiIp);
    o.insert(QStringLiteral("dhcp"), dhcp);
    o.insert(QStringLiteral("netmask"), netmask);
    o.insert(QStringLiteral("gateway"), gateway);
    // The order matters: fromJson() takes the first entry as dns1 and the second as dns2.
    o.insert(QStringLiteral("dns"), QJsonArray { dns1, dns2 });
    o.insert(QStringLiteral("firmware"), firmware);
    o.insert(QStringLiteral("factory_firmware"), factoryFirmware);
    o.insert(QStringLiteral("firmware_after_update"), firmwareAfterUpdate);
    o.insert(QStringLiteral("hardware"), hardware);
    o.insert(QStringLiteral("name"), tag(QStringLiteral("Name")));
    o.insert(QStringLiteral("group"), tag(QStringLiteral("Group")));
    QJsonArray t;
    for (const auto &p : tags)
        t.append(QJsonArray { p.first, p.second });
    o.insert(QStringLiteral("tags"), t);
    o.insert(QStringLiteral("role"), role);
    o.insert(QStringLiteral("multicast"), multicast);
    o.insert(QStringLiteral("follows"), follows);
    o.insert(QStringLiteral("wavelengths"), QJsonArray::fromStringList(wavelengths));
    o.insert(QStringLiteral("intensities"), intsToJson(intensities));
    QJsonArray s;
    for (const auto &e : schedule)
        s.append(QJsonObject { { QStringLiteral("time"), e.time },
                               { QStringLiteral("intensities"), intsToJson(e.intensities) } });
    o.insert(QStringLiteral("schedule"), s);
    o.insert(QStringLiteral("schedule_running"), scheduleRunning);
    o.insert(QStringLiteral("schedule_boolean"), scheduleBoolean);
    o.insert(QStringLiteral("wifi"),
             QJsonObject { { QStringLiteral("ssid"), wifiSsid }, { QStringLiteral("state"), wifiState } });
    QJsonArray n;
    for (const auto &w : networks) {
        QJsonObject wo { { QStringLiteral("ssid"), w.ssid },
                         { QStringLiteral("rssi"), w.rssi },
                         { QStringLiteral("security"), w.security } };
        // A missing key means that no password is recorded, which differs from an empty password;
        // fromJson() keeps the two apart in the same way.
        if (w.password)
            wo.insert(QStringLiteral("password"), *w.password);
        n.append(wo);
    }
    o.insert(QStringLiteral("networks"), n);
    o.insert(QStringLiteral("uptime"), uptime);
    o.insert(QStringLiteral("update"), update);
    o.insert(QStringLiteral("data_port"), dataPort);
    o.insert(QStringLiteral("upload_result"), QJsonArray::fromStringList(uploadResult));
    o.insert(QStringLiteral("status"), status);
    // Null stands for an unset type, so that it is not mistaken for an empty text when it is read
    // back.
    o.insert(QStringLiteral("device_type"), deviceType ? QJsonValue(*deviceType) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("clock_offset"), clockOffset);
    o.insert(QStringLiteral("tz_offset"), tzOffset);
    o.insert(QStringLiteral("ntp"), ntp);
    o.insert(QStringLiteral("ntp_pool"), ntpPool);
    o.insert(QStringLiteral("lock"),
             QJsonObject { { QStringLiteral("on"), locked },
                           { QStringLiteral("comment"), lockComment },
                           { QStringLiteral("passphrase"), lockPassphrase } });
    o.insert(QStringLiteral("temp_unit"), tempUnit);
    o.insert(QStringLiteral("init_light"), initLight);
    o.insert(QStringLiteral("status_led"), statusLed);
    o.insert(QStringLiteral("failsafe"), failsafe);
    QJsonArray sc;
    for (const auto &x : shortcuts)
        sc.append(QJsonObject { { QStringLiteral("name"), x.name },
                                { QStringLiteral("intensities"), intsToJson(x.intensities) } });
    o.insert(QStringLiteral("shortcuts"), sc);
    o.insert(QStringLiteral("latest"), latest);
    o.insert(QStringLiteral("temperature"), temperature);
    o.insert(QStringLiteral("faults"), faults.toJson());
    return o;
}

// Lays o over a copy of base and returns the result, or nullopt with the reason in *error. Absent
// keys keep the value from base, so it can build a lamp from family defaults as well as change a
// few fields of an existing one. It validates but does not call complete(); derived fields are
// left to the caller.
std::optional<LampConfig> LampConfig::fromJson(const QJsonObject &o, const LampConfig &base, QString *error)
{
    LampConfig c = base;
    // Messages name the lamp by the serial in the object, or by that of base if the object has
    // none.
    Reader r(o, QStringLiteral("lamp %1").arg(o.value(QStringLiteral("serial")).toString(base.serial)));
    // Comes before the reads, and the first problem wins, so a misspelt key is reported ahead of a
    // wrong type. A new field has to be added to this list, to the reads below and to toJson().
    r.known({ "family",
              "serial",
              "mac",
              "wifi_mac",
              "ip",
              "wifi_ip",
              "dhcp",
              "netmask",
              "gateway",
              "dns",
              "firmware",
              "factory_firmware",
              "firmware_after_update",
              "hardware",
              "name",
              "group",
              "tags",
              "role",
              "multicast",
              "follows",
              "wavelengths",
              "intensities",
              "schedule",
              "schedule_running",
              "schedule_boolean",
              "wifi",
              "networks",
              "uptime",
              "update",
              "data_port",
              "upload_result",
              "status",
              "device_type",
              "clock_offset",
              "tz_offset",
              "ntp",
              "ntp_pool",
              "lock",
              "temp_unit",
              "init_light",
              "status_led",
              "failsafe",
              "shortcuts",
              "latest",
              "temperature",
              "faults" });
    r.text("family", c.family);
    r.text("serial", c.serial);
    r.text("mac", c.mac);
    r.text("wifi_mac", c.wifiMac);
    r.text("ip", c.ip);
    r.text("wifi_ip", c.wifiIp);
    r.boolean("dhcp", c.dhcp);
    r.text("netmask", c.netmask);
    r.text("gateway", c.gateway);
    if (r.has("dns")) {
        QStringList dns;
        r.texts("dns", dns);
        c.dns1 = dns.value(0);
        c.dns2 = dns.value(1);
    }
    r.text("firmware", c.firmware);
    r.text("factory_firmware", c.factoryFirmware);
    r.text("firmware_after_update", c.firmwareAfterUpdate);
    r.text("hardware", c.hardware);
    // The given tags replace the whole list. A list of pairs keeps its order, while an object is
    // taken in the key order of QJsonObject.
    if (r.has("tags")) {
        const QJsonValue v = o.value(QStringLiteral("tags"));
        QList<QPair<QString, QString>> tags;
        if (v.isArray()) {
            for (const QJsonValue &item : v.toArray()) {
                const QJsonArray pair = item.toArray();
                // toArray() gives an empty array for an item that is none, so such items fail the
                // size test. The tags read so far are still assigned below, but the recorded error
                // keeps the configuration from being returned.
                if (pair.size() != 2 || !pair[0].isString() || !pair[1].isString()) {
                    r.fail("tags", "a list of [name, value] pairs");
                    break;
                }
                tags.append({ pair[0].toString(), pair[1].toString() });
            }
        } else if (v.isObject()) {
            const QJsonObject to = v.toObject();
            for (auto it = to.begin(); it != to.end(); ++it)
                tags.append({ it.key(), it.value().toString() });
        } else {
            r.fail("tags", "a list of [name, value] pairs");
        }
        c.tags = tags;
    }
    // "name" and "group" are short for the tags; an empty one removes the tag.
    for (const char *key : { "name", "group" }) {
        // Read after "tags", so the short form wins where both are given.
        if (!r.has(key))
            continue;
        QString value;
        r.text(key, value);
        // The first letter is enough to tell these two keys apart; a third key in the loop would
        // need a proper mapping.
        const QString tagName = key[0] == 'n' ? QStringLiteral("Name") : QStringLiteral("Group");
        // Covers an empty value for a tag that does not exist, as tag() gives empty text for it.
        // This way the output of toJson() reads back without a change to the tags.
        if (value == c.tag(tagName))
            continue;
        if (value.isEmpty())
            c.tags.removeIf(
                [&](const QPair<QString, QString> &t) { return t.first.compare(tagName, Qt::CaseInsensitive) == 0; });
        else
            c.setTag(tagName, value);
    }
    r.text("role", c.role);
    // "follower" is accepted as another word for "slave"; it is stored as "slave" because
    // validate() knows only that one.
    if (c.role == QLatin1String("follower"))
        c.role = QStringLiteral("slave");
    r.text("multicast", c.multicast);
    r.text("follows", c.follows);
    r.texts("wavelengths", c.wavelengths);
    r.ints("intensities", c.intensities);
    // The events replace the schedule as a whole and are not merged into it. An event without a
    // list of intensities fails, since readInts() refuses a missing value.
    if (r.has("schedule")) {
        QList<ScheduleEvent> events;
        for (const QJsonValue &item : o.value(QStringLiteral("schedule")).toArray()) {
            const QJsonObject e = item.toObject();
            ScheduleEvent ev;
            ev.time = e.value(QStringLiteral("time")).toString();
            if (!Reader::readInts(e.value(QStringLiteral("intensities")), ev.intensities))
                r.fail("schedule", "a list of {time, intensities}");
            events << ev;
        }
        c.schedule = events;
    }
    r.boolean("schedule_running", c.scheduleRunning);
    r.boolean("schedule_boolean", c.scheduleBoolean);
    if (r.has("wifi")) {
        const QJsonObject w = o.value(QStringLiteral("wifi")).toObject();
        // The members fall back to the current values one by one, so {"state": "Connected"} keeps
        // the network name. The lists around it are replaced as a whole instead.
        c.wifiSsid = w.value(QStringLiteral("ssid")).toString(c.wifiSsid);
        c.wifiState = w.value(QStringLiteral("state")).toString(c.wifiState);
    }
    if (r.has("networks")) {
        QList<WifiNetwork> nets;
        for (const QJsonValue &item : o.value(QStringLiteral("networks")).toArray()) {
            const QJsonObject w = item.toObject();
            WifiNetwork n;
            n.ssid = w.value(QStringLiteral("ssid")).toString();
            // The struct's own initial value serves as the default for a missing member.
            n.rssi = w.value(QStringLiteral("rssi")).toInt(n.rssi);
            n.security = w.value(QStringLiteral("security")).toString(n.security);
            if (w.contains(QStringLiteral("password")))
                n.password = w.value(QStringLiteral("password")).toString();
            // toString() gives empty text for a missing name, a name of another type and an entry
            // that is no object, so this one test covers all three.
            if (n.ssid.isEmpty())
                r.fail("networks", "a list of {ssid, rssi, security, password}");
            nets << n;
        }
        c.networks = nets;
    }
    r.number("uptime", c.uptime);
    r.text("update", c.update);
    r.number("data_port", c.dataPort);
    r.texts("upload_result", c.uploadResult);
    r.text("status", c.status);
    if (r.has("device_type")) {
        const QJsonValue v = o.value(QStringLiteral("device_type"));
        // Null clears the type, the counterpart of what toJson() writes for an unset one.
        if (v.isNull())
            c.deviceType.reset();
        else
            c.deviceType = v.toString();
    }
    r.number("clock_offset", c.clockOffset);
    r.number("tz_offset", c.tzOffset);
    r.boolean("ntp", c.ntp);
    r.text("ntp_pool", c.ntpPool);
    if (r.has("lock")) {
        const QJsonObject l = o.value(QStringLiteral("lock")).toObject();
        // As with "wifi", members that are left out keep their current values, so {"on": true}
        // does not touch the comment or the passphrase.
        c.locked = l.value(QStringLiteral("on")).toBool(c.locked);
        c.lockComment = l.value(QStringLiteral("comment")).toString(c.lockComment);
        c.lockPassphrase = l.value(QStringLiteral("passphrase")).toString(c.lockPassphrase);
    }
    r.text("temp_unit", c.tempUnit);
    r.text("init_light", c.initLight);
    r.text("status_led", c.statusLed);
    r.boolean("failsafe", c.failsafe);
    if (r.has("shortcuts")) {
        QList<Shortcut> list;
        for (const QJsonValue &item : o.value(QStringLiteral("shortcuts")).toArray()) {
            const QJsonObject s = item.toObject();
            Shortcut sc;
            sc.name = s.value(QStringLiteral("name")).toString();
            Reader::readInts(s.value(QStringLiteral("intensities")), sc.intensities);
            list << sc;
        }
        c.shortcuts = list;
    }
    r.text("latest", c.latest);
    r.number("temperature", c.temperature);
    if (r.has("faults")) {
        QString faultError;
        // Starts from the faults in base, so an entry adds to them unless it says "clear". The
        // message gets this lamp's prefix in front of the one from apply().
        if (!c.faults.apply(o.value(QStringLiteral("faults")).toObject(), &faultError))
            r.failText(faultError);
    }
    // Rules that span several fields, such as a slave needing an address to follow, can be judged
    // only after all fields are read. After a read error they are skipped, as they would judge
    // half-read values.
    if (r.error.isEmpty()) {
        const QString problem = c.validate();
        if (!problem.isEmpty())
            r.failText(problem);
    }
    if (!r.error.isEmpty()) {
        if (error)
            *error = r.error;
        return std::nullopt;
    }
    return c;
}

namespace Fleet {

namespace {
// Compares each lamp with those before it. Wired and wireless addresses go into one set, so a
// wifi_ip may not repeat an ip, not even the lamp's own. Empty addresses are skipped, as a lamp
// with one interface has one of them empty.
QString checkUnique(const QList<LampConfig> &lamps)
{
    QSet<QString> serials;
    QSet<QString> addresses;
    for (const LampConfig &c : lamps) {
        if (serials.contains(c.serial))
            return QStringLiteral("serial %1 is used twice").arg(c.serial);
        serials.insert(c.serial);
        for (const QString &a : { c.ip, c.wifiIp }) {
            if (a.isEmpty())
                continue;
            if (addresses.contains(a))
                return QStringLiteral("address %1 is used twice").arg(a);
            addresses.insert(a);
        }
    }
    return {};
}
} // namespace

// Accepts a bare list of lamps or an object with "lamps" and optional "defaults". It is all or
// nothing: the first problem ends the load with nullopt and the reason in *error.
std::optional<QList<LampConfig>> load(const QByteArray &json, QString *error)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (doc.isNull()) {
        if (error)
            *error = QStringLiteral("fleet file is not JSON: ") + pe.errorString();
        return std::nullopt;
    }
    QJsonArray entries;
    QJsonObject defaults;
    // This form has no place for shared defaults, so that object stays empty.
    if (doc.isArray()) {
        entries = doc.array();
    } else {
        const QJsonObject top = doc.object();
        for (auto it = top.begin(); it != top.end(); ++it) {
            // Refuses unknown fields at the top level by the same rule as Reader::known(),
            // underscore names included.
            if (it.key() != QLatin1String("lamps") && it.key() != QLatin1String("defaults")
                && !it.key().startsWith(QLatin1Char('_'))) {
                if (error)
                    *error = QStringLiteral("fleet file: unknown field \"%1\"").arg(it.key());
                return std::nullopt;
            }
        }
        entries = top.value(QStringLiteral("lamps")).toArray();
        defaults = top.value(QStringLiteral("defaults")).toObject();
    }
    QList<LampConfig> lamps;
    int index = 0;
    for (const QJsonValue &v : entries) {
        // The lamp's own keys replace the shared ones. Defaults of {"family": "WK", "dhcp": true}
        // with an entry of {"dhcp": false} give a WK lamp without DHCP. Only the top level is
        // merged: an own "wifi" object replaces the shared one entirely.
        QJsonObject o = defaults;
        const QJsonObject own = v.toObject();
        for (auto it = own.begin(); it != own.end(); ++it)
            o.insert(it.key(), it.value());
        // The family has to be known before the entry is read, because it selects the values
        // underneath. Without one the lamp is an M7.
        LampConfig base = LampConfig::defaults(o.value(QStringLiteral("family")).toString(QStringLiteral("M7")));
        // Fields derived from other fields are filled after the overlay.
        auto c = LampConfig::fromJson(o, base, error);
        if (!c) {
            // The position counts from 0, so the second entry is reported as lamp #1.
            if (error)
                *error = QStringLiteral("lamp #%1: ").arg(index) + *error;
            return std::nullopt;
        }
        c->complete();
        // Checks again because complete() has filled fields since the validation inside
        // fromJson().
        const QString problem = c->validate();
        if (!problem.isEmpty()) {
            if (error)
                *error = QStringLiteral("lamp #%1: ").arg(index) + problem;
            return std::nullopt;
        }
        lamps << *c;
        ++index;
    }
    // Also reached when the object has no "lamps" member, since toArray() then gives an empty
    // list.
    if (lamps.isEmpty()) {
        if (error)
            *error = QStringLiteral("fleet file holds no lamps");
        return std::nullopt;
    }
    const QString dup = checkUnique(lamps);
    if (!dup.isEmpty()) {
        if (error)
            *error = dup;
        return std::nullopt;
    }
    return lamps;
}

// A fixed demo fleet. net holds the first two parts of the addresses: "10.77" and ".1.11" make
// 10.77.1.11.
QList<LampConfig> defaultFleet(const QString &net)
{
    struct Spec {
        const char *family;
        const char *serial;
        const char *mac;
        const char *ip;
        const char *wifiMac;
        const char *wifiIp;
        const char *name;
        const char *group;
        const char *role;
        // For a master the address of its own group, for a slave the one it follows, and null for
        // independent lamps.
        const char *group_address;
        const char *update;
    };
    // Two groups with a master each, independents, an OV and a WK lamp, a
    // dual-homed and a wireless-only lamp, and one whose web server is dead.
    static const Spec specs[] = {
        { "M7", "QV7-10001", "64:1A:22:00:10:01", ".1.11", nullptr, nullptr, "North 1", "North", "master", "239.10.0.1",
          "http" },
        { "M7", "QV7-10002", "64:1A:22:00:10:02", ".1.12", nullptr, nullptr, "North 2", "North", "slave", "239.10.0.1",
          "tcp" },
        { "M7", "QV7-10003", "64:1A:22:00:10:03", ".1.13", "3C:71:BF:00:10:03", ".2.13", "North 3", "North", "slave",
          "239.10.0.1", "http" },
        { "M7", "QV7-20001", "64:1A:22:00:20:01", ".1.21", nullptr, nullptr, "South 1", "South", "master", "239.10.0.2",
          "tcp" },
        { "M7", "QV7-20002", "64:1A:22:00:20:02", ".1.22", nullptr, nullptr, "South 2", "South", "slave", "239.10.0.2",
          "http" },
        { "WK", "WK-20003", "64:1A:22:00:20:03", ".1.23", nullptr, nullptr, "South 3", "South", "slave", "239.10.0.2",
          "tcp" },
        { "M7", "QV7-30001", "64:1A:22:00:30:01", ".1.31", nullptr, nullptr, "Bench A", nullptr, "independent", nullptr,
          "http" },
        { "M7", "QV7-30002", "64:1A:22:00:30:02", ".1.32", nullptr, nullptr, "Bench B", nullptr, "independent", nullptr,
          "tcp" },
        { "M7", "QV7-30003", "64:1A:22:00:30:03", ".1.33", nullptr, nullptr, "Bench C", nullptr, "independent", nullptr,
          "http" },
        { "OV", "OVX-40001", "64:1A:22:00:40:01", ".1.41", "3C:71:BF:00:40:01", ".2.41", "Propagation", nullptr,
          "independent", nullptr, "ota" },
        { "M7", "QV7-50001", nullptr, nullptr, "3C:71:BF:00:50:01", ".2.51", "Mobile cart", nullptr, "independent",
          nullptr, "http" },
        { "M7", "QV7-60001", "64:1A:22:00:60:01", ".1.61", nullptr, nullptr, "Dead lamp", nullptr, "independent",
          nullptr, "http" },
    };
    QList<LampConfig> lamps;
    for (const Spec &s : specs) {
        LampConfig c = LampConfig::defaults(QLatin1String(s.family));
        c.serial = QLatin1String(s.serial);
        // A null MAC stands for a missing interface, so its address stays empty as well; the
        // mobile cart has only the wireless pair.
        if (s.mac) {
            c.mac = QLatin1String(s.mac);
            c.ip = net + QLatin1String(s.ip);
        }
        if (s.wifiMac) {
            c.wifiMac = QLatin1String(s.wifiMac);
            c.wifiIp = net + QLatin1String(s.wifiIp);
        }
        c.setTag(QStringLiteral("Name"), QLatin1String(s.name));
        if (s.group)
            c.setTag(QStringLiteral("Group"), QLatin1String(s.group));
        c.role = QLatin1String(s.role);
        if (c.role == QLatin1String("master"))
            c.multicast = QLatin1String(s.group_address);
        else if (c.role == QLatin1String("slave"))
            c.follows = QLatin1String(s.group_address);
        c.update = QLatin1String(s.update);
        lamps << c;
    }
    // A few individual touches, so that the demo shows more than one of everything.
    lamps[1].uploadResult = { QStringLiteral("Runtime"), QStringLiteral("Driver") };
    // The numbers are positions in specs, counted from 0: 1 is North 2, 6 to 8 are Bench A to C,
    // 10 is the mobile cart and 11 the dead lamp. A row inserted further up shifts them.
    lamps[6].dhcp = true;
    // Four values for each event, one for each of the four channels an M7 has by default.
    lamps[7].schedule = { { QStringLiteral("06:00:00"), { 0, 200, 0, 100 } },
                          { QStringLiteral("08:00:00"), { 600, 1000, 200, 400 } },
                          { QStringLiteral("20:00:00"), { 0, 0, 0, 0 } } };
    lamps[7].scheduleRunning = true;
    // Both lists are shortened together to keep one intensity for each channel.
    lamps[8].wavelengths = { QStringLiteral("450nm"), QStringLiteral("660nm") };
    lamps[8].intensities = { 300, 800 };
    lamps[8].firmware = QStringLiteral("3.3.9");
    lamps[10].dhcp = true;
    lamps[11].faults.httpSilent = true;
    // Done last, so that the derived fields follow the final values.
    for (LampConfig &c : lamps)
        c.complete();
    return lamps;
}

// Builds each lamp from its index alone, so the same arguments give the same fleet. The first
// largeGroup lamps form one group and the rest are split into groups of ten; some positions among
// the rest get another family or a wireless lamp, and these join no group.
QList<LampConfig> generate(int count, const QString &net, int largeGroup)
{
    QList<LampConfig> lamps;
    lamps.reserve(count);
    // A negative size becomes 0 and one above count becomes count, which then puts all lamps into
    // the large group.
    largeGroup = qBound(0, largeGroup, count);
    for (int i = 0; i < count; ++i) {
        // With largeGroup 25, lamps 0 to 24 are group 0, lamps 25 to 34 group 1 and 35 to 44 group
        // 2. With largeGroup 0 the first ten lamps are group 0.
        const bool inLarge = i < largeGroup;
        // Group 0 is the large group; the groups of ten follow it.
        const int group = inLarge ? 0 : (largeGroup > 0 ? 1 : 0) + (i - largeGroup) / 10;
        QString family = QStringLiteral("M7");
        // One lamp in fifty is an OV (7, 57, 107) and one a WK (33, 83, 133), unless the index
        // falls into the large group.
        if (!inLarge && i % 50 == 7)
            family = QStringLiteral("OV");
        else if (!inLarge && i % 50 == 33)
            family = QStringLiteral("WK");
        LampConfig c = LampConfig::defaults(family);
        c.serial = QStringLiteral("GEN-%1").arg(i, 5, 10, QLatin1Char('0'));
        // Uses 250 hosts for each value of the third part: index 249 gets .1.250 and index 250
        // gets .2.1. The last part thus stays between 1 and 250, clear of 0 and 255.
        const QString addr = QStringLiteral("%1.%2.%3").arg(net).arg(1 + i / 250).arg(i % 250 + 1);
        // The index as three hex bytes for the end of the MAC: 300 gives 00:01:2C.
        const QString hex = QStringLiteral("%1:%2:%3")
                                .arg((i >> 16) & 0xff, 2, 16, QLatin1Char('0'))
                                .arg((i >> 8) & 0xff, 2, 16, QLatin1Char('0'))
                                .arg(i & 0xff, 2, 16, QLatin1Char('0'))
                                .toUpper();
        // Index 99, 199 and so on get a wireless interface only. These numbers do not meet the OV
        // and WK positions, so such lamps are M7.
        if (!inLarge && i % 100 == 99) {
            c.wifiMac = QStringLiteral("3C:71:BF:") + hex;
            c.wifiIp = addr;
        } else {
            c.mac = QStringLiteral("64:1A:22:") + hex;
            c.ip = addr;
        }
        c.setTag(QStringLiteral("Name"), QStringLiteral("Lamp %1").arg(i + 1));
        const QString groupAddress = QStringLiteral("239.20.%1.%2").arg(group / 256).arg(group % 256);
        // Only wired M7 lamps take part in groups. The others keep the role from their defaults,
        // although their index still uses up a position in a group of ten.
        if (family == QLatin1String("M7") && c.wifiMac.isEmpty()) {
            // The groups of ten are named from Row 1 either way; a large group, if there is one,
            // is Row 0.
            c.setTag(QStringLiteral("Group"), QStringLiteral("Row %1").arg(largeGroup > 0 ? group : group + 1));
            // The master sits at the first position of a group: index 0 for the large group, and
            // 25, 35, 45 for the tens when largeGroup is 25.
            if (inLarge ? i == 0 : (i - largeGroup) % 10 == 0) {
                c.role = QStringLiteral("master");
                c.multicast = groupAddress;
            } else {
                c.role = QStringLiteral("slave");
                c.follows = groupAddress;
            }
        }
        // Odd M7 lamps take their update over TCP and even ones keep "http" from the defaults, so
        // both ways occur in a group. OV and WK lamps keep the way of their family.
        if (family == QLatin1String("M7") && i % 2 == 1)
            c.update = QStringLiteral("tcp");
        c.complete();
        lamps << c;
    }
    return lamps;
}

// Wraps the lamps in the object form that load() reads. Each lamp is written in full, so no
// "defaults" member is needed.
QByteArray toJson(const QList<LampConfig> &lamps)
{
    QJsonArray a;
    for (const LampConfig &c : lamps)
        a.append(c.toJson());
    return QJsonDocument(QJsonObject { { QStringLiteral("lamps"), a } }).toJson(QJsonDocument::Indented);
}

} // namespace Fleet
