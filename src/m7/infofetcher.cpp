/*
 * Reads a lamp's state over the network and turns it into one Record with common keys, whichever
 * kind of document the lamp offers. `send_query` repeats `read_documents` until something is
 * merged; OV and WK models are read from JSON, others from three documents told apart by their
 * root element. The parsers throw through `fail` on malformed content, and `send_query` catches
 * that, so parts merged earlier survive. The finished record goes to the response queue; a
 * cancelled fetch puts nothing there.
 */
#include "m7/infofetcher.h"

#include "generic/response_queue.h"
#include "m7/utils.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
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
    // "0:450nm:1" gives "450nm"; "0:6500K" has no second colon and gives the rest, "6500K".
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
        record.set(u"mode"_s, text);
        record.set(u"group_id"_s, qint64(-1));
        return;
    }
    // "master X" splits at its first blank into mode "master" and address "X". Without an address
    // no `group_id` is set here.
    const qsizetype blank = text.indexOf(u' ');
    const QString mode = blank < 0 ? text : text.left(blank);
    const QString masterIp = blank < 0 ? QString() : text.mid(blank + 1);
    record.set(u"mode"_s, mode);
    // An absent master address clears the stored one on merge.
    record.set(u"master_ip"_s, masterIp.isEmpty() ? QVariant() : QVariant(masterIp));
    if (!masterIp.isEmpty())
        record.set(u"group_id"_s, group_ip_to_id(masterIp));
}

// An element without content gives an empty list. Items that contain neither "nm" nor "K" are
// skipped, and the unit is cut off: "0:450nm:1" gives "450", "0:6500K:1" gives "6500". The cut
// relies on the unit ending the second field. An item with a unit but no colon throws.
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
    // "1|^|Name|^|Bench|~|2|^|group|^|West" gives name "Bench" and group "West". Keys ignore case,
    // and a tag without exactly three parts is skipped. The scan stops once both are filled; until
    // then a later tag replaces an earlier one with the same key.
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
    record.set(u"name"_s, name);
    record.set(u"group_name"_s, group.isEmpty() ? QVariant() : QVariant(group));
}

QStringList intensityList(const QString &text)
{
    // "0:50,1:75," splits into "0:50", "1:75" and an empty piece; the last is dropped, and "50"
    // and "75" remain. Splitting an empty text still yields one piece, so `removeLast` has
    // something to remove and the result is an empty list.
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
    // Both searches start from the end, so separators inside the name stay in it:
    // "Lab:2;x:-60;Connected" gives state "Connected", name "Lab:2;x" and signal "-60". If a
    // separator is missing, no key is set.
    const qsizetype semicolon = text.lastIndexOf(u';');
    if (text.isEmpty() || semicolon < 0)
        return;
    const QString network = text.left(semicolon);
    const qsizetype colon = network.lastIndexOf(u':');
    if (colon < 0)
        return;
    record.set(u"wifi_status"_s, text.mid(semicolon + 1));
    record.set(u"wifi_ssid"_s, network.left(colon));
    record.set(u"wifi_db"_s, network.mid(colon + 1));
}

Record parseDiag(const Record &diag)
{
    Record record;
    static const std::pair<const char *, const char *> unchanged[] = {
        { "cpuFW", "fw_ver" },         { "onSchedule", "on_schedule" },
        { "systemStatus", "status" },  { "multicastIP", "multicastIP" },
        { "ethernetMAC", "mac_enet" }, { "ethernetIP", "ip_enet" },
        { "wlanMAC", "mac_wifi" },     { "wlanIP", "ip_wifi" },
    };
    for (const auto &[element, key] : unchanged) {
        if (diag.contains(QString::fromLatin1(element)))
            record.set(QString::fromLatin1(key), diag.value(QString::fromLatin1(element)));
    }
    if (diag.contains(u"masterOrSlave"_s))
        applyGroupRole(record, textOf(diag.value(u"masterOrSlave"_s), u"masterOrSlave"_s));
    if (diag.contains(u"wavelengths"_s))
        record.set(u"wavelengths"_s, wavelengthList(diag.value(u"wavelengths"_s)));
    if (diag.contains(u"tags"_s)) {
        // A lamp that has no tags yet sends an empty element: no name, no group.
        const QVariant tags = diag.value(u"tags"_s);
        applyTags(record, tags.isValid() ? textOf(tags, u"tags"_s) : QString());
    }
    // Only the exact word "dynamic" gives true; other content gives false, and a missing element
    // leaves the key out.
    if (diag.contains(u"networkType"_s))
        record.set(u"use_dhcp"_s, diag.value(u"networkType"_s) == QVariant(u"dynamic"_s));
    if (diag.contains(u"staticInfo"_s)) {
        const QString info = textOf(diag.value(u"staticInfo"_s), u"staticInfo"_s);
        // Takes the part before the first comma without its first two characters: "ab1234,x" gives
        // "1234".
        record.set(u"serial_nr"_s, info.section(u',', 0, 0).mid(2));
    }
    return record;
}

Record parseStatus(const Record &status)
{
    Record record;
    static const std::pair<const char *, const char *> unchanged[] = {
        { "b", "on_schedule" }, { "c", "status" }, { "d", "uptime" }, { "e", "latest" }
    };
    for (const auto &[element, key] : unchanged) {
        if (status.contains(QString::fromLatin1(element)))
            record.set(QString::fromLatin1(key), status.value(QString::fromLatin1(element)));
    }
    if (status.contains(u"j"_s))
        record.set(u"intensities"_s, intensityList(textOf(status.value(u"j"_s), u"j"_s)));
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
    record.set(u"wifi_aps"_s, list);
    return record;
}

// A key with a null value counts as present; a wrong type is caught only where the caller checks
// it.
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

// The key order of `tags` as the lamp wrote it, where it is known; keys the
// order does not mention follow in the object's own order.
QStringList orderedKeys(const QJsonObject &tags, const QStringList &tagOrder)
{
    // A key repeated in `tagOrder` stays repeated, so its last place counts when the caller lets
    // later keys win.
    QStringList keys;
    for (const QString &key : tagOrder) {
        if (tags.contains(key))
            keys << key;
    }
    for (const QString &key : tags.keys()) {
        if (!keys.contains(key))
            keys << key;
    }
    return keys;
}

} // namespace

// QJsonObject sorts its keys, so the lamp's own tag order is taken from the same bytes by a
// separate scan. The list is cleared first: after a failed read or a parse error both the object
// and the order are empty.
QJsonObject InfoFetcherApi::get_sid_ordered(QStringList *tagOrder)
{
    if (tagOrder)
        tagOrder->clear();
    const std::optional<QString> text = _get_file(u"sid.json"_s);
    if (!text)
        return {};
    const QByteArray bytes = text->toUtf8();
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        Logging::plain(u"get_sid: failed to parse sid.json"_s);
        return {};
    }
    if (tagOrder)
        *tagOrder = InfoFetcher::tag_order(bytes);
    return document.object();
}

InfoFetcher::InfoFetcher(DevicePtr device, ResponseQueue *responseQueue, QObject *parent)
    : GenericInfoFetcher(std::move(device), responseQueue, parent)
    , m_lampApi(ip())
{
    m_lampApi.setCancelFlag(cancelFlag());
}

Record InfoFetcher::parse_info_dict(const Record &document)
{
    // The first of these roots found decides the parser. An unknown root gives an empty record,
    // which `merge_part` ignores.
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

Record InfoFetcher::parse_sid_json(const QJsonObject &sid, const QStringList &tagOrder)
{
    Record record;
    // A failed read arrives here as an empty object; the empty record makes `send_query` try
    // again.
    if (sid.isEmpty())
        return record;

    // These members are checked before the record is filled. If one is missing this throws, and
    // nothing from the document reaches the caller's record, since merging happens after the
    // return.
    const QJsonValue firmware = required(sid, u"firmware"_s);
    const QJsonValue scheduleRunning = required(sid, u"schedule_running"_s);
    const QJsonValue statusList = required(sid, u"status_list"_s);
    const QJsonValue upTime = required(sid, u"up_time"_s);
    const QJsonValue lampMode = required(sid, u"lamp_mode"_s);
    const QJsonValue groupAddress = required(sid, u"group_address"_s);
    const QJsonValue lightSetting = required(sid, u"light_setting"_s);
    const QJsonObject tags = requiredObject(sid, u"tags"_s);
    const QJsonObject productInfo = requiredObject(sid, u"product_info"_s);

    record.set(u"fw_ver"_s, firmware.toVariant());
    record.set(u"on_schedule"_s, scheduleRunning.toVariant());

    if (!statusList.isArray())
        fail(u"'status_list' of sid.json is not a list"_s);
    QStringList statuses;
    for (const QJsonValue &status : statusList.toArray())
        statuses << requiredText(status, u"An entry of 'status_list'"_s);
    record.set(u"status"_s, statuses.join(u','));

    record.set(u"uptime"_s, upTime.toVariant());
    record.set(u"mode"_s, lampMode.toVariant());
    // Only the lower-case word counts as independent here.
    if (lampMode.isString() && lampMode.toString() == u"independent"_s)
        record.set(u"group_id"_s, qint64(-1));
    else
        record.set(u"group_id"_s, group_ip_to_id(requiredText(groupAddress, u"'group_address'"_s)));
    record.set(u"master_ip"_s, groupAddress.toVariant());

    if (!lightSetting.isArray())
        fail(u"'light_setting' of sid.json is not a list"_s);
    QStringList wavelengths;
    QVariantList intensities;
    for (const QJsonValue &setting : lightSetting.toArray()) {
        if (!setting.isObject())
            fail(u"An entry of 'light_setting' is not an object"_s);
        const QJsonObject channel = setting.toObject();
        // Both lists grow once per channel, so the same position in each belongs to the same
        // channel. A channel that lacks either member fails the whole document.
        wavelengths << QString::number(wavelength_to_int(required(channel, u"wavelength"_s).toVariant()));
        intensities << required(channel, u"intensity"_s).toVariant();
    }
    record.set(u"wavelengths"_s, wavelengths);
    record.set(u"intensities"_s, intensities);

    QVariant name = u""_s;
    QVariant groupName;
    // A later match replaces an earlier one: if the lamp wrote "name" first and "Name" second,
    // "Name" wins. Sorted keys would give "name" the last word, which is why the lamp's order is
    // passed in. The group key matches in any letter case, the name key only in these two
    // spellings.
    for (const QString &key : orderedKeys(tags, tagOrder)) {
        if (key == u"name"_s || key == u"Name"_s)
            name = tags.value(key).toVariant();
        else if (key.toLower() == u"group"_s)
            groupName = tags.value(key).toVariant();
    }
    record.set(u"name"_s, name);
    record.set(u"group_name"_s, groupName);

    record.set(u"serial_nr"_s, required(productInfo, u"a"_s).toVariant());
    if (sid.contains(u"latest_setting"_s))
        record.set(u"latest"_s, required(requiredObject(sid, u"latest_setting"_s), u"time"_s).toVariant());
    else
        record.set(u"latest"_s, u"-"_s);
    if (sid.contains(u"my_master_id"_s))
        record.set(u"multicastIP"_s, sid.value(u"my_master_id"_s).toVariant());
    return record;
}

Record InfoFetcher::parse_wifi_list(const QJsonArray &list)
{
    Record record;
    QVariantList accessPoints;
    for (const QJsonValue &entry : list) {
        const QJsonObject network = entry.toObject();
        // `toObject` gives an empty object for a value of another type. Such an entry, or one
        // without a name, is logged and skipped, while a named network without a signal strength
        // throws and discards the whole list.
        if (!entry.isObject() || !network.contains(u"ssid"_s)) {
            Logging::plain(u"No ssid found"_s);
            Logging::plain(jsonText(entry));
            continue;
        }
        const QJsonValue ssid = network.value(u"ssid"_s);
        if (!network.contains(u"signal_strength"_s))
            fail(u"Wi-Fi network '%1' has no 'signal_strength'"_s.arg(jsonText(ssid)));
        const QJsonValue signal = network.value(u"signal_strength"_s);
        // `rssi` is stored as text, `wifi_db` below as the value converted from JSON. The security
        // text is fixed, not read from the entry.
        accessPoints << QVariant::fromValue(Record {
            { u"ssid"_s, ssid.toVariant() },
            { u"rssi"_s, signal.toVariant().toString() },
            { u"security"_s, u"WPA2"_s },
        });
        // Set inside the loop so that a list without usable networks leaves the record empty,
        // which `read_documents` logs and `merge_part` ignores.
        record.set(u"wifi_aps"_s, accessPoints);
        Logging::plain(u"Found wifi ssid: %1"_s.arg(jsonText(ssid)));
        // Only a JSON true counts, not a number or a text. If several entries are connected, the
        // last one stays.
        if (network.value(u"connected"_s) == QJsonValue(true)) {
            record.set(u"wifi_status"_s, u"Connected"_s);
            record.set(u"wifi_ssid"_s, ssid.toVariant());
            record.set(u"wifi_db"_s, signal.toVariant());
        }
    }
    return record;
}

// Walks the text once with a stack of open brackets and collects the keys of the top-level `tags`
// object: {"tags":{"b":1,"a":{"c":2}}} gives b, a. Depth 1 is the outer object and depth 2 the
// inside of `tags`; "c" lies at depth 3 and is left out. The caller passes text that QJsonDocument
// has already accepted, as the walk does not check the syntax.
QStringList InfoFetcher::tag_order(const QByteArray &json)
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
            // A backslash is stepped over together with the character after it, so an escaped
            // quote does not end the string.
            while (end < size && json.at(end) != '"')
                end += json.at(end) == '\\' ? 2 : 1;
            if (end >= size)
                break;
            const QByteArray token = json.mid(i, end - i + 1);
            i = end;
            qsizetype next = end + 1;
            while (next < size && isJsonSpace(json.at(next)))
                ++next;
            // A string is a key only if a colon follows and the innermost open bracket is an
            // object. A string value ends the wait for a `tags` object.
            const bool isKey = next < size && json.at(next) == ':' && !open.isEmpty() && open.back() == '{';
            if (!isKey) {
                tagsValueNext = false;
                continue;
            }
            // Wrapping the token in an array lets Qt decode its escapes, so the key equals the one
            // in the parsed object.
            const QString key = QJsonDocument::fromJson("[" + token + "]").array().at(0).toString();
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
            // Compared before the bracket is taken off, while the size still gives the depth being
            // closed.
            if (open.size() == tagsDepth)
                tagsDepth = -1;
            if (!open.isEmpty())
                open.chop(1);
            tagsValueNext = false;
            break;
        // A colon and white space stand between a key and its value, so they must not clear
        // `tagsValueNext`.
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

void InfoFetcher::merge_part(Record &record, const Record &part)
{
    if (part.isEmpty())
        return;
    record.merge(part);
    // The signal goes out with the first part that holds data, before the remaining documents are
    // read, and is not repeated for later parts.
    if (!m_announced) {
        m_announced = true;
        Q_EMIT working(true);
    }
}

void InfoFetcher::read_documents(const QString &model, Record &record)
{
    if (model == u"OV"_s || model == u"WK"_s) {
        QStringList tagOrder;
        const QJsonObject sid = m_lampApi.get_sid_ordered(&tagOrder);
        merge_part(record, parse_sid_json(sid, tagOrder));
        if (model == u"OV"_s) {
            // The `sid.json` part is merged before this request, so a failure here loses the
            // networks alone.
            const Record wifi = parse_wifi_list(m_lampApi.get_ov_ssids());
            if (wifi.isEmpty())
                Logging::plain(u"No Orvex wifi data found"_s);
            merge_part(record, wifi);
        }
        return;
    }
    merge_part(record, parse_info_dict(m_lampApi.get_diag()));
    // Checked between requests so that a cancelled fetch does not start the next one.
    if (cancelled())
        return;
    merge_part(record, parse_info_dict(m_lampApi.get_status()));
    if (cancelled())
        return;
    merge_part(record, parse_info_dict(m_lampApi.get_ssids()));
}

void InfoFetcher::send_query()
{
    const DevicePtr target = device();
    if (!target)
        return;
    Record record;
    int attempt = 0;
    while (record.isEmpty()) {
        // Attempts count from 0, so MAX_ATTEMPTS of them are made before giving up. Giving up
        // still puts a result on the queue, marked false and with the status "Unavailable".
        if (attempt >= MAX_ATTEMPTS) {
            log("Could not connect to device");
            Q_EMIT error(u"Error"_s, u"Could not fetch any data from the device"_s);
            if (responseQueue())
                responseQueue()->put(FetchResult { target->id(), false, Record { { u"status"_s, u"Unavailable"_s } } });
            return;
        }
        // Read at every attempt, under the device's lock.
        const QString model = target->value(u"model"_s).toString();
        try {
            read_documents(model, record);
        } catch (...) {
            // What was merged before the failure stays; the rest of this attempt is skipped.
            log_exc("send_query error");
        }
        // A cancel wins even when data was merged: nothing is queued. With an empty record the
        // loop pauses before the next try, and a pause that returns false is treated as a cancel.
        if (cancelled() || (record.isEmpty() && !pause(attempt + 1))) {
            log("Fetch cancelled");
            return;
        }
        ++attempt;
    }
    if (responseQueue())
        responseQueue()->put(FetchResult { target->id(), true, record });
    log("info emitted");
}
