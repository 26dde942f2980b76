// Schedule files are checked whole before any lamp is touched: the table of
// small files under tests/data/schedules/ covers the good shapes and each way
// a line can be wrong.
#include "core/lamps/schedule_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// Anchoring the path at the source directory macro lets the test run from any working directory.
// An empty name gives the folder itself, which unreadable_data() relies on.
QString dataFile(const QString &name)
{
    return QStringLiteral(TESSARO_SOURCE_DIR "/tests/data/schedules/") + name;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot named with the suffix _data
// supplies the rows for its namesake, which then runs once per row.
class TestScheduleFile : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void files_data();
    void files();
    void tooLarge();
    void unreadable_data();
    void unreadable();
    void headerEndingInSemicolon();
};

// Each row streams its values in the order of the addColumn calls, with exactly those types. An
// empty errorPart marks a file that must be accepted.
void TestScheduleFile::files_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QList<QStringList>>("events");
    QTest::addColumn<int>("errorLine");
    QTest::addColumn<QString>("errorPart");

    // An event is its time followed by one intensity per channel, all as text, so three channels
    // make lists of four strings.
    const QList<QStringList> good { { u"06:00:00"_s, u"0"_s, u"0"_s, u"0"_s },
                                    { u"18:30:00"_s, u"800"_s, u"1000"_s, u"200"_s } };
    // Blank lines and ";;" lines are skipped; hh:mm gets its seconds.
    QTest::newRow("good") << u"good.csv"_s << 3 << good << 0 << QString();
    QTest::newRow("CR LF reads like LF") << u"crlf.csv"_s << 3 << good << 0 << QString();
    QTest::newRow("two headers: the last counts, also for the events before it")
        << u"two_headers.csv"_s << 3 << good << 0 << QString();
    // The 0 channels and the empty event list only fill their columns here: files() returns before
    // comparing them for a refused file.
    QTest::newRow("wrong channel count") << u"wrong_channels.csv"_s << 0 << QList<QStringList>() << 3
                                         << u"2 intensities, the header has 3 channels"_s;
    QTest::newRow("bad time") << u"bad_time.csv"_s << 0 << QList<QStringList>() << 3 << u"\"24:00:00\""_s;
    QTest::newRow("intensity above 1000") << u"bad_intensity.csv"_s << 0 << QList<QStringList>() << 3
                                          << u"\"1001\" is not a whole number from 0 to 1000"_s;
    QTest::newRow("command in a cell") << u"command_in_cell.csv"_s << 0 << QList<QStringList>() << 2
                                       << u"\"0&action=terminate\""_s;
    QTest::newRow("events without a header")
        << u"no_header.csv"_s << 0 << QList<QStringList>() << 0 << u"no header line"_s;
}

void TestScheduleFile::files()
{
    QFETCH(QString, file);
    QFETCH(int, channels);
    QFETCH(QList<QStringList>, events);
    QFETCH(int, errorLine);
    QFETCH(QString, errorPart);

    const ScheduleFile schedule = ScheduleFile::read(dataFile(file));
    // QCOMPARE leaves the function on a mismatch, so past this point the branch taken is the one
    // the row expects.
    QCOMPARE(schedule.ok(), errorPart.isEmpty());
    if (!schedule.ok()) {
        QVERIFY2(schedule.error().contains(errorPart), qPrintable(schedule.error()));
        QCOMPARE(schedule.errorLine(), errorLine);
        if (errorLine > 0)
            QVERIFY(schedule.error().startsWith(u"line %1: "_s.arg(errorLine)));
        // Nothing of a bad file may reach a lamp.
        QVERIFY(schedule.events().isEmpty());
        return;
    }
    QCOMPARE(schedule.channels(), channels);
    QCOMPARE(schedule.events(), events);
}

// Tests the limit from both sides: the file just over it is refused, then the same bytes, cut
// after the last newline that fits within MAX_BYTES, must parse.
void TestScheduleFile::tooLarge()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"large.csv"_s);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The header is 13 bytes and each event 15, so the loop stops 1 to 15 bytes over the limit.
    QByteArray contents = ";450;660;735\n";
    while (contents.size() <= ScheduleFile::MAX_BYTES)
        contents += "06:00:00;0;0;0\n";
    file.write(contents);
    // Closing flushes what is still buffered; without it read() could see a shorter file.
    file.close();

    const ScheduleFile schedule = ScheduleFile::read(path);
    QVERIFY(!schedule.ok());
    QVERIFY2(schedule.error().contains(u"larger than 1 MiB"_s), qPrintable(schedule.error()));
    QVERIFY(schedule.events().isEmpty());
    // One line less than the limit is read.
    QVERIFY(ScheduleFile::parse(contents.left(contents.lastIndexOf('\n', ScheduleFile::MAX_BYTES - 1) + 1)).ok());
}

void TestScheduleFile::unreadable_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << dataFile(u"no such file.csv"_s);
    // This path exists but cannot be read as a file, unlike the missing one.
    QTest::newRow("a folder") << dataFile(QString());
}

void TestScheduleFile::unreadable()
{
    QFETCH(QString, path);
    const ScheduleFile schedule = ScheduleFile::read(path);
    QVERIFY(!schedule.ok());
    QVERIFY2(schedule.error().startsWith(u"cannot read "_s), qPrintable(schedule.error()));
    // No line was reached, so none is named.
    QCOMPARE(schedule.errorLine(), 0);
}

// The header splits into four cells, and header() keeps the three after the first: "450", "660"
// and an empty one. Were the last dropped, the event's 1, 2 and 3 would no longer match the
// channel count.
void TestScheduleFile::headerEndingInSemicolon()
{
    // The header's last, empty column counts: events need three values.
    const ScheduleFile schedule = ScheduleFile::parse(";450;660;\n06:00;1;2;3\n");
    QVERIFY2(schedule.ok(), qPrintable(schedule.error()));
    QCOMPARE(schedule.header(), QStringList({ u"450"_s, u"660"_s, QString() }));
    QCOMPARE(schedule.events().size(), 1);
}

QTEST_GUILESS_MAIN(TestScheduleFile)
#include "test_schedule_file.moc"
