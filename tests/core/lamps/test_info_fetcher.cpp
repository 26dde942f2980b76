#include "core/discovery/xml_mapping.h"
#include "core/lamps/device_groups.h"
#include "core/lamps/info_fetcher.h"
#include "core/lamps/m7_device.h"
#include "core/lamps/m7_utils.h"
#include "core/lamps/response_queue.h"
#include "lamp_http_server.h"
#include "netns.h"
#include "stdout_capture.h"

#include <QFile>
#include <QJsonDocument>
#include <QtTest>
#include <stdexcept>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

const qint64 GROUP_239_1_2_3 = 4009820675LL;

// Reads a fixture from the source tree. A missing file ends the whole program through qFatal(),
// because an empty document could otherwise pass for a lamp that reports nothing.
QByteArray dataFile(const QString &name)
{
    // The path is joined by the compiler from adjacent literals, so TESSARO_SOURCE_DIR must be
    // defined as a quoted string.
    QFile file(QStringLiteral(TESSARO_SOURCE_DIR "/tests/data/m7/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

// Parses a literal or fixture that has to be well-formed. Bad XML aborts the run instead of giving
// an empty Record, since several rows expect exactly an empty Record from a valid document.
Record xml(const QByteArray &text)
{
    const std::optional<Record> document = xml_to_mapping(text);
    if (!document)
        qFatal("fixture is not XML: %s", text.constData());
    return *document;
}

// Unlike xml(), this does not stop on bad input: text that is not a JSON object gives an empty
// QJsonObject.
QJsonObject jsonObject(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Wraps a Record in a QVariant so that it can sit inside a QVariantList or another Record and go
// through sameValue() like any other value.
QVariant rec(const Record &record)
{
    return QVariant::fromValue(record);
}

// Same keys (in any order), and every value of the same type and content.
bool sameValue(const QVariant &actual, const QVariant &expected)
{
    // An invalid QVariant stands for a field that is present but cleared. It equals only another
    // invalid one, so a cleared field and an empty string are told apart.
    if (actual.isValid() != expected.isValid())
        return false;
    if (!actual.isValid())
        return true;
    // Types are checked before contents because QVariant's own comparison may convert between
    // numeric types. The number -61 and the text "-61" therefore differ, as do a QStringList and a
    // QVariantList with the same texts.
    if (actual.metaType() != expected.metaType())
        return false;
    // Lists are walked by hand so that Records nested in them are compared by the rules of this
    // function; order counts.
    if (expected.metaType() == QMetaType::fromType<QVariantList>()) {
        const QVariantList a = actual.toList();
        const QVariantList e = expected.toList();
        if (a.size() != e.size())
            return false;
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (!sameValue(a.at(i), e.at(i)))
                return false;
        }
        return true;
    }
    if (expected.metaType() == QMetaType::fromType<Record>()) {
        const Record a = actual.value<Record>();
        const Record e = expected.value<Record>();
        // Keys are sorted on both sides, so insertion order does not matter. Comparing the key
        // lists first also catches a key that exists with an invalid value on one side only, which
        // value() alone could not show.
        QStringList ak = a.keys(), ek = e.keys();
        ak.sort();
        ek.sort();
        if (ak != ek)
            return false;
        for (const QString &key : ek) {
            if (!sameValue(a.value(key), e.value(key)))
                return false;
        }
        return true;
    }
    // Everything else, QStringList included, has the same type on both sides by now, so plain
    // equality is enough.
    return actual == expected;
}

// Builds the failure text with both Records in full, since QVERIFY2 on its own would report just
// that the check was false.
QByteArray describe(const Record &actual, const Record &expected)
{
    return ("\n   actual:   " + actual.toString() + "\n   expected: " + expected.toString()).toUtf8();
}

// A macro and not a function, so that the return inside QVERIFY2 leaves the test itself. The
// arguments are evaluated more than once, and a braced Record containing commas must be put in
// extra parentheses, as neverAnswering() does.
#define COMPARE_RECORD(actual, expected)                                                                               \
    QVERIFY2(sameValue(rec(actual), rec(expected)), describe(actual, expected).constData())

// Makes a lamp with the fixed id 4242, which the fetch cases look for in FetchResult. The model
// string decides which documents the fetcher asks for.
DevicePtr makeLamp(const QString &model, const QString &ip)
{
    Record initial { { u"mac_wifi_disco"_s, u"00:11:22:33:44:56"_s },
                     { u"fw_ver"_s, u"1.0"_s },
                     { u"model"_s, model } };
    // A null QString leaves the "ip" key out, while an empty but non-null one stores an empty
    // address. noAddress_data() uses both forms.
    if (!ip.isNull())
        initial.set(u"ip"_s, ip);
    return makeDevicePtr(new M7Device(4242, initial));
}

} // namespace

// QtTest runs the private slots in the order they are declared and pairs each one with the slot of
// the same name plus _data, which supplies its rows. QFETCH finds a column by name and type, so
// both must match the addColumn call.
class TestInfoFetcher : public QObject {
    Q_OBJECT

public:
    // Takes the outcome of entering the namespace, which must be known before the object exists;
    // this is why main() is written out.
    explicit TestInfoFetcher(bool isolated)
        : m_isolated(isolated)
    {
    }

private slots:
    void init();

    void diagMapping_data();
    void diagMapping();
    void diagErrors_data();
    void diagErrors();
    void statusMapping_data();
    void statusMapping();
    void ssidMapping_data();
    void ssidMapping();
    void sidMapping_data();
    void sidMapping();
    void sidErrors_data();
    void sidErrors();
    void tagOrder_data();
    void tagOrder();
    void wifiList_data();
    void wifiList();
    void wifiListLines();
    void largeDocuments();

    void address_data();
    void address();
    void noAddress_data();
    void noAddress();

    void fetch_data();
    void fetch();
    void retryAfterBrokenSid();
    void neverAnswering();
    void unansweredDocumentEndsAttempt_data();
    void unansweredDocumentEndsAttempt();
    void cancelDuringRequest_data();
    void cancelDuringRequest();

private:
    bool m_isolated = false;
};

// QtTest calls this before every test function and again before every data row, so group state
// left by one row cannot reach the next.
void TestInfoFetcher::init()
{
    deviceGroups().reset();
}

// Rows for the diagnostic root. Each expected Record is complete: an extra key in the result fails
// the row just as a missing one does.
void TestInfoFetcher::diagMapping_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<Record>("expected");

    // Two elements fan out into several keys here: the role text gives mode, master_ip and
    // group_id, and the tags give name and group_name.
    QTest::newRow("every element") << dataFile(u"diag.xml"_s)
                                   << Record {
                                          { u"fw_ver"_s, u"3.0.5"_s },
                                          { u"on_schedule"_s, u"0"_s },
                                          { u"status"_s, u"Booting"_s },
                                          { u"multicastIP"_s, u"239.1.2.9"_s },
                                          { u"mac_enet"_s, u"00:11:22:33:44:55"_s },
                                          { u"ip_enet"_s, u"10.9.0.20"_s },
                                          { u"mac_wifi"_s, u"00:11:22:33:44:56"_s },
                                          { u"ip_wifi"_s, u"0.0.0.0"_s },
                                          { u"mode"_s, u"slave"_s },
                                          { u"master_ip"_s, u"239.1.2.3"_s },
                                          { u"group_id"_s, GROUP_239_1_2_3 },
                                          { u"wavelengths"_s, QStringList { u"450"_s, u"660"_s, u"5700"_s } },
                                          { u"name"_s, u"Bench 4"_s },
                                          { u"group_name"_s, u"North"_s },
                                          { u"use_dhcp"_s, true },
                                          { u"serial_nr"_s, u"00123"_s },
                                      };
    QTest::newRow("absent elements leave keys unset")
        << QByteArray("<diagnostic><cpuFW>3.0.5</cpuFW></diagnostic>") << Record { { u"fw_ver"_s, u"3.0.5"_s } };
    // An element without text still writes its key: fw_ver becomes an invalid value and
    // wavelengths an empty list. The row above shows that an absent element writes no key at all,
    // which matters when Records are merged.
    QTest::newRow("element without text clears its field")
        << QByteArray("<diagnostic><cpuFW/><wavelengths/></diagnostic>")
        << Record { { u"fw_ver"_s, QVariant() }, { u"wavelengths"_s, QStringList() } };
    // With no address after the role, master_ip is written as cleared and group_id is not written.
    QTest::newRow("master alone") << QByteArray("<diagnostic><masterOrSlave>master</masterOrSlave></diagnostic>")
                                  << Record { { u"mode"_s, u"master"_s }, { u"master_ip"_s, QVariant() } };
    // An independent lamp gets group_id -1 and no master_ip key, so a master_ip from an earlier
    // document would survive a merge.
    QTest::newRow("Independent keeps its case")
        << QByteArray("<diagnostic><masterOrSlave>Independent</masterOrSlave></diagnostic>")
        << Record { { u"mode"_s, u"Independent"_s }, { u"group_id"_s, qint64(-1) } };
    QTest::newRow("role split at the first blank only")
        << QByteArray("<diagnostic><masterOrSlave>slave 239.1.2.3</masterOrSlave></diagnostic>")
        << Record { { u"mode"_s, u"slave"_s }, { u"master_ip"_s, u"239.1.2.3"_s }, { u"group_id"_s, GROUP_239_1_2_3 } };
    QTest::newRow("static network") << QByteArray("<diagnostic><networkType>static</networkType></diagnostic>")
                                    << Record { { u"use_dhcp"_s, false } };
    // The comparison is case-sensitive: "Dynamic" is not the accepted spelling and so reads as not
    // using DHCP.
    QTest::newRow("network type in capitals")
        << QByteArray("<diagnostic><networkType>Dynamic</networkType></diagnostic>")
        << Record { { u"use_dhcp"_s, false } };
    // The leading SN is cut off and the rest, here "9", is the serial; a missing comma is no
    // error.
    QTest::newRow("serial without comma")
        << QByteArray("<diagnostic><staticInfo>SN9</staticInfo></diagnostic>") << Record { { u"serial_nr"_s, u"9"_s } };
    // Items are split at commas and then at colons. "1:450nm:x" gives 450 and "2:3000K:y" gives
    // 3000, both without their unit, while "3:none" and "4:white" are left out.
    QTest::newRow("wavelength item middle field")
        << QByteArray("<diagnostic><wavelengths>1:450nm:x,2:3000K:y,3:none,4:white</wavelengths></diagnostic>")
        << Record { { u"wavelengths"_s, QStringList { u"450"_s, u"3000"_s } } };
    // Tags are separated by |~| and their fields by |^|: an id, a key and a value. Name A is
    // replaced by B, then G fills the group; with both set the walk ends, so C in tag 4 is not
    // used.
    QTest::newRow("later name tag wins, walk stops when both set")
        << QByteArray("<diagnostic><tags>1|^|name|^|A|~|2|^|name|^|B|~|3|^|group|^|G|~|4|^|name|^|C</tags>"
                      "</diagnostic>")
        << Record { { u"name"_s, u"B"_s }, { u"group_name"_s, u"G"_s } };
    QTest::newRow("no group tag") << QByteArray("<diagnostic><tags>1|^|NAME|^|A|~|2|^|Name|^|B</tags></diagnostic>")
                                  << Record { { u"name"_s, u"B"_s }, { u"group_name"_s, QVariant() } };
    // The group key matches in capitals too, but its value is empty, so group_name is cleared
    // instead of becoming an empty string.
    QTest::newRow("empty group tag counts as none")
        << QByteArray("<diagnostic><tags>1|^|Name|^|A|~|2|^|GROUP|^|</tags></diagnostic>")
        << Record { { u"name"_s, u"A"_s }, { u"group_name"_s, QVariant() } };
    // Tag 1 splits into four fields, not three, and is dropped whole. The name then falls back to
    // an empty string, not to "A".
    QTest::newRow("tag value holding the separator is ignored")
        << QByteArray("<diagnostic><tags>1|^|Name|^|A|^|B|~|2|^|Group|^|G</tags></diagnostic>")
        << Record { { u"name"_s, u""_s }, { u"group_name"_s, u"G"_s } };
    // The two defaults differ on purpose in the comparison: a missing name is an empty string, a
    // missing group an invalid value.
    QTest::newRow("lamp without tags") << QByteArray("<diagnostic><tags/></diagnostic>")
                                       << Record { { u"name"_s, u""_s }, { u"group_name"_s, QVariant() } };
    QTest::newRow("root without children") << QByteArray("<diagnostic/>") << Record();
    // A group MAC or all-zero names no lamp: the document gives no MAC.
    QTest::newRow("all-ones wired MAC is no MAC")
        << QByteArray("<diagnostic><ethernetMAC>ffffffffffff</ethernetMAC><ethernetIP>10.9.0.20</ethernetIP>"
                      "</diagnostic>")
        << Record { { u"ip_enet"_s, u"10.9.0.20"_s } };
    QTest::newRow("all-ones wired MAC with colons")
        << QByteArray("<diagnostic><ethernetMAC>FF:FF:FF:FF:FF:FF</ethernetMAC></diagnostic>") << Record();
    QTest::newRow("all-zero and multicast MACs")
        << QByteArray("<diagnostic><ethernetMAC>00:00:00:00:00:00</ethernetMAC><wlanMAC>01005e000001</wlanMAC>"
                      "</diagnostic>")
        << Record();
    QTest::newRow("a lamp's MAC without colons is kept")
        << QByteArray("<diagnostic><ethernetMAC>641a22001360</ethernetMAC></diagnostic>")
        << Record { { u"mac_enet"_s, u"641a22001360"_s } };
}

// Runs the same entry point as statusMapping() and ssidMapping(); parse_info_dict() picks the
// mapping from the root element.
void TestInfoFetcher::diagMapping()
{
    QFETCH(QByteArray, document);
    QFETCH(Record, expected);
    const Record actual = InfoFetcher::parse_info_dict(xml(document));
    COMPARE_RECORD(actual, expected);
}

// Inputs that make the parser throw instead of leaving a field out. An empty role, staticInfo or j
// element is an error, whereas an empty cpuFW or wavelengths element is accepted in
// diagMapping_data().
void TestInfoFetcher::diagErrors_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::newRow("bad group address") << QByteArray(
        "<diagnostic><masterOrSlave>slave 239.1.x</masterOrSlave></diagnostic>");
    QTest::newRow("role without text") << QByteArray("<diagnostic><masterOrSlave/></diagnostic>");
    // The item carries a unit, so it counts as a wavelength, but without a colon there is no
    // middle field to read.
    QTest::newRow("kept wavelength without colon")
        << QByteArray("<diagnostic><wavelengths>450nm</wavelengths></diagnostic>");
    QTest::newRow("static info without text") << QByteArray("<diagnostic><staticInfo/></diagnostic>");
    // The last comma-separated piece is dropped, leaving "300" and "1000"; neither has a colon, so
    // no intensity can be read from them.
    QTest::newRow("intensity without colon") << QByteArray("<r><j>300,1000,</j></r>");
    QTest::newRow("intensities without text") << QByteArray("<r><j/></r>");
}

// The exception type matters: callers of the parsers get std::invalid_argument for a malformed
// document, not a partly filled Record.
void TestInfoFetcher::diagErrors()
{
    QFETCH(QByteArray, document);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, InfoFetcher::parse_info_dict(xml(document)));
}

// Rows for the r root, whose elements have one-letter names. The resulting keys overlap with those
// of the diagnostic root, so a merge of the two lets one override the other.
void TestInfoFetcher::statusMapping_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<Record>("expected");

    QTest::newRow("every element") << dataFile(u"status.xml"_s)
                                   << Record {
                                          { u"on_schedule"_s, u"1"_s },
                                          { u"status"_s, u"OK"_s },
                                          { u"uptime"_s, u"3d 4h"_s },
                                          { u"latest"_s, u"2024-05-17 08:30"_s },
                                          { u"intensities"_s, QStringList { u"300"_s, u"1000"_s, u"0"_s } },
                                          { u"mode"_s, u"Independent"_s },
                                          { u"group_id"_s, qint64(-1) },
                                          { u"wifi_status"_s, u"Connected"_s },
                                          { u"wifi_ssid"_s, u"Barn WLAN"_s },
                                          { u"wifi_db"_s, u"-61"_s },
                                      };
    // Splitting at commas gives three pieces and the last, "3:30", is discarded even though it is
    // well-formed. From the others the second field is taken: 10 and 20.
    QTest::newRow("last piece dropped whatever it holds")
        << QByteArray("<r><j>1:10:x,2:20,3:30</j></r>")
        << Record { { u"intensities"_s, QStringList { u"10"_s, u"20"_s } } };
    // The single piece is also the last one, so it is dropped and the list is empty, but the key
    // is still written.
    QTest::newRow("single piece gives no channel")
        << QByteArray("<r><j>1:10</j></r>") << Record { { u"intensities"_s, QStringList() } };
    QTest::newRow("follower role") << QByteArray("<r><m>slave 239.1.2.3</m></r>")
                                   << Record { { u"mode"_s, u"slave"_s },
                                               { u"master_ip"_s, u"239.1.2.3"_s },
                                               { u"group_id"_s, GROUP_239_1_2_3 } };
    // The text is cut from the right. The last semicolon separates "Connected", then the last
    // colon separates "-70", and what remains, "Barn:Loft;A", is the network name. Cutting from
    // the left would break names that hold these characters.
    QTest::newRow("network name with colon and semicolon") << QByteArray("<r><r>Barn:Loft;A:-70;Connected</r></r>")
                                                           << Record { { u"wifi_status"_s, u"Connected"_s },
                                                                       { u"wifi_ssid"_s, u"Barn:Loft;A"_s },
                                                                       { u"wifi_db"_s, u"-70"_s } };
    QTest::newRow("wifi state without semicolon") << QByteArray("<r><r>Barn:-70</r></r>") << Record();
    // All three Wi-Fi keys are written together or not at all: with no colon before the semicolon,
    // even the readable "Connected" is not stored.
    QTest::newRow("wifi state without signal") << QByteArray("<r><r>Barn;Connected</r></r>") << Record();
    QTest::newRow("wifi state without text") << QByteArray("<r><r/></r>") << Record();
}

void TestInfoFetcher::statusMapping()
{
    QFETCH(QByteArray, document);
    QFETCH(Record, expected);
    const Record actual = InfoFetcher::parse_info_dict(xml(document));
    COMPARE_RECORD(actual, expected);
}

// The column holds a Record and not XML text because two rows need input that no XML document can
// give: no root at all, and two roots side by side.
void TestInfoFetcher::ssidMapping_data()
{
    QTest::addColumn<Record>("document");
    QTest::addColumn<Record>("expected");

    const Record barn { { u"ssid"_s, u"Barn WLAN"_s }, { u"rssi"_s, u"-61"_s }, { u"security"_s, u"WPA2"_s } };
    const Record office { { u"ssid"_s, u"Office"_s }, { u"rssi"_s, u"-80"_s }, { u"security"_s, u"none"_s } };
    QTest::newRow("several networks") << xml(dataFile(u"ssid.xml"_s))
                                      << Record { { u"wifi_aps"_s, QVariantList { rec(barn), rec(office) } } };
    // One network gives a list of one Record, so readers of wifi_aps can rely on a list whatever
    // the number of networks.
    QTest::newRow("single network is wrapped")
        << xml("<networks><network><ssid>Barn WLAN</ssid><rssi>-61</rssi><security>WPA2</security></network>"
               "</networks>")
        << Record { { u"wifi_aps"_s, QVariantList { rec(barn) } } };
    // Without network entries the wifi_aps key is left out, not set to an empty list.
    QTest::newRow("no network entries") << xml("<networks><other>x</other></networks>") << Record();
    QTest::newRow("empty networks") << xml("<networks/>") << Record();
    QTest::newRow("unknown root") << xml("<other><cpuFW>1</cpuFW></other>") << Record();
    QTest::newRow("empty input") << Record() << Record();
    // diagnostic is chosen before r, whatever the document order.
    QTest::newRow("root order") << Record { { u"r"_s, rec(Record { { u"c"_s, u"OK"_s } }) },
                                            { u"diagnostic"_s, rec(Record { { u"cpuFW"_s, u"1"_s } }) } }
                                << Record { { u"fw_ver"_s, u"1"_s } };
}

void TestInfoFetcher::ssidMapping()
{
    QFETCH(Record, document);
    QFETCH(Record, expected);
    const Record actual = InfoFetcher::parse_info_dict(document);
    COMPARE_RECORD(actual, expected);
}

// Rows for sid.json. Simple values keep their JSON type, so on_schedule may be a bool or a number
// and uptime a number or a text; the expected Records spell these types out.
void TestInfoFetcher::sidMapping_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<Record>("expected");

    // The status list is joined with commas to "OK,Fan". Wavelengths are turned into texts, while
    // intensities stay numbers in a QVariantList.
    QTest::newRow("every key") << dataFile(u"sid.json"_s)
                               << Record {
                                      { u"fw_ver"_s, u"1.4.2"_s },
                                      { u"on_schedule"_s, true },
                                      { u"status"_s, u"OK,Fan"_s },
                                      { u"uptime"_s, qlonglong(86400) },
                                      { u"mode"_s, u"slave"_s },
                                      { u"group_id"_s, GROUP_239_1_2_3 },
                                      { u"master_ip"_s, u"239.1.2.3"_s },
                                      { u"wavelengths"_s, QStringList { u"450"_s, u"660"_s, u"0"_s, u"-1"_s } },
                                      { u"intensities"_s,
                                        QVariantList { qlonglong(300), qlonglong(1000), qlonglong(0), qlonglong(12) } },
                                      // "name" comes after "Name" in the document.
                                      { u"name"_s, u"Row 7"_s },
                                      { u"group_name"_s, u"South"_s },
                                      { u"serial_nr"_s, u"OV-0042"_s },
                                      { u"latest"_s, u"2024-05-17 08:30"_s },
                                      { u"multicastIP"_s, u"239.4.5.6"_s },
                                  };

    // The keys shared by the rows below. Only lamp_mode and tags are left open; product_info.a
    // becomes serial_nr.
    const QByteArray base = R"("firmware": "1", "schedule_running": 0, "status_list": [], "up_time": "5",
        "group_address": "239.1.2.3", "light_setting": [], "product_info": {"a": 7})";
    auto sid = [&](const QByteArray &more) { return "{" + base + ", " + more + "}"; };
    // Expected result for base. latest is "-" because base has no latest_setting, and multicastIP
    // is missing because base has nothing that yields it.
    auto expected = [](const QVariant &mode, const QVariant &groupId, const QVariant &name, const QVariant &group) {
        return Record {
            { u"fw_ver"_s, u"1"_s },
            { u"on_schedule"_s, qlonglong(0) },
            { u"status"_s, u""_s },
            { u"uptime"_s, u"5"_s },
            { u"mode"_s, mode },
            { u"group_id"_s, groupId },
            { u"master_ip"_s, u"239.1.2.3"_s },
            { u"wavelengths"_s, QStringList() },
            { u"intensities"_s, QVariantList() },
            { u"name"_s, name },
            { u"group_name"_s, group },
            { u"serial_nr"_s, qlonglong(7) },
            { u"latest"_s, u"-"_s },
        };
    };
    // An independent lamp gets group_id -1, yet master_ip is still copied from group_address. In
    // the XML documents this role leaves master_ip unset.
    QTest::newRow("independent, no optional keys") << sid(R"("lamp_mode": "independent", "tags": {})")
                                                   << expected(u"independent"_s, qint64(-1), u""_s, QVariant());
    // sid.json uses the lower-case word, so "Independent" counts as another mode and the group id
    // is computed from the address. The XML mapping accepts the capitalised form.
    QTest::newRow("Independent is not independent") << sid(R"("lamp_mode": "Independent", "tags": {})")
                                                    << expected(u"Independent"_s, GROUP_239_1_2_3, u""_s, QVariant());
    QTest::newRow("Name then name") << sid(R"("lamp_mode": "master", "tags": {"Name": "X", "name": "Y"})")
                                    << expected(u"master"_s, GROUP_239_1_2_3, u"Y"_s, QVariant());
    // QJsonObject keeps its keys sorted, with "Name" before "name", so walking it would give Y in
    // this row and in the one above. The key order taken from the raw text is what makes X win
    // here.
    QTest::newRow("name then Name") << sid(R"("lamp_mode": "master", "tags": {"name": "Y", "Name": "X"})")
                                    << expected(u"master"_s, GROUP_239_1_2_3, u"X"_s, QVariant());
    // For names, "Name" and "name" are accepted but not "NAME"; the group rows below show that
    // "GROUP" is accepted for groups.
    QTest::newRow("NAME is no name tag") << sid(R"("lamp_mode": "master", "tags": {"NAME": "Z"})")
                                         << expected(u"master"_s, GROUP_239_1_2_3, u""_s, QVariant());
    QTest::newRow("group tags differing in case")
        << sid(R"("lamp_mode": "master", "tags": {"group": "b", "GROUP": "a"})")
        << expected(u"master"_s, GROUP_239_1_2_3, u""_s, u"a"_s);
    QTest::newRow("group tags differing in case, other order")
        << sid(R"("lamp_mode": "master", "tags": {"GROUP": "a", "group": "b"})")
        << expected(u"master"_s, GROUP_239_1_2_3, u""_s, u"b"_s);
    QTest::newRow("empty input") << QByteArray("{}") << Record();
}

// The object and the tag order come from the same bytes: the first supplies the values, the second
// the order in which competing tags are applied.
void TestInfoFetcher::sidMapping()
{
    QFETCH(QByteArray, document);
    QFETCH(Record, expected);
    const QJsonObject sid = jsonObject(document);
    const Record actual = InfoFetcher::parse_sid_json(sid, InfoFetcher::tag_order(document));
    COMPARE_RECORD(actual, expected);
}

// Starts from the complete fixture and spoils one thing per row, so that each failure has a single
// cause.
void TestInfoFetcher::sidErrors_data()
{
    QTest::addColumn<QByteArray>("document");
    const QJsonObject full = jsonObject(dataFile(u"sid.json"_s));
    // Every key in this list is required; removing any one of them must make the parser throw.
    for (const char *key : { "firmware", "schedule_running", "status_list", "up_time", "lamp_mode", "group_address",
                             "light_setting", "tags", "product_info" }) {
        QJsonObject sid = full;
        sid.remove(QString::fromLatin1(key));
        QTest::addRow("without %s", key) << QJsonDocument(sid).toJson();
    }
    // From here on the keys exist but their contents are incomplete or malformed. Each row begins
    // again from full, so earlier changes do not add up.
    QJsonObject sid = full;
    sid[u"product_info"_s] = QJsonObject { { u"b"_s, 1 } };
    QTest::newRow("product_info without a") << QJsonDocument(sid).toJson();
    sid = full;
    sid[u"light_setting"_s] = QJsonArray { QJsonObject { { u"wavelength"_s, 450 } } };
    QTest::newRow("channel without intensity") << QJsonDocument(sid).toJson();
    sid = full;
    // latest_setting may be absent, which gives "-", but once present it must contain a time.
    sid[u"latest_setting"_s] = QJsonObject {};
    QTest::newRow("latest_setting without time") << QJsonDocument(sid).toJson();
    sid = full;
    sid[u"group_address"_s] = u"239.1"_s;
    QTest::newRow("bad group address") << QJsonDocument(sid).toJson();
}

void TestInfoFetcher::sidErrors()
{
    QFETCH(QByteArray, document);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, InfoFetcher::parse_sid_json(jsonObject(document)));
}

// tag_order() works on the raw text, so the rows probe what a simple text scan would get wrong:
// nesting, escapes, brackets inside strings and repeated keys.
void TestInfoFetcher::tagOrder_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("document order") << QByteArray(R"({"tags": {"b": 1, "A": 2, "a": 3}})")
                                    << QStringList { u"b"_s, u"A"_s, u"a"_s };
    // Three traps in one document: the tags object inside x is not at the top level, the escaped
    // quote and brace belong to a key, and the "}" and "]" texts must not close anything. The
    // inner keys q and y are not reported.
    QTest::newRow("nested values and escapes")
        << QByteArray(R"({"x": {"tags": {"no": 1}}, "tags": {"n\"a{me": [1, {"q": "}"}], "z": {"y": 2}, "b": "]"}})")
        << QStringList { u"n\"a{me"_s, u"z"_s, u"b"_s };
    QTest::newRow("later tags object replaces earlier")
        << QByteArray(R"({"tags": {"a": 1}, "tags": {"b": 2}})") << QStringList { u"b"_s };
    // When tags is a text, the next object must not be taken in its place, so c is not listed.
    QTest::newRow("tags that is no object") << QByteArray(R"({"tags": "a", "b": {"c": 1}})") << QStringList();
    QTest::newRow("text value named tags") << QByteArray(R"({"a": "tags", "b": {"c": 1}})") << QStringList();
    QTest::newRow("no tags") << QByteArray(R"({"a": 1})") << QStringList();
}

void TestInfoFetcher::tagOrder()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, expected);
    QCOMPARE(InfoFetcher::tag_order(json), expected);
}

// The wifi_status, wifi_ssid and wifi_db keys come from the connected entry only. wifi_db keeps
// the number -61, while rssi in the list is the text "-61".
void TestInfoFetcher::wifiList_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<Record>("expected");

    const Record barn { { u"ssid"_s, u"Barn WLAN"_s }, { u"rssi"_s, u"-61"_s }, { u"security"_s, u"WPA2"_s } };
    const Record office { { u"ssid"_s, u"Office"_s }, { u"rssi"_s, u"-80"_s }, { u"security"_s, u"WPA2"_s } };
    QTest::newRow("connected network") << dataFile(u"wifi_list.json"_s)
                                       << Record {
                                              { u"wifi_aps"_s, QVariantList { rec(barn), rec(office) } },
                                              { u"wifi_status"_s, u"Connected"_s },
                                              { u"wifi_ssid"_s, u"Barn WLAN"_s },
                                              { u"wifi_db"_s, qlonglong(-61) },
                                          };
    // The text "yes" does not count as connected, so no connection keys appear. The entry names no
    // security, and the result has WPA2 for it.
    QTest::newRow("not connected") << QByteArray(R"([{"ssid": "Office", "signal_strength": -80, "connected": "yes"}])")
                                   << Record { { u"wifi_aps"_s, QVariantList { rec(office) } } };
    // Entries without an ssid, and entries that are not objects such as 5, are skipped. With
    // nothing left, wifi_aps is not written.
    QTest::newRow("no ssid anywhere") << QByteArray(R"([{"bssid": "x"}, 5])") << Record();
    QTest::newRow("empty list") << QByteArray("[]") << Record();
}

void TestInfoFetcher::wifiList()
{
    QFETCH(QByteArray, document);
    QFETCH(Record, expected);
    const Record actual = InfoFetcher::parse_wifi_list(QJsonDocument::fromJson(document).array());
    COMPARE_RECORD(actual, expected);
}

// Checks the log output of parse_wifi_list(), which prints a line per named network and, for an
// unnamed one, a notice followed by the entry itself.
void TestInfoFetcher::wifiListLines()
{
    StdoutCapture capture;
    InfoFetcher::parse_wifi_list(QJsonDocument::fromJson(dataFile(u"wifi_list.json"_s)).array());
    const QStringList lines = capture.lines();
    QCOMPARE(lines,
             (QStringList { u"Found wifi ssid: Barn WLAN"_s, u"No ssid found"_s, u"{\"bssid\":\"aa:bb:cc:dd:ee:ff\"}"_s,
                            u"Found wifi ssid: Office"_s }));

    // The network without a signal loses the whole list.
    const QJsonArray broken =
        QJsonDocument::fromJson(R"([{"ssid": "Barn", "signal_strength": -1}, {"ssid": "X"}])").array();
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, InfoFetcher::parse_wifi_list(broken));
    // The networks read before the failure are still logged.
    QCOMPARE(capture.lines().mid(lines.size()), QStringList { u"Found wifi ssid: Barn"_s });
}

// Large inputs through the same parsers, checking that no entry is lost and that the last of the
// competing tags still decides.
void TestInfoFetcher::largeDocuments()
{
    // Many tags and networks: every one counts, in document order.
    QJsonObject sid = jsonObject(dataFile(u"sid.json"_s));
    QByteArray tags = "{";
    for (int i = 0; i < 20000; ++i)
        tags += "\"t" + QByteArray::number(i) + "\":\"v\",";
    tags += "\"Name\":\"first\",\"g\\u0072oup\":\"G\",\"name\":\"last\"}";
    QByteArray json = QJsonDocument(sid).toJson(QJsonDocument::Compact);
    // Inserts the new object right after "tags": (7 characters). The old value is kept behind the
    // key "unused", so the document stays valid. This relies on the compact format, which puts no
    // space after the colon.
    json.replace(json.indexOf("\"tags\":") + 7, 0, tags + ",\"unused\":");
    const QJsonObject parsed = QJsonDocument::fromJson(json).object();
    // A mistake in the splice would give an empty object; this shows it here and not as a puzzling
    // exception from the parser.
    QVERIFY(!parsed.isEmpty());
    const Record record = InfoFetcher::parse_sid_json(parsed, InfoFetcher::tag_order(json));
    QCOMPARE(record.value(u"name"_s), QVariant(u"last"_s));
    QCOMPARE(record.value(u"group_name"_s), QVariant(u"G"_s));

    QJsonArray networks;
    for (int i = 0; i < 5000; ++i)
        networks.append(QJsonObject { { "ssid", QString::number(i) }, { "signal_strength", -i } });
    StdoutCapture capture;
    const QVariantList aps = InfoFetcher::parse_wifi_list(networks).value(u"wifi_aps"_s).toList();
    QCOMPARE(aps.size(), 5000);
    QCOMPARE(aps.last().value<Record>().value(u"rssi"_s), QVariant(u"-4999"_s));
    const QStringList lines = capture.lines();
    QCOMPARE(lines.size(), 5000);
    QCOMPARE(lines.last(), u"Found wifi ssid: 4999"_s);
}

// The address is cut at the last colon only: "lamp:80:81" loses ":81" and keeps "lamp:80".
void TestInfoFetcher::address_data()
{
    QTest::addColumn<QString>("recordIp");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << u"10.9.0.5"_s << u"10.9.0.5"_s;
    QTest::newRow("port suffix") << u"10.9.0.5:8080"_s << u"10.9.0.5"_s;
    QTest::newRow("from the last colon") << u"lamp:80:81"_s << u"lamp:80"_s;
}

void TestInfoFetcher::address()
{
    QFETCH(QString, recordIp);
    QFETCH(QString, expected);
    const DevicePtr lamp = makeLamp(u"M7"_s, recordIp);
    // Declared before the fetchers that are given a pointer to it, so it is destroyed after them.
    ResponseQueue queue;
    InfoFetcher fetcher(lamp, &queue);
    QCOMPARE(fetcher.ip(), expected);
    QCOMPARE(fetcher.lamp_api().ip(), expected);
    QCOMPARE(fetcher.device(), lamp);

    // The device hands out the same fetcher type.
    std::unique_ptr<GenericInfoFetcher> created(lamp->get_info(&queue, nullptr));
    QVERIFY(qobject_cast<InfoFetcher *>(created.get()));
    QCOMPARE(created->ip(), expected);
}

// In the last row the record does have an address, but nothing is left of ":80" once the port is
// cut off, so it must be refused like an empty one.
void TestInfoFetcher::noAddress_data()
{
    QTest::addColumn<QString>("recordIp");
    QTest::newRow("absent") << QString();
    QTest::newRow("empty") << u""_s;
    QTest::newRow("port only") << u":80"_s;
}

void TestInfoFetcher::noAddress()
{
    QFETCH(QString, recordIp);
    const DevicePtr lamp = makeLamp(u"M7"_s, recordIp);
    ResponseQueue queue;
    // Caught by hand because the message is checked as well as the type. The constructor itself
    // has to throw, so no fetcher exists without an address.
    try {
        InfoFetcher fetcher(lamp, &queue);
        QFAIL("a fetcher without address was made");
    } catch (const std::invalid_argument &e) {
        QCOMPARE(QString::fromUtf8(e.what()), u"The IP is not defined for this device"_s);
    }
}

// The expected Records are built with the parsers themselves. These rows therefore test which
// documents are requested and how results are merged; the mapping is covered by the cases above.
void TestInfoFetcher::fetch_data()
{
    QTest::addColumn<QString>("model");
    // path -> body; a missing path answers 404.
    QTest::addColumn<QVariantMap>("documents");
    QTest::addColumn<Record>("expected");
    QTest::addColumn<QStringList>("requested");
    QTest::addColumn<QStringList>("lines");

    const QStringList m7Docs { u"diag.xml"_s, u"status.xml"_s, u"ssid.xml"_s };
    const Record diagOnly = InfoFetcher::parse_info_dict(xml(dataFile(u"diag.xml"_s)));

    // The other two documents answer 404. They are still requested, and what diag.xml gave is
    // enough for a successful fetch.
    QTest::newRow("M7 with diag.xml only") << u"M7"_s << QVariantMap { { u"diag.xml"_s, dataFile(u"diag.xml"_s) } }
                                           << diagOnly << m7Docs << QStringList { u"info emitted"_s };

    Record all = diagOnly;
    all.merge(InfoFetcher::parse_info_dict(xml(dataFile(u"status.xml"_s))));
    all.merge(InfoFetcher::parse_info_dict(xml(dataFile(u"ssid.xml"_s))));
    // status.xml wins; the follower address only diag.xml gave stays.
    QCOMPARE(all.value(u"mode"_s), QVariant(u"Independent"_s));
    QCOMPARE(all.value(u"group_id"_s), QVariant(qint64(-1)));
    QCOMPARE(all.value(u"status"_s), QVariant(u"OK"_s));
    QCOMPARE(all.value(u"on_schedule"_s), QVariant(u"1"_s));
    QCOMPARE(all.value(u"master_ip"_s), QVariant(u"239.1.2.3"_s));
    const QVariantMap m7All { { u"diag.xml"_s, dataFile(u"diag.xml"_s) },
                              { u"status.xml"_s, dataFile(u"status.xml"_s) },
                              { u"ssid.xml"_s, dataFile(u"ssid.xml"_s) } };
    QTest::newRow("M7 with every document") << u"M7"_s << m7All << all << m7Docs << QStringList();
    QTest::newRow("ov in lower case is read as M7") << u"ov"_s << m7All << all << m7Docs << QStringList();

    const Record sidRecord = InfoFetcher::parse_sid_json(jsonObject(dataFile(u"sid.json"_s)),
                                                         InfoFetcher::tag_order(dataFile(u"sid.json"_s)));
    // diag.xml is served too, so its absence from the requested list shows that the fetcher did
    // not ask for it.
    QTest::newRow("WK from sid.json only")
        << u"WK"_s
        << QVariantMap { { u"sid.json"_s, dataFile(u"sid.json"_s) }, { u"diag.xml"_s, dataFile(u"diag.xml"_s) } }
        << sidRecord << QStringList { u"sid.json"_s } << QStringList { u"info emitted"_s };

    Record ov = sidRecord;
    ov.merge(InfoFetcher::parse_wifi_list(QJsonDocument::fromJson(dataFile(u"wifi_list.json"_s)).array()));
    QTest::newRow("OV with Wi-Fi list") << u"OV"_s
                                        << QVariantMap { { u"sid.json"_s, dataFile(u"sid.json"_s) },
                                                         { u"api/wifi/list"_s, dataFile(u"wifi_list.json"_s) } }
                                        << ov << QStringList { u"sid.json"_s, u"api/wifi/list"_s }
                                        << QStringList { u"Found wifi ssid: Office"_s };
    // "[1," is not valid JSON. The Wi-Fi list is an extra: its loss is logged, but the sid.json
    // result is kept and no new attempt is made.
    QTest::newRow("OV with broken Wi-Fi list")
        << u"OV"_s
        << QVariantMap { { u"sid.json"_s, dataFile(u"sid.json"_s) }, { u"api/wifi/list"_s, QByteArray("[1,") } }
        << sidRecord << QStringList { u"sid.json"_s, u"api/wifi/list"_s }
        << QStringList { u"No Orvex wifi data found"_s, u"info emitted"_s };
    // Here the JSON is valid but the parser throws. The outcome is the same: sid.json's Record is
    // kept, and each path is requested once.
    QTest::newRow("OV Wi-Fi entry without signal strength")
        << u"OV"_s
        << QVariantMap { { u"sid.json"_s, dataFile(u"sid.json"_s) },
                         { u"api/wifi/list"_s, QByteArray(R"([{"ssid": "Barn"}])") } }
        << sidRecord << QStringList { u"sid.json"_s, u"api/wifi/list"_s } << QStringList { u"send_query error"_s };
}

// Runs a complete fetch against the served documents. run() blocks until the fetch is over, so
// everything can be checked right after it.
void TestInfoFetcher::fetch()
{
    if (!m_isolated)
        QSKIP("needs a private network namespace (root and unshare)");
    QFETCH(QString, model);
    QFETCH(QVariantMap, documents);
    QFETCH(Record, expected);
    QFETCH(QStringList, requested);
    QFETCH(QStringList, lines);

    LampHttpServer lamp(u"127.0.0.1"_s, 80);
    QVERIFY(lamp.listening());
    for (auto it = documents.cbegin(); it != documents.cend(); ++it)
        lamp.serve(it.key(), LampHttpServer::ok(it.value().toByteArray()));

    // The record's port is not the lamp's web port: the fetcher drops it.
    const DevicePtr device = makeLamp(model, u"127.0.0.1:8080"_s);
    ResponseQueue queue;
    InfoFetcher fetcher(device, &queue);
    QSignalSpy working(&fetcher, &GenericInfoFetcher::working);
    QSignalSpy errors(&fetcher, &GenericInfoFetcher::error);
    QSignalSpy finished(&fetcher, &GenericInfoFetcher::finished);
    StdoutCapture capture;
    fetcher.run();

    QCOMPARE(queue.size(), 1);
    const FetchResult result = std::get<FetchResult>(queue.take());
    QCOMPARE(result.deviceId, 4242);
    QVERIFY(result.succeeded);
    COMPARE_RECORD(result.record, expected);

    // One attempt: each document once, nothing else.
    QStringList paths;
    // Request targets begin with a slash, while the expected lists do not.
    for (const QString &target : lamp.requests())
        paths << target.mid(1);
    QCOMPARE(paths, requested);

    for (const QString &line : lines)
        QVERIFY2(capture.contains(line), qPrintable(line));
    QVERIFY(capture.lines().contains(u"[m7-ife 127.0.0.1] Finished fetching info"_s));
    // A successful fetch emits working once, with true, and no error; neverAnswering() checks the
    // opposite.
    QCOMPARE(working.size(), 1);
    QCOMPARE(working.first().first().toBool(), true);
    QCOMPARE(errors.size(), 0);
    QCOMPARE(finished.size(), 1);
    // The hold on the device ends with the fetch.
    QVERIFY(!fetcher.device());
}

// The first sid.json lacks product_info and makes the parser throw. Unlike a bad Wi-Fi list, this
// costs the whole attempt, so the document is requested again.
void TestInfoFetcher::retryAfterBrokenSid()
{
    if (!m_isolated)
        QSKIP("needs a private network namespace (root and unshare)");
    QJsonObject broken = jsonObject(dataFile(u"sid.json"_s));
    broken.remove(u"product_info"_s);
    LampHttpServer lamp(u"127.0.0.1"_s, 80);
    QVERIFY(lamp.listening());
    // The replies in the list are used one per request: the broken document first, then the
    // complete one.
    lamp.serve(u"sid.json"_s,
               QList<LampHttpServer::Reply> { LampHttpServer::ok(QJsonDocument(broken).toJson()),
                                              LampHttpServer::ok(dataFile(u"sid.json"_s)) });

    const DevicePtr device = makeLamp(u"WK"_s, u"127.0.0.1"_s);
    ResponseQueue queue;
    InfoFetcher fetcher(device, &queue);
    StdoutCapture capture;
    QElapsedTimer clock;
    clock.start();
    fetcher.run();

    // Both replies come at once, so the second or more measured here is the fetcher's wait between
    // attempts.
    QVERIFY(clock.elapsed() >= 1000);
    QCOMPARE(lamp.count(u"sid.json"_s), 2);
    QCOMPARE(queue.size(), 1);
    const FetchResult result = std::get<FetchResult>(queue.take());
    QVERIFY(result.succeeded);
    QCOMPARE(result.record.value(u"serial_nr"_s), QVariant(u"OV-0042"_s));
    QVERIFY(capture.lines().contains(u"[m7-ife 127.0.0.1] send_query error"_s));
}

// Checks the end of a failed fetch: a result is still queued, marked as not succeeded, so a
// consumer of the queue hears about the lamp in either case.
void TestInfoFetcher::neverAnswering()
{
    if (!m_isolated)
        QSKIP("needs a private network namespace (root and unshare)");
    // Nothing listens on port 80: every request is refused at once.
    const DevicePtr device = makeLamp(u"M7"_s, u"127.0.0.1"_s);
    ResponseQueue queue;
    InfoFetcher fetcher(device, &queue);
    QSignalSpy working(&fetcher, &GenericInfoFetcher::working);
    QSignalSpy errors(&fetcher, &GenericInfoFetcher::error);
    QSignalSpy finished(&fetcher, &GenericInfoFetcher::finished);
    StdoutCapture capture;
    QElapsedTimer clock;
    clock.start();
    fetcher.run();

    // Refused connections cost next to no time, so these six seconds are the waits around the
    // three attempts counted below.
    QVERIFY(clock.elapsed() >= 6000);
    QCOMPARE(queue.size(), 1);
    const FetchResult result = std::get<FetchResult>(queue.take());
    QCOMPARE(result.deviceId, 4242);
    QVERIFY(!result.succeeded);
    // The failure result holds this one field and nothing of the lamp's earlier data.
    COMPARE_RECORD(result.record, (Record { { u"status"_s, u"Unavailable"_s } }));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first(), (QVariantList { u"Error"_s, u"Could not fetch any data from the device"_s }));
    QCOMPARE(working.size(), 0);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(capture.text().count(u"Getting file: http://127.0.0.1/diag.xml"_s), 3);
    // The three attempts are logged separately, but the final failure is logged once.
    QCOMPARE(capture.lines().filter(u"[m7-ife 127.0.0.1] Could not connect to device"_s).size(), 1);
    QVERIFY(!capture.contains(u"info emitted"_s));
}

void TestInfoFetcher::unansweredDocumentEndsAttempt_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("firstPath");
    // The first document's first reply; later requests for it are answered.
    QTest::addColumn<LampHttpServer::Reply>("firstReply");
    QTest::addColumn<QStringList>("requested");
    // A lower bound in milliseconds; too early a finish would mean that a timeout or a wait was
    // skipped.
    QTest::addColumn<int>("atLeastMs");

    // The unanswered diag.xml ends attempt one, so status.xml and ssid.xml appear only after the
    // second diag.xml request.
    const QStringList again { u"diag.xml"_s, u"diag.xml"_s, u"status.xml"_s, u"ssid.xml"_s };
    // No answer at all: the attempt ends there, the next one reads everything.
    QTest::newRow("M7 stalled") << u"M7"_s << u"diag.xml"_s << LampHttpServer::silent() << again << 5000;
    // 5000 is the 4 s allowed for silence plus the wait of at least 1 s before the next attempt.
    // This drip and the next differ in their last argument alone, 5000 against 1000: the first is
    // given up as stalled, the second is not.
    QTest::newRow("M7 stalled after the head")
        << u"M7"_s << u"diag.xml"_s << LampHttpServer::drip(dataFile(u"diag.xml"_s), 1, 5000) << again << 5000;
    // A reply that drips without stalling is cut at the bound of the whole
    // request (30 s); the lamp is not asked for its other documents then.
    QTest::newRow("M7 cut at the whole-request bound")
        << u"M7"_s << u"diag.xml"_s << LampHttpServer::drip(dataFile(u"diag.xml"_s), 1, 1000) << again << 30000;
    QTest::newRow("M7 reset") << u"M7"_s << u"diag.xml"_s << LampHttpServer::reset() << again << 1000;
    QTest::newRow("OV stalled") << u"OV"_s << u"sid.json"_s << LampHttpServer::silent()
                                << QStringList { u"sid.json"_s, u"sid.json"_s, u"api/wifi/list"_s } << 5000;
    // An answer with an error status is an answer: the other documents are still read.
    QTest::newRow("M7 error status") << u"M7"_s << u"diag.xml"_s << LampHttpServer::status(500)
                                     << QStringList { u"diag.xml"_s, u"status.xml"_s, u"ssid.xml"_s } << 0;
}

void TestInfoFetcher::unansweredDocumentEndsAttempt()
{
    if (!m_isolated)
        QSKIP("needs a private network namespace (root and unshare)");
    QFETCH(QString, model);
    QFETCH(QString, firstPath);
    QFETCH(LampHttpServer::Reply, firstReply);
    QFETCH(QStringList, requested);
    QFETCH(int, atLeastMs);

    LampHttpServer lamp(u"127.0.0.1"_s, 80);
    QVERIFY(lamp.listening());
    const QByteArray first = dataFile(firstPath == u"sid.json"_s ? u"sid.json"_s : u"diag.xml"_s);
    // The second reply is the real document. In the error status row it stays unused, because that
    // row expects a single request for diag.xml.
    lamp.serve(firstPath, QList<LampHttpServer::Reply> { firstReply, LampHttpServer::ok(first) });
    if (model == u"M7"_s) {
        lamp.serve(u"status.xml"_s, LampHttpServer::ok(dataFile(u"status.xml"_s)));
        lamp.serve(u"ssid.xml"_s, LampHttpServer::ok(dataFile(u"ssid.xml"_s)));
    } else {
        lamp.serve(u"api/wifi/list"_s, LampHttpServer::ok(dataFile(u"wifi_list.json"_s)));
    }

    const DevicePtr device = makeLamp(model, u"127.0.0.1"_s);
    ResponseQueue queue;
    InfoFetcher fetcher(device, &queue);
    StdoutCapture capture;
    QElapsedTimer clock;
    clock.start();
    fetcher.run();

    // The measured time is put in the message, since the condition alone would not tell how far
    // off it was.
    QVERIFY2(clock.elapsed() >= atLeastMs, qPrintable(QString::number(clock.elapsed())));
    QStringList paths;
    for (const QString &target : lamp.requests())
        paths << target.mid(1);
    QCOMPARE(paths, requested);
    QCOMPARE(queue.size(), 1);
    const FetchResult result = std::get<FetchResult>(queue.take());
    QVERIFY(result.succeeded);
    QVERIFY(!result.record.isEmpty());
}

// Both ways of keeping a request open: no bytes at all, and bytes that keep arriving so that the
// silence limit does not end it.
void TestInfoFetcher::cancelDuringRequest_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<LampHttpServer::Reply>("reply");
    QTest::newRow("silent M7") << u"M7"_s << LampHttpServer::silent();
    QTest::newRow("dripping OV") << u"OV"_s << LampHttpServer::drip(QByteArray(500, ' '), 1, 900);
}

void TestInfoFetcher::cancelDuringRequest()
{
    if (!m_isolated)
        QSKIP("needs a private network namespace (root and unshare)");
    QFETCH(QString, model);
    QFETCH(LampHttpServer::Reply, reply);
    LampHttpServer lamp(u"127.0.0.1"_s, 80);
    QVERIFY(lamp.listening());
    // Answers whatever path comes first, so the test does not depend on which document the model
    // starts with.
    lamp.serveAny(reply);
    const DevicePtr device = makeLamp(model, u"127.0.0.1"_s);
    ResponseQueue queue;
    InfoFetcher fetcher(device, &queue);
    StdoutCapture capture;
    // run() occupies this thread, so cancel() has to come from another one. The 300 ms give the
    // request time to start. The lambda refers to fetcher, which must outlive the thread.
    std::thread closing([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fetcher.cancel();
    });
    QElapsedTimer clock;
    clock.start();
    fetcher.run();
    // Taken before join() so that it covers run() alone. The join comes before any check, because
    // a failing check returns from the function, and destroying a thread that was not joined ends
    // the program.
    const qint64 elapsed = clock.elapsed();
    closing.join();

    // The request under way is aborted, not waited out (4 s of silence, or
    // a drip that never stalls).
    QVERIFY2(elapsed < 1300, qPrintable(QString::number(elapsed)));
    // A cancelled fetch queues nothing, neither data nor an "Unavailable" Record, so a consumer
    // must not wait for a result.
    QCOMPARE(queue.size(), 0);
    QVERIFY(capture.lines().contains(u"[m7-ife 127.0.0.1] Fetch cancelled"_s));
    // One request in total: cancelling starts neither the next document nor another attempt.
    QCOMPARE(lamp.rawRequests().size(), 1);
}

int main(int argc, char **argv)
{
    // The fetch cases serve lamp documents on port 80, so they run in a network
    // namespace of their own; the mapping cases run either way.
    const bool isolated = TestNetns::enter(argc, argv, u"true"_s);
    QCoreApplication app(argc, argv);
    TestInfoFetcher test(isolated);
    return QTest::qExec(&test, argc, argv);
}

#include "test_info_fetcher.moc"
