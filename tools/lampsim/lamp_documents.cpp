/*
 * Builds the XML, JSON and HTML bytes a simulated lamp sends, and makes damaged or padded forms of
 * finished documents. A builder takes a const Lamp, reads the settings through state() and asks
 * the lamp for live values such as firmware, uptime and clock. Nothing is cached here, so calls
 * may come in any order. XML text is escaped in element() and the parts are then joined, in most
 * cases inside xmlDocument(), while JSON is left to Qt's writer. The damaging functions see only
 * bytes and know nothing of the lamp.
 */
#include "lamp_documents.h"

#include "lamp.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The ampersand goes first, because the later replacements insert ampersands of their own that
// would otherwise be escaped a second time. Single quotes stay as they are, so the result suits
// element text and double-quoted attributes.
QByteArray esc(const QString &text)
{
    QString s = text;
    s.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    s.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    s.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    s.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return s.toUtf8();
}

// Only the text is escaped. The name goes in raw and must be a valid XML name, and ready-made
// child elements must not be passed as text, since their tags would be escaped too.
QByteArray element(const char *name, const QString &text)
{
    return QByteArray("<") + name + '>' + esc(text) + "</" + name + ">\r\n";
}

QString roleText(const LampConfig &c)
{
    if (c.role == QLatin1String("slave"))
        return QStringLiteral("slave ") + c.follows;
    return c.role;
}

QString groupAddress(const LampConfig &c)
{
    if (c.role == QLatin1String("slave"))
        return c.follows;
    if (c.role == QLatin1String("master"))
        return c.multicast;
    return QStringLiteral("0.0.0.0");
}

QString scheduleText(const LampConfig &c)
{
    return c.scheduleRunning ? QStringLiteral("Running") : QStringLiteral("Stopped");
}

// The values 10, 0 and 55 with a colon give "10:0:55". An empty list gives an empty string.
QString joinInts(const QList<int> &values, QChar sep)
{
    QStringList parts;
    for (int v : values)
        parts << QString::number(v);
    return parts.join(sep);
}

// "450nm" -> "450", "5700K" -> "5700": the unit-less form of status.xml.
QString bareWavelength(const QString &w)
{
    // Trimming comes first, so that blanks at the end do not hide the unit.
    QString s = w.trimmed();
    // At most one unit is removed, in upper or lower case. A name without either ending, such as
    // "UV", passes unchanged.
    if (s.endsWith(QLatin1String("nm"), Qt::CaseInsensitive))
        s.chop(2);
    else if (s.endsWith(QLatin1Char('K'), Qt::CaseInsensitive))
        s.chop(1);
    return s;
}

// Days are not padded, the other parts have two digits. 93784 seconds are one day (86400) and 7384
// seconds more, which gives "1d 02:03:04".
QString uptimeText(qint64 seconds)
{
    return QStringLiteral("%1d %2:%3:%4")
        .arg(seconds / 86400)
        .arg((seconds / 3600) % 24, 2, 10, QLatin1Char('0'))
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The sign is taken off before dividing, or each part would carry its own minus. -12600 gives
// "-03:30:00" and zero gives "+00:00:00".
QString offsetText(int seconds)
{
    const QChar sign = seconds < 0 ? QLatin1Char('-') : QLatin1Char('+');
    const int s = std::abs(seconds);
    return QStringLiteral("%1%2:%3:%4")
        .arg(sign)
        .arg(s / 3600, 2, 10, QLatin1Char('0'))
        .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// The content is inserted as it stands, so it must already be escaped XML, as element() returns
// it.
QByteArray xmlDocument(const char *root, const QByteArray &content)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<") + root + ">\r\n" + content + "</" + root
        + ">\r\n";
}

QJsonArray intsJson(const QList<int> &values)
{
    QJsonArray a;
    for (int v : values)
        a.append(v);
    return a;
}

// Tags are numbered from 1 in list order: Name=A and Room=B give "1|^|Name|^|A|~|2|^|Room|^|B".
// Key and value go in with one arg() call, so a percent sign and digit inside a key is not taken
// for a place marker.
QString tagsText(const LampConfig &c)
{
    QStringList parts;
    int n = 1;
    for (const auto &t : c.tags)
        parts << QStringLiteral("%1|^|%2|^|%3").arg(n++).arg(t.first, t.second);
    return parts.join(QLatin1String("|~|"));
}

} // namespace

// The MAC and IP address depend on the interface the reply leaves through, while netmask, gateway
// and DNS are the same for both. `via` is in host byte order: 0x0A4D0005 is written as 10.77.0.5.
// Unlike the other XML documents, this one has no XML declaration.
QByteArray LampDocuments::discovery(const Lamp &lamp, quint32 via)
{
    const LampConfig &c = lamp.state();
    const bool wifi = lamp.isWifiAddress(via);
    QByteArray xml = "<QuorvDevice>\r\n";
    // A configured device type wins, even an empty one, which drops the element. Without one, M7
    // lamps leave the element out and other families send their family name.
    const QString type = c.deviceType ? *c.deviceType : (c.family == QLatin1String("M7") ? QString() : c.family);
    if (!type.isEmpty())
        xml += element("DeviceType", type);
    xml += element("MACAddress", wifi ? c.wifiMac : c.mac);
    xml += element("DHCP", c.dhcp ? QStringLiteral("true") : QStringLiteral("false"));
    xml += element("IPAddress", QHostAddress(via).toString());
    xml += element("NetMask", c.netmask);
    xml += element("Gateway", c.gateway);
    xml += element("DNS1", c.dns1);
    xml += element("DNS2", c.dns2);
    xml += element("SerialNr", c.serial);
    xml += element("FwVersion", lamp.runningFirmware());
    xml += "</QuorvDevice>\r\n";
    return xml;
}

QByteArray LampDocuments::diagXml(const Lamp &lamp)
{
    const LampConfig &c = lamp.state();
    QStringList channels;
    // Channels are numbered from 1 although the list starts at 0, for example "1:450nm,2:5700K".
    for (int i = 0; i < c.wavelengths.size(); ++i)
        channels << QStringLiteral("%1:%2").arg(i + 1).arg(c.wavelengths[i]);
    QByteArray x;
    x += element("cpuFW", lamp.runningFirmware());
    // Fixed text, so a driver image the lamp has received does not change it.
    x += element("driverFW", QStringLiteral("1.4.2"));
    x += element("onSchedule", scheduleText(c));
    x += element("systemStatus", c.status);
    x += element("multicastIP", c.multicast);
    // The fault replaces the wired MAC in this document only. Discovery and the JSON document keep
    // sending c.mac, so the documents then disagree.
    x += element("ethernetMAC", c.faults.diagEthernetMac.isEmpty() ? c.mac : c.faults.diagEthernetMac);
    x += element("ethernetIP", c.ip);
    x += element("wlanMAC", c.wifiMac);
    x += element("wlanIP", c.wifiIp);
    x += element("masterOrSlave", roleText(c));
    x += element("wavelengths", channels.join(QLatin1Char(',')));
    x += element("tags", tagsText(c));
    x += element("networkType", c.dhcp ? QStringLiteral("dynamic") : QStringLiteral("static"));
    x += element("staticInfo", QStringLiteral("S:%1,H:%2,M:%3").arg(c.serial, c.hardware, c.family));
    x += element("uptime", QString::number(lamp.uptimeSeconds()));
    x += element("time", lamp.clock().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    x += element("timeOffset", offsetText(c.tzOffset));
    x += element("ntp", c.ntp ? QStringLiteral("on") : QStringLiteral("off"));
    x += element("ntpPool", c.ntpPool);
    x += element("lock", c.locked ? QStringLiteral("1") : QStringLiteral("0"));
    x += element("lockComment", c.lockComment);
    x += element("tempUnit", c.tempUnit);
    x += element("initLight", c.initLight);
    x += element("statusLed", c.statusLed);
    x += element("failsafe", c.failsafe ? QStringLiteral("on") : QStringLiteral("off"));
    QStringList shortcuts;
    // Two shortcuts read "Day=80:40,Night=0:5": colons between channels, commas between shortcuts.
    for (const Shortcut &s : c.shortcuts)
        shortcuts << s.name + QLatin1Char('=') + joinInts(s.intensities, QLatin1Char(':'));
    x += element("shortcuts", shortcuts.join(QLatin1Char(',')));
    x += "<schedule>\r\n";
    // The event tags are written by hand because element() would escape the children inside them.
    // With no events, an empty schedule element is still sent.
    for (const ScheduleEvent &e : c.schedule)
        x += "<event>" + element("time", e.time) + element("int", joinInts(e.intensities, QLatin1Char(':')))
            + "</event>\r\n";
    x += "</schedule>\r\n";
    return xmlDocument("diagnostic", x);
}

QByteArray LampDocuments::statusXml(const Lamp &lamp)
{
    const LampConfig &c = lamp.state();
    QString light;
    // The wavelengths decide the number of entries, and value(i) gives 0 for a channel that has no
    // intensity. Each entry ends in a comma, the last one too: "450:80,5700:40,".
    for (int i = 0; i < c.wavelengths.size(); ++i)
        light += QStringLiteral("%1:%2,").arg(bareWavelength(c.wavelengths[i])).arg(c.intensities.value(i));
    QString wifi;
    // Without a Wi-Fi MAC the text stays empty, and so does element r.
    if (!c.wifiMac.isEmpty()) {
        // Stays 0 when the chosen SSID is not among the listed networks. If it is listed twice,
        // the later entry counts.
        int rssi = 0;
        for (const WifiNetwork &n : c.networks) {
            if (n.ssid == c.wifiSsid)
                rssi = n.rssi;
        }
        wifi = QStringLiteral("%1:%2;%3").arg(c.wifiSsid).arg(rssi).arg(c.wifiState);
    }
    QByteArray x;
    x += element("a", lamp.clock().toString(QStringLiteral("hh:mm:ss")));
    x += element("b", scheduleText(c));
    x += element("c", c.status);
    x += element("d", uptimeText(lamp.uptimeSeconds()));
    x += element("e", c.latest);
    x += element("f", QString::number(c.temperature, 'f', 1));
    x += element("j", light);
    x += element("m", roleText(c));
    x += element("r", wifi);
    return xmlDocument("r", x);
}

// Lists the configured networks in their order, joined or not. With none, the root element is
// empty.
QByteArray LampDocuments::ssidXml(const Lamp &lamp)
{
    QByteArray x;
    for (const WifiNetwork &n : lamp.state().networks) {
        x += "<network>\r\n" + element("ssid", n.ssid) + element("rssi", QString::number(n.rssi))
            + element("security", n.security) + "</network>\r\n";
    }
    return xmlDocument("networks", x);
}

QByteArray LampDocuments::sidJson(const Lamp &lamp)
{
    const LampConfig &c = lamp.state();
    QJsonArray light;
    for (int i = 0; i < c.wavelengths.size(); ++i)
        light.append(QJsonObject { { QStringLiteral("wavelength"), c.wavelengths[i] },
                                   { QStringLiteral("intensity"), c.intensities.value(i) } });
    QJsonObject tags;
    // insert() replaces an earlier value of the same name, so of two equal tag names the last one
    // wins here, while diagXml() lists both.
    for (const auto &t : c.tags)
        tags.insert(t.first, t.second);
    QJsonArray schedule;
    for (const ScheduleEvent &e : c.schedule)
        schedule.append(QJsonObject { { QStringLiteral("time"), e.time },
                                      { QStringLiteral("intensities"), intsJson(e.intensities) } });
    // schedule_running is a boolean or the words Running and Stopped, depending on the lamp's
    // settings. Both branches are wrapped in QJsonValue because bool and QString have no common
    // type. QJsonObject sorts its keys, so the order written here is not the order sent.
    QJsonObject o {
        { QStringLiteral("firmware"), lamp.runningFirmware() },
        { QStringLiteral("schedule_running"),
          c.scheduleBoolean ? QJsonValue(c.scheduleRunning) : QJsonValue(scheduleText(c)) },
        { QStringLiteral("status_list"), QJsonArray { c.status } },
        { QStringLiteral("up_time"), lamp.uptimeSeconds() },
        { QStringLiteral("lamp_mode"), c.role },
        { QStringLiteral("group_address"), groupAddress(c) },
        { QStringLiteral("light_setting"), light },
        { QStringLiteral("tags"), tags },
        { QStringLiteral("product_info"),
          QJsonObject { { QStringLiteral("a"), c.serial },
                        { QStringLiteral("b"), c.family },
                        { QStringLiteral("c"), c.hardware } } },
        { QStringLiteral("latest_setting"), QJsonObject { { QStringLiteral("time"), c.latest } } },
        { QStringLiteral("my_master_id"), c.multicast },
        { QStringLiteral("schedule"), schedule },
        { QStringLiteral("network"),
          QJsonObject { { QStringLiteral("dhcp"), c.dhcp },
                        { QStringLiteral("ip"), c.ip },
                        { QStringLiteral("netmask"), c.netmask },
                        { QStringLiteral("gateway"), c.gateway },
                        { QStringLiteral("mac"), c.mac },
                        { QStringLiteral("wifi_mac"), c.wifiMac },
                        { QStringLiteral("wifi_ip"), c.wifiIp } } },
        { QStringLiteral("time"),
          QJsonObject { { QStringLiteral("now"), lamp.clock().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) },
                        { QStringLiteral("offset"), offsetText(c.tzOffset) },
                        { QStringLiteral("ntp"), c.ntp },
                        { QStringLiteral("ntp_pool"), c.ntpPool } } },
        { QStringLiteral("failsafe"), c.failsafe },
        { QStringLiteral("temperature"), c.temperature },
    };
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray LampDocuments::wifiListJson(const Lamp &lamp)
{
    const LampConfig &c = lamp.state();
    QJsonArray list;
    for (const WifiNetwork &n : c.networks) {
        // "connected" needs both the matching SSID and the state Connected, so a network the lamp
        // is still joining is listed as false.
        list.append(QJsonObject {
            { QStringLiteral("ssid"), n.ssid },
            { QStringLiteral("signal_strength"), n.rssi },
            { QStringLiteral("security"), n.security },
            { QStringLiteral("connected"), n.ssid == c.wifiSsid && c.wifiState == QLatin1String("Connected") } });
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

QByteArray LampDocuments::otaStatusJson(const Lamp &lamp)
{
    QJsonObject o { { QStringLiteral("ota_status"), lamp.otaStatus() },
                    { QStringLiteral("ota_progress"), lamp.otaProgress() } };
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The lamp's texts pass through esc(), so markup in a lamp name shows as plain text in both the
// title and the heading.
QByteArray LampDocuments::indexHtml(const Lamp &lamp)
{
    const LampConfig &c = lamp.state();
    return "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>" + esc(c.tag(QStringLiteral("Name")))
        + "</title></head><body><h1>" + esc(c.tag(QStringLiteral("Name"))) + "</h1><p>" + esc(c.family) + " "
        + esc(c.serial) + ", firmware " + esc(lamp.runningFirmware()) + ", " + esc(roleText(c))
        + "</p></body></html>\r\n";
}

// The first character that is not blank decides how to do the damage: "<" means XML or HTML,
// anything else is treated as JSON.
QByteArray LampDocuments::malformed(const QByteArray &document)
{
    QByteArray d = document;
    if (d.trimmed().startsWith('<')) {
        // A closing tag that matches nothing.
        const int last = d.lastIndexOf("</");
        // Skips the two characters just found, so the last closing name "diagnostic" becomes
        // "broken-diagnostic". A document without a closing tag is returned unchanged.
        if (last >= 0)
            d.insert(last + 2, "broken-");
        return d;
    }
    // JSON without its first name separator.
    const int colon = d.indexOf(':');
    // {"a":1} becomes {"a"1}. A document without a colon, such as the empty list [], gets a
    // trailing comma instead.
    if (colon >= 0)
        d.remove(colon, 1);
    else
        d.append(",");
    return d;
}

// The half is rounded down: 101 bytes leave 50, and a single byte leaves nothing.
QByteArray LampDocuments::truncated(const QByteArray &document)
{
    return document.left(document.size() / 2);
}

QByteArray LampDocuments::oversized(const QByteArray &document)
{
    // Whitespace keeps it well-formed, so only its size is wrong.
    QByteArray d = document;
    // A document already this large is returned unchanged, which also keeps the padding count from
    // going negative. A document of 2000 bytes gets 1112112 spaces to reach 1114112.
    if (d.size() < OVERSIZED_BYTES)
        d.append(QByteArray(OVERSIZED_BYTES - d.size(), ' '));
    return d;
}
