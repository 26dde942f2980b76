// The inventory as files: every column filled from the lamp's record, and
// lamp-supplied text read back from CSV and JSON as the same text, never as a
// spreadsheet formula.

#include "core/commissioning/csv_codec.h"
#include "core/commissioning/inventory_writer.h"
#include "core/lamps/device_groups.h"
#include "core/record_fields.h"
#include "lamp_record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// A follower of group 239.1.2.3 with every field an inventory shows.
DevicePtr fullLamp()
{
    // The group id is the group's address as one 32-bit number: 239·2^24 + 1·2^16 + 2·2^8 + 3 =
    // 4009820675, which the group address column shows as 239.1.2.3. It does not fit a signed
    // 32-bit int, hence the LL.
    DevicePtr lamp = LampRecord(7)
                         .wired(u"10.0.0.7"_s)
                         .serial(u"hw-7"_s)
                         .with(Field::serial_nr, u"SN-0007"_s)
                         .with(Field::name, u"Bay 7"_s)
                         .with(Field::dns, QStringList { u"10.0.0.53"_s, u"10.0.0.54"_s })
                         .with(Field::mac_wifi, u"64:1A:22:80:00:07"_s)
                         .with(Field::ip_wifi, u"10.1.0.7"_s)
                         .with(Field::wifi_ssid, u"greenhouse"_s)
                         .with(Field::wifi_db, u"-67"_s)
                         .with(Field::mode, u"slave"_s)
                         .with(Field::group_id, 4009820675LL)
                         .with(Field::group_name, u"its own tag"_s)
                         .with(Field::wavelengths, QStringList { u"450"_s, u"660"_s, u"5700"_s })
                         .with(Field::intensities, QVariantList { 100, 0, 1000 })
                         .with(Field::on_schedule, true)
                         .with(Field::status, u"OK"_s)
                         .device(7);
    // Gives the lamp a time of last contact. columns() expects the state SEEN and jsonTypes() a
    // recent last_seen; a lamp without this call reports MISSING and an empty time.
    lamp->set_seen();
    return lamp;
}

// Decodes and parses without a row limit. Either failure gives an empty list, so callers must
// check the size before they index. With `unguard` false the guard apostrophe stays on, which
// shows the cell as a spreadsheet would receive it.
QList<QStringList> csvRows(const QByteArray &bytes, bool unguard = true)
{
    QString text;
    QString error;
    if (!CsvCodec::decodeUtf8(bytes, &text, &error))
        return {};
    QList<CsvCodec::Row> rows;
    if (!CsvCodec::parse(text, &rows, &error, -1, CsvCodec::SEPARATOR, unguard))
        return {};
    QList<QStringList> fields;
    for (const CsvCodec::Row &row : std::as_const(rows))
        fields << row.fields;
    return fields;
}

} // namespace

// The slots build lamps with LampRecord, turn them into InventoryRow values and check those
// directly or after InventoryWriter has written them. CSV goes back through csvRows() and JSON
// through Qt's own parser.
class TestInventoryWriter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() before each table row as well as each plain slot. The group names live
    // outside this object, so without the reset the name that columns() stores would reach
    // jsonTypes(), which expects the lamp's own tag.
    void init() { deviceGroups().reset(); }
    void columns_data();
    void columns();
    void jsonTypes();
    void independentLampHasNoGroup();
    void scheduleRunning_data();
    void scheduleRunning();
    void hostileTextRoundTrips_data();
    void hostileTextRoundTrips();
    void rowsInSerialOrder();
    void formatBySuffix_data();
    void formatBySuffix();
    void writesTheWholeFileOrSaysWhy();
};

void TestInventoryWriter::columns_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("expected");
    // Names the table row after the column's heading, so a failure says which column is wrong.
    // LAST_SEEN has no row because its value depends on the clock; jsonTypes() checks it.
    const auto row = [](InventoryRow::Column column, const QString &expected) {
        QTest::newRow(qPrintable(InventoryRow::columnNames()[column])) << int(column) << expected;
    };
    row(InventoryRow::SERIAL, u"SN-0007"_s);
    // fullLamp() does not set this MAC, nor the family, firmware, netmask and gateway expected
    // below. They come from the LampRecord builder, so a change to its defaults must be followed
    // here.
    row(InventoryRow::MAC, u"64:1A:22:00:00:07"_s);
    row(InventoryRow::NAME, u"Bay 7"_s);
    row(InventoryRow::FAMILY, u"M7"_s);
    row(InventoryRow::FIRMWARE, u"1.0"_s);
    row(InventoryRow::STATE, u"SEEN"_s);
    row(InventoryRow::STATUS, u"OK"_s);
    row(InventoryRow::GROUP, u"North"_s);
    // The record says "slave" in its mode field; the inventory writes the role as follower.
    row(InventoryRow::ROLE, u"follower"_s);
    row(InventoryRow::GROUP_ADDRESS, u"239.1.2.3"_s);
    row(InventoryRow::DHCP, u"false"_s);
    row(InventoryRow::IP, u"10.0.0.7"_s);
    row(InventoryRow::NETMASK, u"255.0.0.0"_s);
    row(InventoryRow::GATEWAY, u"127.0.0.1"_s);
    row(InventoryRow::DNS1, u"10.0.0.53"_s);
    row(InventoryRow::DNS2, u"10.0.0.54"_s);
    row(InventoryRow::MAC_WIFI, u"64:1A:22:80:00:07"_s);
    row(InventoryRow::IP_WIFI, u"10.1.0.7"_s);
    row(InventoryRow::WIFI_SSID, u"greenhouse"_s);
    row(InventoryRow::WIFI_SIGNAL, u"-67"_s);
    // The record holds bare numbers and the unit is added on the way out: 450 and 660 get nm, 5700
    // gets K. Colons join the list so that it fits one CSV cell without quotes.
    row(InventoryRow::WAVELENGTHS, u"450nm:660nm:5700K"_s);
    row(InventoryRow::INTENSITIES, u"100:0:1000"_s);
    row(InventoryRow::SCHEDULE_RUNNING, u"true"_s);
}

void TestInventoryWriter::columns()
{
    QFETCH(int, column);
    QFETCH(QString, expected);
    // The tree's name for the group wins over a follower's own tag.
    deviceGroups().store(4009820675LL, u"North"_s);
    const DevicePtr lamp = fullLamp();
    const QList<QStringList> rows = csvRows(InventoryWriter::csv(InventoryRow::fromDevices({ lamp })));
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0], InventoryRow::columnNames());
    // A failed QCOMPARE returns from the slot, so this check and the one on the row count also
    // protect the indexing below.
    QCOMPARE(rows[1].size(), int(InventoryRow::COLUMN_COUNT));
    QCOMPARE(rows[1][column], expected);
}

void TestInventoryWriter::jsonTypes()
{
    const DevicePtr lamp = fullLamp();
    // last_seen drops the milliseconds, so a lamp seen at 12:00:00.900 is written as 12:00:00,
    // earlier than the true moment. Taking one second off the lower bound absorbs that loss.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const QJsonDocument document = QJsonDocument::fromJson(InventoryWriter::json(InventoryRow::fromDevices({ lamp })));
    QVERIFY(document.isArray());
    QCOMPARE(document.array().size(), 1);
    const QJsonObject object = document.array().first().toObject();
    QCOMPARE(object.keys().size(), int(InventoryRow::COLUMN_COUNT));
    QCOMPARE(object.value(u"dhcp"_s), QJsonValue(false));
    QCOMPARE(object.value(u"schedule_running"_s), QJsonValue(true));
    // The record holds the text "-67", and JSON gets a number. Lists likewise become arrays here
    // instead of the colon-joined text of the CSV.
    QCOMPARE(object.value(u"wifi_signal"_s), QJsonValue(-67));
    QCOMPARE(object.value(u"intensities"_s), QJsonValue(QJsonArray { 100, 0, 1000 }));
    QCOMPARE(object.value(u"wavelengths"_s), QJsonValue(QJsonArray { u"450nm"_s, u"660nm"_s, u"5700K"_s }));
    // No name was stored for the group in this slot, so the lamp's own tag is used; columns()
    // covers the case where a stored name wins.
    QCOMPARE(object.value(u"group"_s), QJsonValue(u"its own tag"_s));
    // ISO 8601 in UTC, to the second.
    const QString lastSeen = object.value(u"last_seen"_s).toString();
    QVERIFY2(QRegularExpression(u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"_s).match(lastSeen).hasMatch(),
             qPrintable(lastSeen));
    const QDateTime seen = QDateTime::fromString(lastSeen, Qt::ISODate);
    QVERIFY(seen >= before && seen <= QDateTime::currentDateTimeUtc());
}

void TestInventoryWriter::independentLampHasNoGroup()
{
    // Never fetched: no role yet, no time seen; an independent one keeps no group.
    const DevicePtr fresh = LampRecord(1).serial(u"SN-1"_s).device(1);
    const DevicePtr alone = LampRecord(2)
                                .serial(u"SN-2"_s)
                                .with(Field::mode, u"independent"_s)
                                .with(Field::group_name, u"left behind"_s)
                                .device(2);
    // The lamps go in as SN-2, SN-1 and come out sorted by serial, so rows[0] is the fresh lamp
    // and rows[1] the independent one.
    const QList<InventoryRow> rows = InventoryRow::fromDevices({ alone, fresh });
    QCOMPARE(rows[0].text(InventoryRow::SERIAL), u"SN-1"_s);
    QCOMPARE(rows[0].text(InventoryRow::ROLE), QString());
    QCOMPARE(rows[0].text(InventoryRow::STATE), u"MISSING"_s);
    QCOMPARE(rows[0].text(InventoryRow::LAST_SEEN), QString());
    QCOMPARE(rows[1].text(InventoryRow::ROLE), u"independent"_s);
    // The record still holds "left behind" as a group name, but the mode decides: an independent
    // lamp shows neither a group nor an address.
    QCOMPARE(rows[1].text(InventoryRow::GROUP), QString());
    QCOMPARE(rows[1].text(InventoryRow::GROUP_ADDRESS), QString());
    const QJsonObject object = rows[0].toJson();
    // An unknown yes-or-no value is null in JSON, so a reader can tell it from false. An unknown
    // list is an empty array, not null.
    QCOMPARE(object.value(u"dhcp"_s), QJsonValue(QJsonValue::Null));
    QCOMPARE(object.value(u"intensities"_s), QJsonValue(QJsonArray()));
}

// The field may arrive as a boolean or as a word. Running and Stopped are turned into true and
// false, another word such as Paused passes through unchanged, and a missing value gives empty
// text.
void TestInventoryWriter::scheduleRunning_data()
{
    QTest::addColumn<QVariant>("onSchedule");
    QTest::addColumn<QString>("expected");
    QTest::newRow("boolean true") << QVariant(true) << u"true"_s;
    QTest::newRow("boolean false") << QVariant(false) << u"false"_s;
    QTest::newRow("Running") << QVariant(u"Running"_s) << u"true"_s;
    QTest::newRow("Stopped") << QVariant(u"Stopped"_s) << u"false"_s;
    QTest::newRow("other words stay") << QVariant(u"Paused"_s) << u"Paused"_s;
    QTest::newRow("absent") << QVariant() << QString();
}

void TestInventoryWriter::scheduleRunning()
{
    QFETCH(QVariant, onSchedule);
    QFETCH(QString, expected);
    const DevicePtr lamp = LampRecord(4).serial(u"SN-4"_s).with(Field::on_schedule, onSchedule).device(4);
    QCOMPARE(InventoryRow::fromDevice(*lamp).text(InventoryRow::SCHEDULE_RUNNING), expected);
}

void TestInventoryWriter::hostileTextRoundTrips_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("semicolon and comma") << u"Bay 1; row 2, left"_s;
    QTest::newRow("quotes") << u"\"Big\" \"\""_s;
    QTest::newRow("CRLF") << u"two\r\nlines"_s;
    QTest::newRow("LF") << u"two\nlines"_s;
    QTest::newRow("lone CR") << u"two\rlines"_s;
    QTest::newRow("=") << u"=HYPERLINK(\"http://x\",\"y\")"_s;
    QTest::newRow("+") << u"+1+1"_s;
    QTest::newRow("-") << u"-1+cmd|' /C calc'!A0"_s;
    QTest::newRow("@") << u"@SUM(1)"_s;
    QTest::newRow("tab") << u"\t=1"_s;
    QTest::newRow("CR first") << u"\r=1"_s;
    QTest::newRow("apostrophe") << u"'=1"_s;
    QTest::newRow("unicode") << u"Gewächshaus 🌱 北 \u202e"_s;
    QTest::newRow("blanks around") << u"  Süd  "_s;
    QTest::newRow("empty") << QString();
}

void TestInventoryWriter::hostileTextRoundTrips()
{
    QFETCH(QString, text);
    // The name, the group's name and the Wi-Fi network all come from lamps.
    deviceGroups().store(3867330565LL, text);
    const DevicePtr lamp = LampRecord(9)
                               .serial(u"SN-9"_s)
                               .with(Field::name, text)
                               .with(Field::mode, u"master"_s)
                               .with(Field::multicastIP, u"230.130.200.5"_s)
                               .with(Field::group_id, 3867330565LL)
                               .with(Field::wifi_ssid, text)
                               .device(9);
    const QList<InventoryRow> rows = InventoryRow::fromDevices({ lamp });
    const QList<int> columns { InventoryRow::NAME, InventoryRow::GROUP, InventoryRow::WIFI_SSID };

    const QByteArray csv = InventoryWriter::csv(rows);
    const QList<QStringList> read = csvRows(csv);
    QCOMPARE(read.size(), 2);
    // The same bytes are read a second time with the guard left on: the first reading proves that
    // the text survives, this one shows what the raw cell begins with.
    const QList<QStringList> raw = csvRows(csv, false);
    for (int column : columns) {
        QCOMPARE(read[1][column], text);
        // What a spreadsheet sees in the cell never starts a formula.
        const QString cell = raw[1][column];
        // No text in the table is a plain signed number, which the codec would leave without a
        // guard, so the rule holds here for + and - too. The isEmpty() test comes first because
        // front() must not be called on an empty string.
        QVERIFY2(cell.isEmpty() || !QStringLiteral("=+-@\t\r").contains(cell.front()), qPrintable(cell));
    }

    // JSON has no guard to take off, so the value must equal the text directly.
    const QJsonObject object = QJsonDocument::fromJson(InventoryWriter::json(rows)).array().first().toObject();
    for (int column : columns)
        QCOMPARE(object.value(InventoryRow::columnNames()[column]).toString(), text);
}

void TestInventoryWriter::rowsInSerialOrder()
{
    const QList<InventoryRow> rows =
        InventoryRow::fromDevices({ LampRecord(3).serial(u"C"_s).device(3), LampRecord(1).serial(u"A"_s).device(1),
                                    LampRecord(2).serial(u"B"_s).device(2) });
    QStringList serials;
    for (const InventoryRow &row : rows)
        serials << row.text(InventoryRow::SERIAL);
    // fromDevices() sorts the rows itself; the lamps were passed as C, A, B.
    QCOMPARE(serials, (QStringList { u"A"_s, u"B"_s, u"C"_s }));
}

// The last suffix decides, in upper or lower case. A path without a suffix is CSV, and "json" as a
// folder name has no effect.
void TestInventoryWriter::formatBySuffix_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("json");
    QTest::newRow(".json") << u"/tmp/lamps.json"_s << true;
    QTest::newRow(".JSON") << u"lamps.JSON"_s << true;
    QTest::newRow(".csv") << u"lamps.csv"_s << false;
    QTest::newRow("no suffix") << u"lamps"_s << false;
    QTest::newRow("json in the folder") << u"json/lamps.csv"_s << false;
}

void TestInventoryWriter::formatBySuffix()
{
    QFETCH(QString, path);
    QFETCH(bool, json);
    QCOMPARE(InventoryWriter::formatFor(path) == InventoryWriter::Format::JSON, json);
}

void TestInventoryWriter::writesTheWholeFileOrSaysWhy()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QList<InventoryRow> rows = InventoryRow::fromDevices({ fullLamp() });
    const QString path = dir.filePath(u"lamps.csv"_s);
    QString error;
    QVERIFY2(InventoryWriter::write(rows, path, InventoryWriter::Format::CSV, &error), qPrintable(error));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The bytes on disk must equal what csv() returns for the same rows, so write() may add or
    // change nothing, line endings included.
    QCOMPARE(file.readAll(), InventoryWriter::csv(rows));
    file.close();

    // A folder that is not there: a line that says why, and no file.
    const QString nowhere = dir.filePath(u"missing/lamps.csv"_s);
    QVERIFY(!InventoryWriter::write(rows, nowhere, InventoryWriter::Format::CSV, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFile::exists(nowhere));
}

QTEST_GUILESS_MAIN(TestInventoryWriter)
#include "test_inventory_writer.moc"
