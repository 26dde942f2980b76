// The batch table's rules: a row's phase from its progress, final outcomes
// that nothing later changes, the counts of the overall bar, the operator's
// words for uploader messages, and the report: RFC 4180 fields, lamp text a
// spreadsheet would run as a formula, and a file that reads back as the table.

#include "core/commissioning/csv_codec.h"
#include "core/firmware/firmware_campaign_model.h"
#include "core/lamps/m7_device.h"

#include <QtTest>

namespace {

DevicePtr lamp(int n, const QString &name, const QString &model = QStringLiteral("M7"))
{
    Record record { { "ip", QStringLiteral("10.77.1.%1").arg(n) },
                    { "mac_eth_disco", QStringLiteral("64:1A:22:00:00:%1").arg(n, 2, 10, QLatin1Char('0')) },
                    { "fw_ver", "3.2.1" },
                    { "model", model },
                    { "serial_nr", QStringLiteral("SN-%1").arg(n) } };
    if (!name.isNull())
        record.set(QStringLiteral("name"), name);
    return makeDevicePtr(new M7Device(n, record));
}

// Reads the display role, the text shown in the table. An invalid value also reads as an empty
// string, so a check against QString() accepts both.
QString cell(const FirmwareCampaignModel &model, int row, int column)
{
    return model.index(row, column).data().toString();
}

} // namespace

// The table tests each build their own model, so they do not depend on the order of the slots. The
// tests with a _data slot call static functions of the model and need no rows.
class TestFirmwareCampaignModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rowsFromTheRecords();
    void phaseFollowsTheProgress();
    void finalOutcomesStay();
    void counts();
    void csvField_data();
    void csvField();
    void reportReadsBackAsTheTable();
    void operatorReason_data();
    void operatorReason();
    void durationText_data();
    void durationText();
    void sortingAndOnlyFailed();
};

void TestFirmwareCampaignModel::rowsFromTheRecords()
{
    FirmwareCampaignModel model;
    model.reset({ lamp(1, QStringLiteral("North 1")), lamp(2, QString(), QStringLiteral("ov")) });
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.columnCount(), int(FirmwareCampaignModel::COLUMN_COUNT));
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Name), QStringLiteral("North 1"));
    // A lamp without a name is shown by its address.
    QCOMPARE(cell(model, 1, FirmwareCampaignModel::Name), QStringLiteral("10.77.1.2"));
    QCOMPARE(cell(model, 1, FirmwareCampaignModel::Serial), QStringLiteral("SN-2"));
    // The record says "ov"; the family column shows it in capitals.
    QCOMPARE(cell(model, 1, FirmwareCampaignModel::Family), QStringLiteral("OV"));
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Firmware), QStringLiteral("3.2.1"));
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Phase), QStringLiteral("queued"));
    // A queued lamp has neither an outcome nor a time; the cell is empty and not "0:00".
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Outcome), QString());
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Time), QString());
    // Lookup goes by device pointer. A lamp outside the batch gives -1, which callers must check
    // before using it as a row.
    QCOMPARE(model.rowOf(model.row(1).device.get()), 1);
    QCOMPARE(model.rowOf(lamp(3, QString()).get()), -1);
}

void TestFirmwareCampaignModel::phaseFollowsTheProgress()
{
    FirmwareCampaignModel model;
    model.reset({ lamp(1, QStringLiteral("A")) });
    // Progress before the start is not a transfer.
    model.setProgress(0, 30);
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Phase), QStringLiteral("queued"));
    // The second argument is the start time in milliseconds. The model gets its clock values from
    // the caller, so the test needs no waiting.
    model.start(0, 1000);
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Phase), QStringLiteral("sending 0%"));
    model.setProgress(0, 42);
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Phase), QStringLiteral("sending 42%"));
    // At 100 the image is out but the lamp is not done, so the phase changes to flashing instead
    // of showing "sending 100%".
    model.setProgress(0, 100);
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Phase), QStringLiteral("lamp flashing"));
    model.setStep(0, FirmwareCampaignModel::Step::Rebooting);
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Phase), QStringLiteral("rebooting"));
    // A late progress report does not take a rebooting lamp back to sending.
    model.setProgress(0, 99);
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Phase), QStringLiteral("rebooting"));
    model.setStep(0, FirmwareCampaignModel::Step::Verifying);
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Phase), QStringLiteral("verifying"));
    // 62000 less the start at 1000 is 61000 ms, shown as 1:01.
    model.tick(62000);
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Time), QStringLiteral("1:01"));
}

void TestFirmwareCampaignModel::finalOutcomesStay()
{
    FirmwareCampaignModel model;
    model.reset({ lamp(1, QStringLiteral("A")) });
    model.start(0, 0);
    // The arguments are row, result, reason, finish time in milliseconds and the new version. The
    // version is what turns the firmware cell from "3.2.1" into "3.2.1 → 3.3.0".
    model.finish(0, FirmwareCampaignModel::Result::Updated, QStringLiteral("updated 3.2.1 \u2192 3.3.0"), 5000,
                 QStringLiteral("3.3.0"));
    QVERIFY(model.isFinal(0));
    // Progress, step and tick can all still arrive after the end. None of them may reopen the row;
    // a tick that counted would turn the time into 1:39.
    model.setProgress(0, 10);
    model.setStep(0, FirmwareCampaignModel::Step::Sending);
    model.tick(99000);
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Phase), QStringLiteral("done"));
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Outcome), QStringLiteral("updated"));
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Firmware), QStringLiteral("3.2.1 \u2192 3.3.0"));
    // The time taken ends with the outcome.
    QCOMPARE(cell(model, 0, FirmwareCampaignModel::Time), QStringLiteral("0:05"));
}

void TestFirmwareCampaignModel::counts()
{
    FirmwareCampaignModel model;
    QList<DevicePtr> lamps;
    for (int n = 1; n <= 6; ++n)
        lamps << lamp(n, QStringLiteral("L%1").arg(n));
    model.reset(lamps);
    QCOMPARE(model.summary(), QStringLiteral("0 updated, 0 failed, 6 left"));
    QVERIFY(!model.allFinal());
    // These rows finish without a start, which the model has to accept: a lamp can be skipped or
    // cancelled while still queued.
    model.finish(0, FirmwareCampaignModel::Result::Updated, {}, 1);
    model.finish(1, FirmwareCampaignModel::Result::Failed, {}, 1);
    model.finish(2, FirmwareCampaignModel::Result::Failed, {}, 1);
    QCOMPARE(model.summary(), QStringLiteral("1 updated, 2 failed, 3 left"));
    model.finish(3, FirmwareCampaignModel::Result::Skipped, {}, 1);
    model.finish(4, FirmwareCampaignModel::Result::NotStarted, {}, 1);
    // Of 6 lamps 1 + 2 + 1 + 1 are final, which leaves 1. Skipped and not started are named only
    // once there are some, as the shorter summaries above show, whereas updated and failed appear
    // even at 0.
    QCOMPARE(model.summary(), QStringLiteral("1 updated, 2 failed, 1 left, 1 skipped, 1 not started"));
    QVERIFY(!model.allFinal());
    model.finish(5, FirmwareCampaignModel::Result::Updated, {}, 1);
    // Final means any of the four results, so a batch with failed, skipped and never started lamps
    // still counts as complete.
    QVERIFY(model.allFinal());
    QCOMPARE(model.left(), 0);
}

void TestFirmwareCampaignModel::csvField_data()
{
    QTest::addColumn<QString>("text");
    // Tells whether the text came from a lamp. Just such text gets the apostrophe guard; quoting
    // applies to both kinds.
    QTest::addColumn<bool>("lampText");
    QTest::addColumn<QString>("field");
    // Fields are quoted even where the content does not require it, and an empty one becomes a
    // pair of quotes.
    QTest::newRow("plain") << "North 1" << true << "\"North 1\"";
    QTest::newRow("empty") << "" << true << "\"\"";
    QTest::newRow("comma") << "a,b" << true << "\"a,b\"";
    QTest::newRow("quote doubled") << "say \"hi\"" << true << "\"say \"\"hi\"\"\"";
    QTest::newRow("line break kept") << "a\r\nb" << true << "\"a\r\nb\"";
    // Two steps show here: the apostrophe goes in front of the text, and the inner quotes are
    // doubled. The guard thus sits inside the quoted field, where a CSV reader sees it as the
    // first character.
    QTest::newRow("formula =") << "=HYPERLINK(\"x\")" << true << "\"'=HYPERLINK(\"\"x\"\")\"";
    QTest::newRow("formula +") << "+A1" << true << "\"'+A1\"";
    // A number is not a formula, in the report as in every other file the tool writes.
    QTest::newRow("signed number") << "+1" << true << "\"+1\"";
    QTest::newRow("negative number") << "-67" << true << "\"-67\"";
    // The leading sign alone does not decide: -67 reads as a number and stays, -1+2 does not and
    // gets the guard.
    QTest::newRow("formula -") << "-1+2" << true << "\"'-1+2\"";
    QTest::newRow("formula @") << "@SUM(A1)" << true << "\"'@SUM(A1)\"";
    QTest::newRow("tab first") << "\tx" << true << "\"'\tx\"";
    QTest::newRow("carriage return first") << "\rx" << true << "\"'\rx\"";
    // So that the prefix is always taken off exactly once.
    QTest::newRow("apostrophe first") << "'quoted" << true << "\"''quoted\"";
    // Only the first character matters, so an equals sign further on needs no guard.
    QTest::newRow("formula sign later") << "a=b" << true << "\"a=b\"";
    // A lone minus is no number and would be guarded as lamp text; as the tool's own text it stays
    // as it is.
    QTest::newRow("our own text") << "-" << false << "\"-\"";
}

void TestFirmwareCampaignModel::csvField()
{
    QFETCH(QString, text);
    QFETCH(bool, lampText);
    QFETCH(QString, field);
    QCOMPARE(FirmwareCampaignModel::csvField(text, lampText), field);
}

void TestFirmwareCampaignModel::reportReadsBackAsTheTable()
{
    FirmwareCampaignModel model;
    // Each name strains the format in another way: a formula, quotes with a comma, a line break, a
    // leading apostrophe and characters outside ASCII.
    model.reset({ lamp(1, QStringLiteral("=cmd|' /C calc'!A0")), lamp(2, QStringLiteral("Row \"7\", south")),
                  lamp(3, QStringLiteral("two\nlines")), lamp(4, QStringLiteral("'kept")),
                  lamp(5, QStringLiteral("Gew\u00e4chshaus \u2192 Nord")) });
    model.setRoute(0, QStringLiteral("HTTP"));
    model.start(0, 0);
    model.finish(0, FirmwareCampaignModel::Result::Updated, QStringLiteral("updated 3.2.1 \u2192 3.3.0"), 83000,
                 QStringLiteral("3.3.0"));
    model.setRoute(1, QStringLiteral("TCP"));
    model.start(1, 0);
    // In this literal \\t is a backslash followed by the letter t, not a tab. The leading minus
    // makes the reason look like a formula.
    model.finish(1, FirmwareCampaignModel::Result::Failed, QStringLiteral("-ERROR\\truntime image broken"), 4000);
    model.setRoute(2, QStringLiteral("OTA"));
    model.start(2, 0);
    model.setProgress(2, 57);
    model.finish(3, FirmwareCampaignModel::Result::NotStarted, QStringLiteral("cancelled before it started"), 0);
    // Row 2 is still sending, so this sets its time; rows 0 and 1 are final and keep theirs. Row 4
    // was never touched and is reported as queued, so the report covers unfinished batches as
    // well.
    model.tick(9000);

    const QByteArray csv = model.toCsv();
    // The three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
    // encoding.
    QVERIFY(csv.startsWith("\xEF\xBB\xBF\"Lamp\","));
    QVERIFY(csv.endsWith("\r\n"));
    QString text;
    QString error;
    QVERIFY2(CsvCodec::decodeUtf8(csv, &text, &error), qPrintable(error));
    // As a spreadsheet shows it, without the formula guard, and as written.
    QList<CsvCodec::Row> shown;
    QVERIFY2(CsvCodec::parse(text, &shown, &error), qPrintable(error));
    QList<CsvCodec::Row> written;
    // The last argument, false, leaves the guard apostrophes in place; the call above uses the
    // default and takes them off.
    QVERIFY2(CsvCodec::parse(text, &written, &error, -1, CsvCodec::SEPARATOR, false), qPrintable(error));
    // One header and five lamps make 6 records. The line break inside a quoted name must not start
    // another one.
    QCOMPARE(shown.size(), model.rowCount() + 1);
    QCOMPARE(written.size(), shown.size());
    // value(c) yields an empty string past the end, so a header that is too short fails the
    // comparison instead of reading out of range.
    for (int c = 0; c < model.columnCount(); ++c)
        QCOMPARE(shown.at(0).fields.value(c), model.headerData(c, Qt::Horizontal).toString());
    for (int r = 0; r < model.rowCount(); ++r) {
        // Has to come before the loop below, since at(c) requires a valid index.
        QCOMPARE(shown.at(r + 1).fields.size(), model.columnCount());
        for (int c = 0; c < model.columnCount(); ++c) {
            QCOMPARE(shown.at(r + 1).fields.at(c), cell(model, r, c));
            // Only lamp text carries the guard.
            if (!FirmwareCampaignModel::isLampText(FirmwareCampaignModel::Column(c)))
                QCOMPARE(written.at(r + 1).fields.at(c), cell(model, r, c));
        }
    }
    // The index counts records of the file, header included: records(1) is row 0 of the model.
    const auto records = [&written](int row) { return written.at(row).fields; };
    QCOMPARE(records(1).at(FirmwareCampaignModel::Name), QStringLiteral("'=cmd|' /C calc'!A0"));
    QCOMPARE(records(2).at(FirmwareCampaignModel::Reason), QStringLiteral("'-ERROR\\truntime image broken"));
    // The name already began with an apostrophe and gets a second one. Without it, reading back
    // would strip the lamp's own.
    QCOMPARE(records(4).at(FirmwareCampaignModel::Name), QStringLiteral("''kept"));
    // 83000 ms from start to finish are 1 minute and 23 seconds.
    QCOMPARE(records(1).at(FirmwareCampaignModel::Time), QStringLiteral("1:23"));
    QCOMPARE(records(3).at(FirmwareCampaignModel::Phase), QStringLiteral("sending 57%"));
}

void TestFirmwareCampaignModel::operatorReason_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("reason");
    // The family in the reason is taken from the end of the message. The next row has nothing
    // there, and the sentence must still read properly.
    QTest::newRow("WK") << "Unknown device model for uploading firmware: WK"
                        << "refused: WK lamps take no firmware from this tool";
    QTest::newRow("no model") << "Unknown device model for uploading firmware: "
                              << "refused: a lamp of unknown family takes no firmware from this tool";
    QTest::newRow("closed") << "Socket closed"
                            << "cut: the lamp closed the connection";
    // This message begins with the whole text of the row before, so a prefix test for "Socket
    // closed" made first would lose the more exact reason.
    QTest::newRow("closed while sending") << "Socket closed while uploading"
                                          << "cut: the lamp closed the connection while taking the image";
    QTest::newRow("nothing taken") << "No updates pushed"
                                   << "refused: the lamp took nothing from the image";
    QTest::newRow("ota") << "OTA failed"
                         << "the lamp reported its update failed";
    QTest::newRow("drivers") << "Could not send fw to drivers"
                             << "the light drivers did not take their firmware";
    // This row and the next three are different wordings, from libcurl and Qt's sockets, for a
    // broken connection; they share one reason.
    QTest::newRow("send cut") << "Send failure: Broken pipe"
                              << "cut: the connection to the lamp broke off";
    QTest::newRow("receive cut") << "Recv failure: Connection reset by peer"
                                 << "cut: the connection to the lamp broke off";
    QTest::newRow("closed before answering") << "Empty reply from server"
                                             << "cut: the connection to the lamp broke off";
    QTest::newRow("closed by the lamp") << "The remote host closed the connection"
                                        << "cut: the connection to the lamp broke off";
    // Address, port and milliseconds vary from case to case, so this message cannot be recognised
    // by comparing it as a whole. The same goes for the timeout below.
    QTest::newRow("refused") << "Failed to connect to 10.77.1.5 port 80 after 2 ms: Couldn't connect to server"
                             << "the lamp did not take a connection";
    QTest::newRow("timed out") << "Operation timed out after 30001 milliseconds with 0 bytes received"
                               << "the lamp stopped answering";
    // The lamp's own words are its reason.
    QTest::newRow("lamp error") << "ERROR\\truntime image broken"
                                << "ERROR\\truntime image broken";
}

void TestFirmwareCampaignModel::operatorReason()
{
    QFETCH(QString, message);
    QFETCH(QString, reason);
    QCOMPARE(FirmwareCampaignModel::operatorReason(message), reason);
}

void TestFirmwareCampaignModel::durationText_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << qint64(0) << "0:00";
    // Fractions of a second are cut off, not rounded: 999 ms is 0:00 and 59999 ms is 0:59.
    QTest::newRow("under a second") << qint64(999) << "0:00";
    QTest::newRow("seconds") << qint64(59999) << "0:59";
    QTest::newRow("minutes") << qint64(600000) << "10:00";
    // 3723 seconds are 3600 + 120 + 3. Minutes are padded to two digits only when an hour stands
    // in front of them.
    QTest::newRow("an hour") << qint64(3723000) << "1:02:03";
    // A finish before the start gives a negative span, which is shown as zero.
    QTest::newRow("clock went back") << qint64(-5000) << "0:00";
}

void TestFirmwareCampaignModel::durationText()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(FirmwareCampaignModel::durationText(ms), text);
}

void TestFirmwareCampaignModel::sortingAndOnlyFailed()
{
    FirmwareCampaignModel model;
    model.reset({ lamp(1, QStringLiteral("A")), lamp(2, QStringLiteral("B")), lamp(3, QStringLiteral("C")) });
    model.start(0, 0);
    model.finish(0, FirmwareCampaignModel::Result::Failed, QStringLiteral("x"), 9000);
    model.start(1, 0);
    model.finish(1, FirmwareCampaignModel::Result::Updated, QStringLiteral("y"), 61000);
    model.start(2, 0);
    model.finish(2, FirmwareCampaignModel::Result::Failed, QStringLiteral("z"), 10000);
    // Times sort as durations, not as text ("1:01" before "0:09" as text).
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setSortRole(FirmwareCampaignModel::SORT_ROLE);
    // The spans are 9, 61 and 10 seconds for A, B and C, so descending order is B, C, A.
    proxy.sort(FirmwareCampaignModel::Time, Qt::DescendingOrder);
    QCOMPARE(proxy.index(0, FirmwareCampaignModel::Name).data().toString(), QStringLiteral("B"));
    QCOMPARE(proxy.index(2, FirmwareCampaignModel::Name).data().toString(), QStringLiteral("A"));
    // The page's "Only failed" filter.
    proxy.setFilterRole(FirmwareCampaignModel::RESULT_ROLE);
    // The proxy matches the role's value as text, here the number of the enum value. The anchors
    // keep it from matching inside a longer number. No key column is set, so the proxy asks column
    // 0, where the model has to answer this role.
    proxy.setFilterRegularExpression(QStringLiteral("^%1$").arg(int(FirmwareCampaignModel::Result::Failed)));
    QCOMPARE(proxy.rowCount(), 2);
    QStringList failed { proxy.index(0, 0).data().toString(), proxy.index(1, 0).data().toString() };
    // The proxy is still sorted by time and gives C before A; sorting the names frees the check
    // from that order.
    failed.sort();
    QCOMPARE(failed, (QStringList { "A", "C" }));
}

QTEST_GUILESS_MAIN(TestFirmwareCampaignModel)
#include "test_firmware_campaign_model.moc"
