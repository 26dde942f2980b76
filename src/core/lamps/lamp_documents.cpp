#include "core/lamps/lamp_documents.h"

#include "core/discovery/abc321_protocol.h"
#include "core/lamps/m7_utils.h"
#include "core/logging.h"
#include "core/record_fields.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <stdexcept>

namespace {

using namespace Qt::StringLiterals;

[[noreturn]] void fail(const QString &message)
{
    throw std::invalid_argument(message.toStdString());
}

bool isRecord(const QVariant &value)
{
    return value.metaType() == QMetaType::fromType<Record>();
}

// The text of an element whose rule works on the text.
QString textOf(const QVariant &value, const QString &element)
{
    if (value.metaType() != QMetaType::fromType<QString>())
        fail(u"Element %1 has no text"_s.arg(element));
    return value.toString();
}

// The part of `item` between its first ":" and the next one (or the end).
QString secondField(const QString &item, const QString &element)
{
    const qsizetype first = item.indexOf(u':');
    if (first < 0)
        fail(u"Item '%1' of %2 has no ':'"_s.arg(item, element));
    const qsizetype next = item.indexOf(u':', first + 1);
    return next < 0 ? item.mid(first + 1) : item.mid(first + 1, next - first - 1);
}

// "independent", or a role followed by the group address the lamp follows.
void applyGroupRole(Record &record, const QString &text)
{
    if (text.toLower() == u"independent"_s) {
        record.set(Field::mode, text);
        record.set(Field::group_id, qint64(-1));
        return;
    }
    const qsizetype blank = text.indexOf(u' ');
    const QString mode = blank < 0 ? text : text.left(blank);
    const QString masterIp = blank < 0 ? QString() : text.mid(blank + 1);
    record.set(Field::mode, mode);
    // An absent master address clears the stored one on merge.
    record.set(Field::master_ip, masterIp.isEmpty() ? QVariant() : QVariant(masterIp));
    if (!masterIp.isEmpty())
        record.set(Field::group_id, group_ip_to_id(masterIp));
}

QStringList wavelengthList(const QVariant &value)
{
    QStringList result;
    if (!value.isValid())
        return result;
    const QString text = textOf(value, u"wavelengths"_s);
    for (const QString &item : text.split(u',')) {
        const bool nanometres = item.contains(u"nm"_s);
        if (!nanometres && !item.contains(u'K'))
            continue;
        const QString part = secondField(item, u"wavelengths"_s);
        result << part.left(part.size() - (nanometres ? 2 : 1));
    }
    return result;
}

// Tags are "number|^|name|^|value" joined with "|~|".
void applyTags(Record &record, const QString &text)
{
    QString name;
    QString group;
    for (const QString &tag : text.split(u"|~|"_s)) {
        const QStringList parts = tag.split(u"|^|"_s);
        if (parts.size() != 3)
            continue;
        const QString key = parts.at(1).toLower();
        if (key == u"name"_s)
            name = parts.at(2);
        else if (key == u"group"_s)
            group = parts.at(2);
        if (!name.isEmpty() && !group.isEmpty())
            break;
    }
    record.set(Field::name, name);
    record.set(Field::group_name, group.isEmpty() ? QVariant() : QVariant(group));
}

QStringList intensityList(const QString &text)
{
    QStringList pieces = text.split(u',');
    // The lamp ends the list with a separator; whatever follows it is not a channel.
    pieces.removeLast();
    QStringList result;
    for (const QString &piece : pieces)
        result << secondField(piece, u"j"_s);
    return result;
}

// "<network name>:<signal>;<state>"; the name may hold ":" and ";" itself.
void applyWifiState(Record &record, const QVariant &value)
{
    if (value.metaType() != QMetaType::fromType<QString>())
        return;
    const QString text = value.toString();
    const qsizetype semicolon = text.lastIndexOf(u';');
    if (text.isEmpty() || semicolon < 0)
        return;
    const QString network = text.left(semicolon);
    const qsizetype colon = network.lastIndexOf(u':');
    if (colon < 0)
        return;
    record.set(Field::wifi_status, text.mid(semicolon + 1));
    record.set(Field::wifi_ssid, network.left(colon));
    record.set(Field::wifi_db, network.mid(colon + 1));
}

Record parseDiag(const Record &diag)
{
    Record record;
    static const std::pair<const char *, const QString *> unchanged[] = {
        { "cpuFW", &Field::fw_ver },         { "onSchedule", &Field::on_schedule },
        { "systemStatus", &Field::status },  { "multicastIP", &Field::multicastIP },
        { "ethernetMAC", &Field::mac_enet }, { "ethernetIP", &Field::ip_enet },
        { "wlanMAC", &Field::mac_wifi },     { "wlanIP", &Field::ip_wifi },
    };
    for (const auto &[element, key] : unchanged) {
        if (!diag.contains(QString::fromLatin1(element)))
            continue;
        const QVariant value = diag.value(QString::fromLatin1(element));
        // A group MAC (all-ones, multicast) or all-zero names no lamp: a
        // network datagram sent to it would reach every lamp that hears it.
        const bool mac = key == &Field::mac_enet || key == &Field::mac_wifi;
        if (mac && !isEmptyValue(value) && !Abc321Protocol::is_lamp_mac(value.toString()))
            continue;
        record.set(*key, value);
    }
    if (diag.contains(u"masterOrSlave"_s))
        applyGroupRole(record, textOf(diag.value(u"masterOrSlave"_s), u"masterOrSlave"_s));
    if (diag.contains(u"wavelengths"_s))
        record.set(Field::wavelengths, wavelengthList(diag.value(u"wavelengths"_s)));
    if (diag.contains(u"tags"_s)) {
        // A lamp that has no tags yet sends an empty element: no name, no group.
        const QVariant tags = diag.value(u"tags"_s);
        applyTags(record, tags.isValid() ? textOf(tags, u"tags"_s) : QString());
    }
    if (diag.contains(u"networkType"_s))
        record.set(Field::use_dhcp, diag.value(u"networkType"_s) == QVariant(u"dynamic"_s));
    if (diag.contains(u"staticInfo"_s)) {
        const QString info = textOf(diag.value(u"staticInfo"_s), u"staticInfo"_s);
        record.set(Field::serial_nr, info.section(u',', 0, 0).mid(2));
    }
    return record;
}

Record parseStatus(const Record &status)
{
    Record record;
    static const std::pair<const char *, const QString *> unchanged[] = {
        { "b", &Field::on_schedule }, { "c", &Field::status }, { "d", &Field::uptime }, { "e", &Field::latest }
    };
    for (const auto &[element, key] : unchanged) {
        if (status.contains(QString::fromLatin1(element)))
            record.set(*key, status.value(QString::fromLatin1(element)));
    }
    if (status.contains(u"j"_s))
        record.set(Field::intensities, intensityList(textOf(status.value(u"j"_s), u"j"_s)));
    if (status.contains(u"m"_s))
        applyGroupRole(record, textOf(status.value(u"m"_s), u"m"_s));
    if (status.contains(u"r"_s))
        applyWifiState(record, status.value(u"r"_s));
    return record;
}

Record parseSsids(const Record &networks)
{
    Record record;
    if (!networks.contains(u"network"_s))
        return record;
    const QVariant entries = networks.value(u"network"_s);
    // A single network comes as one mapping rather than a list of them.
    const QVariantList list =
        entries.metaType() == QMetaType::fromType<QVariantList>() ? entries.toList() : QVariantList { entries };
    record.set(Field::wifi_aps, list);
    return record;
}

QJsonValue required(const QJsonObject &object, const QString &key)
{
    if (!object.contains(key))
        fail(u"sid.json has no '%1'"_s.arg(key));
    return object.value(key);
}

QJsonObject requiredObject(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = required(object, key);
    if (!value.isObject())
        fail(u"'%1' of sid.json is not an object"_s.arg(key));
    return value.toObject();
}

QString requiredText(const QJsonValue &value, const QString &what)
{
    if (!value.isString())
        fail(u"%1 is not a text"_s.arg(what));
    return value.toString();
}

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

QString jsonText(const QJsonValue &value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return value.toVariant().toString();
}

bool isNameTag(const QString &key)
{
    return key == u"name"_s || key == u"Name"_s;
}

bool isGroupTag(const QString &key)
{
    return key.size() == 5 && key.compare(u"group"_s, Qt::CaseInsensitive) == 0;
}

// The tags that name the lamp and its group, in the order the lamp wrote them
// where it is known (keys the order does not mention follow in the object's
// own order), each with its value. Only those few keys are looked up, so a
// document of many tags maps in linear time.
std::vector<std::pair<QString, QJsonValue>> namingTags(const QJsonObject &tags, const QStringList &tagOrder)
{
    std::vector<std::pair<QString, QJsonValue>> result;
    QSet<QString> listed;
    for (const QString &key : tagOrder) {
        if (!isNameTag(key) && !isGroupTag(key))
            continue;
        const auto found = tags.constFind(key);
        if (found == tags.constEnd())
            continue;
        result.emplace_back(key, found.value());
        listed.insert(key);
    }
    for (auto it = tags.constBegin(); it != tags.constEnd(); ++it) {
        const QString key = it.key();
        if ((isNameTag(key) || isGroupTag(key)) && !listed.contains(key))
            result.emplace_back(key, it.value());
    }
    return result;
}

// Console lines gathered and written at once, also when an error unwinds.
class ConsoleLines {
public:
    ConsoleLines() = default;
    ConsoleLines(const ConsoleLines &) = delete;
    ConsoleLines &operator=(const ConsoleLines &) = delete;
    ~ConsoleLines()
    {
        try {
            if (!m_text.isEmpty())
                Logging::plain(m_text);
        } catch (...) {
        }
    }

    void add(const QString &line)
    {
        if (!m_text.isEmpty())
            m_text += u'\n';
        m_text += line;
    }

private:
    QString m_text;
};

} // namespace

Record LampDocuments::parse_info_dict(const Record &document)
{
    static const std::pair<const char *, Record (*)(const Record &)> roots[] = { { "diagnostic", parseDiag },
                                                                                 { "r", parseStatus },
                                                                                 { "networks", parseSsids } };
    for (const auto &[root, parse] : roots) {
        if (!document.contains(QString::fromLatin1(root)))
            continue;
        const QVariant content = document.value(QString::fromLatin1(root));
        // A root without child elements has nothing to map.
        return isRecord(content) ? parse(content.value<Record>()) : Record();
    }
    return {};
}

Record LampDocuments::parse_sid_json(const QJsonObject &sid, const QStringList &tagOrder)
{
    Record record;
    if (sid.isEmpty())
        return record;

    const QJsonValue firmware = required(sid, u"firmware"_s);
    const QJsonValue scheduleRunning = required(sid, u"schedule_running"_s);
    const QJsonValue statusList = required(sid, u"status_list"_s);
    const QJsonValue upTime = required(sid, u"up_time"_s);
    const QJsonValue lampMode = required(sid, u"lamp_mode"_s);
    const QJsonValue groupAddress = required(sid, u"group_address"_s);
    const QJsonValue lightSetting = required(sid, u"light_setting"_s);
    const QJsonObject tags = requiredObject(sid, u"tags"_s);
    const QJsonObject productInfo = requiredObject(sid, u"product_info"_s);

    record.set(Field::fw_ver, firmware.toVariant());
    record.set(Field::on_schedule, scheduleRunning.toVariant());

    if (!statusList.isArray())
        fail(u"'status_list' of sid.json is not a list"_s);
    QStringList statuses;
    for (const QJsonValue &status : statusList.toArray())
        statuses << requiredText(status, u"An entry of 'status_list'"_s);
    record.set(Field::status, statuses.join(u','));

    record.set(Field::uptime, upTime.toVariant());
    record.set(Field::mode, lampMode.toVariant());
    // Only the lower-case word counts as independent here.
    if (lampMode.isString() && lampMode.toString() == u"independent"_s)
        record.set(Field::group_id, qint64(-1));
    else
        record.set(Field::group_id, group_ip_to_id(requiredText(groupAddress, u"'group_address'"_s)));
    record.set(Field::master_ip, groupAddress.toVariant());

    if (!lightSetting.isArray())
        fail(u"'light_setting' of sid.json is not a list"_s);
    QStringList wavelengths;
    QVariantList intensities;
    for (const QJsonValue &setting : lightSetting.toArray()) {
        if (!setting.isObject())
            fail(u"An entry of 'light_setting' is not an object"_s);
        const QJsonObject channel = setting.toObject();
        wavelengths << QString::number(wavelength_to_int(required(channel, u"wavelength"_s).toVariant()));
        intensities << required(channel, u"intensity"_s).toVariant();
    }
    record.set(Field::wavelengths, wavelengths);
    record.set(Field::intensities, intensities);

    QVariant name = u""_s;
    QVariant groupName;
    for (const auto &[key, value] : namingTags(tags, tagOrder)) {
        if (isNameTag(key))
            name = value.toVariant();
        else
            groupName = value.toVariant();
    }
    record.set(Field::name, name);
    record.set(Field::group_name, groupName);

    record.set(Field::serial_nr, required(productInfo, u"a"_s).toVariant());
    if (sid.contains(u"latest_setting"_s))
        record.set(Field::latest, required(requiredObject(sid, u"latest_setting"_s), u"time"_s).toVariant());
    else
        record.set(Field::latest, u"-"_s);
    if (sid.contains(u"my_master_id"_s))
        record.set(Field::multicastIP, sid.value(u"my_master_id"_s).toVariant());
    return record;
}

Record LampDocuments::parse_wifi_list(const QJsonArray &list)
{
    Record record;
    QVariantList accessPoints;
    accessPoints.reserve(list.size());
    // One console write for the whole list instead of one per network; the
    // lines are the same, and written before an error leaves the mapping.
    ConsoleLines lines;
    for (const QJsonValue &entry : list) {
        const QJsonObject network = entry.toObject();
        if (!entry.isObject() || !network.contains(u"ssid"_s)) {
            lines.add(u"No ssid found"_s);
            lines.add(jsonText(entry));
            continue;
        }
        const QJsonValue ssid = network.value(u"ssid"_s);
        if (!network.contains(u"signal_strength"_s))
            fail(u"Wi-Fi network '%1' has no 'signal_strength'"_s.arg(jsonText(ssid)));
        const QJsonValue signal = network.value(u"signal_strength"_s);
        std::vector<Record::Entry> accessPoint;
        accessPoint.reserve(3);
        accessPoint.emplace_back(u"ssid"_s, ssid.toVariant());
        accessPoint.emplace_back(u"rssi"_s, signal.toVariant().toString());
        accessPoint.emplace_back(u"security"_s, u"WPA2"_s);
        accessPoints << QVariant::fromValue(Record::fromDistinctEntries(std::move(accessPoint)));
        // The key takes its place at the first network; the list is stored
        // once at the end, since storing it after every entry copies it each time.
        if (accessPoints.size() == 1)
            record.set(Field::wifi_aps, QVariant());
        lines.add(u"Found wifi ssid: %1"_s.arg(jsonText(ssid)));
        if (network.value(u"connected"_s) == QJsonValue(true)) {
            record.set(Field::wifi_status, u"Connected"_s);
            record.set(Field::wifi_ssid, ssid.toVariant());
            record.set(Field::wifi_db, signal.toVariant());
        }
    }
    if (!accessPoints.isEmpty())
        record.set(Field::wifi_aps, accessPoints);
    return record;
}

QStringList LampDocuments::tag_order(const QByteArray &json)
{
    QStringList keys;
    QByteArray open; // the brackets enclosing the current position
    qsizetype tagsDepth = -1; // depth of the `tags` object while inside it
    bool tagsValueNext = false; // a top-level "tags" key was read; its value follows
    const qsizetype size = json.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = json.at(i);
        if (c == '"') {
            qsizetype end = i + 1;
            while (end < size && json.at(end) != '"')
                end += json.at(end) == '\\' ? 2 : 1;
            if (end >= size)
                break;
            const QByteArray token = json.mid(i, end - i + 1);
            i = end;
            qsizetype next = end + 1;
            while (next < size && isJsonSpace(json.at(next)))
                ++next;
            const bool isKey = next < size && json.at(next) == ':' && !open.isEmpty() && open.back() == '{';
            if (!isKey) {
                tagsValueNext = false;
                continue;
            }
            // Only a key with escapes needs the JSON reader.
            const QString key = token.contains('\\')
                ? QJsonDocument::fromJson("[" + token + "]").array().at(0).toString()
                : QString::fromUtf8(token.constData() + 1, token.size() - 2);
            if (open.size() == 1)
                tagsValueNext = key == u"tags"_s;
            else if (open.size() == tagsDepth)
                keys << key;
            continue;
        }
        switch (c) {
        case '{':
            open.append(c);
            if (tagsValueNext && open.size() == 2) {
                // A later `tags` member replaces an earlier one, as in the parsed object.
                tagsDepth = 2;
                keys.clear();
            }
            tagsValueNext = false;
            break;
        case '[':
            open.append(c);
            tagsValueNext = false;
            break;
        case '}':
        case ']':
            if (open.size() == tagsDepth)
                tagsDepth = -1;
            if (!open.isEmpty())
                open.chop(1);
            tagsValueNext = false;
            break;
        case ':':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            break;
        default:
            tagsValueNext = false;
            break;
        }
    }
    return keys;
}
