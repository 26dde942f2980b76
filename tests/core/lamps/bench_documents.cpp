// What a hostile network can make the converters do: the XML conversion of
// wide, deep and entity-laden documents (a maximum-size discovery datagram
// among them), and the sid.json and Wi-Fi list mappings of large documents.
// Prints milliseconds per conversion on standard error; run it with
// standard output (the mappings' console lines) sent to /dev/null.

#include "core/discovery/abc321_protocol.h"
#include "core/discovery/xml_mapping.h"
#include "core/lamps/lamp_documents.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <climits>
#include <cstdio>

namespace {

// Reading does not stop the timer, so a later call on the same start returns a larger value.
double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// Adds whole items only while the result, closing tag included, still fits in size. If open and
// close alone exceed size, they are returned without any item.
QByteArray repeated(const QByteArray &open, const QByteArray &item, const QByteArray &close, qsizetype size)
{
    QByteArray document = open;
    while (document.size() + item.size() + close.size() <= size)
        document += item;
    return document + close;
}

// Every child has a different name, so none can be merged with a sibling. Stopping 20 bytes early
// leaves room for the last element and the closing tag; most limits the children, not counting the
// root.
QByteArray distinctNames(qsizetype size, int most = INT_MAX)
{
    QByteArray document = "<r>";
    for (int i = 0; document.size() < size - 20 && i < most; ++i)
        document += "<n" + QByteArray::number(i) + "/>";
    return document + "</r>";
}

QByteArray nested(int depth)
{
    return QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth);
}

// Each reference expands to 4000 characters, under Qt's limit per entity.
QByteArray entities(qsizetype size)
{
    // A three-byte reference stands for 4000 characters. At 65535 bytes about 20488 references
    // fit, which would be roughly 82 million characters if expanded in full.
    const QByteArray head = "<!DOCTYPE r [<!ENTITY e \"" + QByteArray(4000, 'x') + "\">]><QuorvDevice><DNS1>";
    const QByteArray tail = "</DNS1></QuorvDevice>";
    return repeated(head, "&e;", tail, size);
}

void xmlCase(const char *name, const QByteArray &document, int repeats)
{
    QElapsedTimer timer;
    timer.start();
    // -1 marks a refused document, so a conversion that yields an empty mapping still prints as
    // converted. The last repeat decides the word.
    qsizetype entries = -1;
    for (int i = 0; i < repeats; ++i) {
        const std::optional<Record> result = xml_to_mapping(document);
        entries = result ? result->size() : -1;
    }
    // The time printed is the mean per conversion, so repeats must be at least 1.
    std::fprintf(stderr, "%-44s %8lld bytes %10.3f ms  %s\n", name, qlonglong(document.size()),
                 msSince(timer) / repeats, entries < 0 ? "refused" : "converted");
}

void datagramCase(const char *name, const QByteArray &payload, int repeats)
{
    // Packing happens before the timer starts, so only parse_xml_payload is measured. The size
    // printed is that of the finished datagram, not of the XML.
    const QByteArray datagram = Abc321Protocol::make_udp_package(6, {}, QString::fromUtf8(payload));
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < repeats; ++i)
        Abc321Protocol::parse_xml_payload(datagram);
    std::fprintf(stderr, "%-44s %8lld bytes %10.3f ms\n", name, qlonglong(datagram.size()), msSince(timer) / repeats);
}

// Everything but the tags is fixed, so differences between sidCase runs come from the number of
// tags.
QJsonObject sidWithTags(int tags)
{
    QJsonObject tagObject;
    for (int i = 0; i < tags; ++i)
        tagObject.insert(QStringLiteral("t%1").arg(i), QStringLiteral("v"));
    return QJsonObject { { "firmware", "1" },
                         { "schedule_running", true },
                         { "status_list", QJsonArray { "ok" } },
                         { "up_time", 1 },
                         { "lamp_mode", "independent" },
                         { "group_address", "239.1.2.3" },
                         { "light_setting", QJsonArray {} },
                         { "tags", tagObject },
                         { "product_info", QJsonObject { { "a", "s" } } } };
}

void sidCase(int tags)
{
    const QByteArray json = QJsonDocument(sidWithTags(tags)).toJson(QJsonDocument::Compact);
    // Parsed back from the same bytes that tag_order reads, and before the timer starts, so Qt's
    // JSON parsing is not counted.
    const QJsonObject sid = QJsonDocument::fromJson(json).object();
    QElapsedTimer timer;
    timer.start();
    const QStringList order = LampDocuments::tag_order(json);
    const double orderMs = msSince(timer);
    // Restarted so that the mapping is timed apart from tag_order; the printed total adds orderMs
    // back.
    timer.start();
    LampDocuments::parse_sid_json(sid, order);
    std::fprintf(stderr, "sid.json with %6d tags %28lld bytes %10.3f ms (tag order %.3f ms, mapping %.3f ms)\n", tags,
                 qlonglong(json.size()), orderMs + msSince(timer), orderMs, msSince(timer));
}

void wifiCase(int entries)
{
    QJsonArray list;
    for (int i = 0; i < entries; ++i)
        list.append(QJsonObject { { "ssid", QStringLiteral("net%1").arg(i) }, { "signal_strength", -50 } });
    // Serialised only to report a size, and done before timing starts.
    const qsizetype size = QJsonDocument(list).toJson(QJsonDocument::Compact).size();
    QElapsedTimer timer;
    timer.start();
    LampDocuments::parse_wifi_list(list);
    const double ms = msSince(timer);
    std::fprintf(stderr, "Wi-Fi list with %6d entries %22lld bytes %10.3f ms\n", entries, qlonglong(size), ms);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr qsizetype DATAGRAM_PAYLOAD = 65535;
    // The tags take 27 bytes and each item 4, so 16377 items fill the 65535 bytes exactly.
    const QByteArray sameName = repeated("<QuorvDevice>", "<a/>", "</QuorvDevice>", DATAGRAM_PAYLOAD);
    xmlCase("16k repeated <a/> (64 KB)", sameName, 5);
    xmlCase("distinct sibling names (64 KB)", distinctNames(DATAGRAM_PAYLOAD), 5);
    // One element of the limit is left for the root.
    const int budget = int(XML_MAX_ELEMENTS) - 1;
    // Each item is 8 bytes and the root's two tags are 7, so this size holds exactly budget items.
    xmlCase("repeated <a>1</a> up to the element budget", repeated("<r>", "<a>1</a>", "</r>", budget * 8 + 7), 5);
    // Ends at the size or at the element budget, whichever comes first.
    xmlCase("distinct names up to the element budget", distinctNames(DATAGRAM_PAYLOAD, budget), 5);
    xmlCase("repeated <a>text</a> (1 MiB)", repeated("<r>", "<a>text</a>", "</r>", 1024 * 1024), 1);
    xmlCase("nesting 90 deep", nested(90), 20);
    xmlCase("DOCTYPE with entity references (64 KB)", entities(DATAGRAM_PAYLOAD), 1);
    datagramCase("command-6 datagram, 16k repeated <a/>", sameName, 5);
    datagramCase("command-6 datagram, distinct names", distinctNames(DATAGRAM_PAYLOAD), 5);
    sidCase(1000);
    // The steps of 20 and 4 times the tags make growth faster than linear easy to spot; the Wi-Fi
    // cases step by 10 and 4.
    sidCase(20000);
    sidCase(80000);
    wifiCase(1000);
    wifiCase(10000);
    wifiCase(40000);
    return 0;
}
