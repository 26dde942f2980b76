#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

// Misbehaviour a lamp shows on demand; set in the fleet file or at run time
// through the control socket.
struct Faults {
    bool silent = false; // off the network: no replies at all
    bool httpSilent = false; // web server accepts connections and never answers
    int slowMs = 0; // every reply (datagram, HTTP, TCP) is delayed this long
    QStringList malformed; // documents served as broken XML/JSON ("*" for all)
    QStringList truncated; // documents served cut in half
    QStringList oversized; // documents padded past 1 MiB
    QStringList notFound; // paths answered with 404
    int discoveryLengthDelta = 0; // added to the discovery reply's length field
    qint64 uploadCloseAfter = -1; // an upload is cut off after this many image bytes
    QString uploadError; // an upload is answered with this error instead of OK
    int badGreeting = 0; // this many update-service connections get a wrong greeting
    bool otaFail = false; // an OTA pull ends in OTA_STATUS_FAILED
    bool driverFail = false; // the light-driver update never reports done
    qint64 replyCutAt = -1; // an HTTP reply stops after this many bytes (head included)
    QString cutHow = QStringLiteral("close"); // how a reply, upload or OTA pull cut ends: "close", "stall" or "reset"
    int dripMs = 0; // HTTP replies leave in 8-byte pieces, one every this many ms; the OTA pull reads 1 KiB pieces
    qint64 otaCutAt = -1; // the OTA pull's link ends after this many received bytes (all files, heads included)
    // After this many image bytes of an update (HTTP upload, data port, OV
    // pull) the lamp is gone: it reads no more and goes silent, without a word.
    qint64 vanishAfter = -1;
    QStringList rewrite; // triples (document or "discovery", text, replacement) applied to what is served

    // `body` with every rewrite of `doc` applied, in order.
    QByteArray rewritten(const QString &doc, QByteArray body) const;
    QString diagEthernetMac; // diag.xml reports this ethernetMAC instead of the lamp's own
    int dataTrickleMs = 0; // the data port's answer to an image never ends: one byte every this many ms
    int shellTrickleMs = 0; // the shell's reply to "sendfwtodrivers" never ends: one byte every this many ms
    bool keepFirmware = false; // an accepted update is never applied: the lamp restarts on its old version
    bool awayAfterUpdate = false; // the restart into a new image does not end while this is set

    QJsonObject toJson() const;
    // Partial update: only the keys present change. "clear": true resets first.
    bool apply(const QJsonObject &o, QString *error);
    // Whether a document or path (without leading "/") is listed.
    static bool listed(const QStringList &list, const QString &doc);
};

struct ScheduleEvent {
    QString time;
    QList<int> intensities;
};

struct WifiNetwork {
    QString ssid;
    int rssi = -70;
    QString security = QStringLiteral("WPA2");
    std::optional<QString> password; // when set, a join with another password fails
};

struct Shortcut {
    QString name;
    QList<int> intensities;
};

// Everything a lamp is and remembers. A fleet file entry is this structure in
// JSON; the control socket's "state" shows it and "set" overlays it.
struct LampConfig {
    QString family = QStringLiteral("M7"); // M7, OV or WK
    QString serial;
    QString mac; // wired MAC (lamps' wired MACs start with 64:1A:22); empty: wireless only
    QString wifiMac; // empty: no Wi-Fi
    QString ip; // wired address
    QString wifiIp; // wireless address
    bool dhcp = false;
    QString netmask = QStringLiteral("255.255.0.0");
    QString gateway;
    QString dns1;
    QString dns2;
    QString firmware;
    QString factoryFirmware; // runs after a "safe" reboot
    QString firmwareAfterUpdate; // version after an update whose image names none
    QString hardware = QStringLiteral("3.1");
    QList<QPair<QString, QString>> tags; // in order; "Name" and "Group" among them
    QString role = QStringLiteral("independent"); // independent, master or slave
    QString multicast; // the lamp's own group address, used when it is master
    QString follows; // group address followed as slave
    QStringList wavelengths; // "450nm", "5700K"
    QList<int> intensities; // 0..1000 per channel
    QList<ScheduleEvent> schedule;
    bool scheduleRunning = false;
    // sid.json gives schedule_running as a JSON boolean, not "Running"/"Stopped".
    bool scheduleBoolean = false;
    QString wifiSsid;
    QString wifiState; // "Connected", "Disconnected", ...
    QList<WifiNetwork> networks; // what the lamp's Wi-Fi sees
    qint64 uptime = 0; // seconds at start
    QString update; // firmware route: "http" (upload.cgi), "tcp" (update service) or "ota" (OV pull)
    int dataPort = 50631;
    QStringList uploadResult; // OK entries an accepted image reports ("Runtime", "Driver")
    QString status = QStringLiteral("OK");
    std::optional<QString> deviceType; // DeviceType element of the discovery reply; unset: family default
    qint64 clockOffset = 0; // lamp clock minus real time, seconds
    int tzOffset = 0; // seconds
    bool ntp = true;
    QString ntpPool = QStringLiteral("default");
    bool locked = false;
    QString lockComment;
    QString lockPassphrase;
    QString tempUnit = QStringLiteral("c");
    QString initLight = QStringLiteral("on");
    QString statusLed = QStringLiteral("normal");
    bool failsafe = false;
    QList<Shortcut> shortcuts;
    QString latest; // time of the latest setting, "YYYY-MM-DD\thh:mm:ss"
    double temperature = 31.5;
    Faults faults;

    QJsonObject toJson() const;
    // Overlays the keys of `o` onto `base` and checks the result.
    static std::optional<LampConfig> fromJson(const QJsonObject &o, const LampConfig &base, QString *error);
    // A lamp of the family with every default filled in (serial and addresses empty).
    static LampConfig defaults(const QString &family);
    // Fills what depends on the lamp's own values (gateway, multicast, ...).
    void complete();
    QString validate() const;

    QString tag(const QString &key) const; // first tag of that name, any case
    void setTag(const QString &key, const QString &value); // replaces the first of that name, else appends
};

namespace Fleet {
// Reads a fleet file: {"defaults": {...}, "lamps": [{...}, ...]} or a bare array.
std::optional<QList<LampConfig>> load(const QByteArray &json, QString *error);
// The built-in demo greenhouse in the /16 network `net` ("10.77").
QList<LampConfig> defaultFleet(const QString &net);
// `count` lamps for scale tests: groups of ten (a master and nine followers),
// with OV, WK and wireless-only lamps sprinkled in.
// `largeGroup` > 0: the first that many lamps are one group of M7 lamps on
// their wired address ("Row 0", a master and its followers) before the groups of ten.
QList<LampConfig> generate(int count, const QString &net, int largeGroup = 0);
QByteArray toJson(const QList<LampConfig> &lamps);
} // namespace Fleet
