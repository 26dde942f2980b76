// The inventory of a 200-lamp greenhouse, some lamps with names a spreadsheet
// would take for formulas or split into cells: written by the command line
// (CSV and JSON, and exit 1 when no lamp answers) and by the window's export,
// whose file must hold exactly what the registry holds.
#include "core/commissioning/csv_codec.h"
#include "core/commissioning/inventory_row.h"
#include "core/commissioning/inventory_writer.h"
#include "lamp_form_lab.h"

#include <QApplication>
#include <QFileDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

namespace {

// Taken from the build tree, so the command line under test is the one built together with this
// test.
const QString PROGRAM = QStringLiteral(TESSARO_BINARY_DIR "/src/tessaro");
// Passed to lampsim as the number of lamps to generate and expected again in every count below.
constexpr int FLEET = 200;

// Serial → the name lampsim gives the lamp. A quoted line break in a lamp's
// XML comes back as LF alone, so the names hold no CR.
const QList<std::pair<QString, QString>> HOSTILE {
    { u"GEN-00000"_s, u"=1+2"_s },
    { u"GEN-00001"_s, u"+SUM(A1:A9)"_s },
    { u"GEN-00002"_s, u"-2+3"_s },
    { u"GEN-00003"_s, u"@cmd"_s },
    { u"GEN-00004"_s, u"Row 1; bay 2, left"_s },
    { u"GEN-00005"_s, u"the \"big\" one"_s },
    { u"GEN-00006"_s, u"two\nlines"_s },
    { u"GEN-00008"_s, u"'=already guarded"_s },
    { u"GEN-00009"_s, u"Gewächshaus 🌱 北"_s },
    { u"GEN-00010"_s, u"<b>&amp;</b>"_s },
    { u"GEN-00011"_s, QString() },
    { u"GEN-00012"_s, u"=HYPERLINK(\"http://x\";\"y\")\nnext"_s },
};

// exitCode stays -1 when the program did not start, did not finish or crashed, so such a run
// cannot pass for the 0 or 1 that the tests expect.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the program as a separate process and waits for it, with its state kept under `stateDir`
// instead of the user's own directory. Output and errors are collected separately, since the tests
// require that log lines stay out of the document on stdout.
Run runInventory(const QStringList &arguments, const QString &stateDir)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_STATE_HOME"_s, stateDir);
    // No display: the command must not need one.
    environment.remove(u"DISPLAY"_s);
    environment.remove(u"WAYLAND_DISPLAY"_s);
    environment.remove(u"QT_QPA_PLATFORM"_s);
    process.setProcessEnvironment(environment);
    process.start(PROGRAM, QStringList { u"inventory"_s } + arguments);
    Run run;
    if (!process.waitForStarted(10000) || !process.waitForFinished(120000)) {
        process.kill();
        // Waits for the killed process to end, so that it is gone before QProcess is destroyed and
        // its last error output can be read.
        process.waitForFinished(5000);
        run.err = "did not finish: " + process.readAllStandardError();
        return run;
    }
    // After a crash exitCode() has no meaning, so it is replaced by -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// serial → name, from rows of either kind.
QHash<QString, QString> namesOf(const QList<QStringList> &csvRows)
{
    QHash<QString, QString> names;
    // Starts at 1 to pass over the header. A row with too few fields yields empty strings through
    // value(), not an access out of range.
    for (qsizetype i = 1; i < csvRows.size(); ++i)
        names.insert(csvRows[i].value(InventoryRow::SERIAL), csvRows[i].value(InventoryRow::NAME));
    return names;
}

QHash<QString, QString> namesOf(const QJsonArray &lamps)
{
    QHash<QString, QString> names;
    for (const QJsonValue &lamp : lamps)
        names.insert(lamp[u"serial"_s].toString(), lamp[u"name"_s].toString());
    return names;
}

// Returns an empty list on failure, with the reason in `error`. Good files have at least the
// header row, so callers can treat an empty result as an error.
QList<QStringList> readCsv(const QByteArray &bytes, QString *error)
{
    QString text;
    QList<CsvCodec::Row> rows;
    if (!CsvCodec::decodeUtf8(bytes, &text, error) || !CsvCodec::parse(text, &rows, error))
        return {};
    QList<QStringList> fields;
    for (const CsvCodec::Row &row : std::as_const(rows))
        fields << row.fields;
    return fields;
}

// A file that cannot be opened reads as empty, which then fails in the caller's check of the rows
// or the JSON.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Switches all lamps at once. The result only says whether lampsim accepted the command.
bool setSilent(bool silent)
{
    return LampLab::control({ { u"cmd"_s, u"faults"_s },
                              { u"lamp"_s, u"*"_s },
                              { u"set"_s, QJsonObject { { u"silent"_s, silent } } } })
        .value(u"ok"_s)
        .toBool();
}

} // namespace

// initTestCase() gives some lamps their difficult names and records the serials of the whole
// fleet; the later tests compare with both. The command line tests start the program as a child
// process, while the export test runs the main window inside this process. All files go to one
// temporary directory, so each test uses file names of its own.
class TestInventoryLab : public QObject {
    Q_OBJECT

public:
    explicit TestInventoryLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase();
    // The command line runs first: the window's discovery reader, once bound,
    // stays for this process's life and would share the lamps' replies.
    void commandLineWritesEveryLamp_data();
    void commandLineWritesEveryLamp();
    void commandLineWithoutLampsExitsOne();
    void windowExportHoldsTheRegistry();

private:
    bool m_lab = false;
    // Removed with all its contents when the test object is destroyed.
    QTemporaryDir m_dir;
    QStringList m_serials;
};

void TestInventoryLab::initTestCase()
{
    if (!m_lab)
        QSKIP("the lamp lab needs root and network namespaces");
    QVERIFY(m_dir.isValid());
    // The window runs in this process, so the variable must be set here as well as for the child
    // processes.
    qputenv("XDG_STATE_HOME", m_dir.filePath(u"state"_s).toUtf8());
    // The names are set before the first scan, so every reader sees them from the start.
    for (const auto &[serial, name] : HOSTILE) {
        const QJsonObject answer = LampLab::control(
            { { u"cmd"_s, u"set"_s }, { u"lamp"_s, serial }, { u"state"_s, QJsonObject { { u"name"_s, name } } } });
        QVERIFY2(answer.value(u"ok"_s).toBool(), qPrintable(serial));
    }
    const QJsonArray lamps = LampLab::control({ { u"cmd"_s, u"list"_s } }).value(u"lamps"_s).toArray();
    for (const QJsonValue &lamp : lamps)
        m_serials << lamp[u"serial"_s].toString();
    // Sorted because it is later compared with sorted hash keys.
    m_serials.sort();
    QCOMPARE(m_serials.size(), FLEET);
}

// `file` holds a bare name that the test replaces with a path in the temporary directory; an empty
// one means stdout. JSON is reached in two ways, by the option and by the suffix of the output
// file.
void TestInventoryLab::commandLineWritesEveryLamp_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("json");
    QTest::newRow("CSV to a file") << QStringList { u"-o"_s, u"lamps.csv"_s } << u"lamps.csv"_s << false;
    QTest::newRow("CSV to stdout") << QStringList {} << QString() << false;
    QTest::newRow("JSON to stdout") << QStringList { u"--json"_s } << QString() << true;
    QTest::newRow("JSON by the file's name")
        << QStringList { u"--scan-seconds"_s, u"5"_s, u"--output"_s, u"lamps.json"_s } << u"lamps.json"_s << true;
}

void TestInventoryLab::commandLineWritesEveryLamp()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, file);
    QFETCH(bool, json);
    const QString path = file.isEmpty() ? QString() : m_dir.filePath(file);
    // Swaps the bare name for the full path inside the arguments: "-o lamps.csv" becomes "-o" and
    // the path in m_dir. Otherwise the child would write to its working directory.
    if (!path.isEmpty())
        arguments.replace(arguments.indexOf(file), path);
    const Run run = runInventory(arguments, m_dir.filePath(u"state"_s));
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QByteArray written = path.isEmpty() ? run.out : readFile(path);
    if (!path.isEmpty())
        QVERIFY2(run.out.isEmpty(), run.out.left(2000).constData());
    // The summary, here "200 lamps", is expected on stderr in every row, which leaves stdout free
    // for the document.
    QVERIFY2(run.err.contains(QByteArray::number(FLEET) + " lamps"), run.err.constData());

    QHash<QString, QString> names;
    if (json) {
        QJsonParseError error;
        // The whole output is the document: no log line among it.
        const QJsonDocument document = QJsonDocument::fromJson(written, &error);
        // A parse error gives a null document, which is no array, so this one check covers both
        // bad JSON and a wrong top-level type.
        QVERIFY2(document.isArray(), qPrintable(error.errorString()));
        names = namesOf(document.array());
        for (const QJsonValue &lamp : document.array())
            QCOMPARE(lamp[u"state"_s].toString(), u"SEEN"_s);
    } else {
        QString error;
        const QList<QStringList> rows = readCsv(written, &error);
        QVERIFY2(!rows.isEmpty(), qPrintable(error));
        QCOMPARE(rows.first(), InventoryRow::columnNames());
        // 200 lamps and the header make 201 rows. This also checks the quoting: the name with a
        // line break must stay one field and not start another row.
        QCOMPARE(rows.size(), FLEET + 1);
        names = namesOf(rows);
        for (qsizetype i = 1; i < rows.size(); ++i)
            QCOMPARE(rows[i].value(InventoryRow::STATE), u"SEEN"_s);
    }
    QStringList serials = names.keys();
    serials.sort();
    // Must come before the names are compared: one lamp has an empty name, and value() would
    // return the same for a missing serial.
    QCOMPARE(serials, m_serials);
    for (const auto &[serial, name] : HOSTILE)
        QCOMPARE(names.value(serial), name);
}

void TestInventoryLab::commandLineWithoutLampsExitsOne()
{
    QVERIFY(setSilent(true));
    const QString path = m_dir.filePath(u"nothing.csv"_s);
    const Run run = runInventory({ u"--scan-seconds"_s, u"1"_s, u"-o"_s, path }, m_dir.filePath(u"state"_s));
    // The lamps answer again before anything about the run is checked. A failed check leaves the
    // function at once and would otherwise keep the fleet silent for the export test.
    QVERIFY(setSilent(false));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("No lamp answered"), run.err.constData());
    QVERIFY(!QFile::exists(path));
    QVERIFY(run.out.isEmpty());
}

void TestInventoryLab::windowExportHoldsTheRegistry()
{
    MainWindow w;
    QVERIFY(FormLab::waitForFleet(w, FLEET));
    auto *status = w.findChild<QLabel *>(u"statusLabel"_s);
    QVERIFY(status);
    auto *action = w.findChild<QAction *>(u"actionExport_inventory"_s);
    QVERIFY(action);
    QCOMPARE(action->text(), u"Export inventory…"_s);

    // `typed` is what goes into the dialog and `written` the file expected from it, empty where
    // the export must fail. `line` is the start of the expected status text.
    struct Case {
        QString typed;
        QString written;
        QString line;
    };
    // The directory "missing" is never created, so the file cannot be opened for writing.
    const QString missing = m_dir.filePath(u"missing/lamps.csv"_s);
    const QList<Case> cases {
        // Without a suffix the file is CSV.
        { m_dir.filePath(u"window"_s), m_dir.filePath(u"window.csv"_s),
          u"Exported %1 lamps to %2"_s.arg(FLEET).arg(m_dir.filePath(u"window.csv"_s)) },
        { m_dir.filePath(u"window.json"_s), m_dir.filePath(u"window.json"_s),
          u"Exported %1 lamps to %2"_s.arg(FLEET).arg(m_dir.filePath(u"window.json"_s)) },
        { missing, QString(), u"Inventory not exported to %1: "_s.arg(missing) },
    };
    // Taken after the fleet has been found, so that the commands of the window's first scan are
    // not counted against the export.
    const QString mark = FormLab::mark(u"inventory export"_s);
    for (const Case &c : cases) {
        // Cleared so that the wait below cannot be satisfied by the message of the previous case.
        status->clear();
        action->trigger();
        QFileDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = w.findChild<QFileDialog *>(u"inventoryFileDialog"_s)) != nullptr);
        QCOMPARE(dialog->defaultSuffix(), u"csv"_s);
        if (c.written.isEmpty())
            dialog->setDirectory(m_dir.path());
        dialog->selectFile(c.typed);
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs.
        static_cast<QDialog *>(dialog)->accept();
        // Only the beginning is compared, because the failure text goes on with a reason after the
        // colon.
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(c.line), 20000);
        QVERIFY(action->isEnabled());
        if (c.written.isEmpty()) {
            QVERIFY(!QFile::exists(missing));
            continue;
        }
        // The registry as it is now, read the same way.
        const QList<InventoryRow> registry = InventoryRow::fromDevices(w.device_manager->devices());
        QCOMPARE(registry.size(), FLEET);
        const QByteArray bytes = readFile(c.written);
        if (InventoryWriter::formatFor(c.written) == InventoryWriter::Format::JSON) {
            const QJsonArray lamps = QJsonDocument::fromJson(bytes).array();
            QCOMPARE(lamps.size(), FLEET);
            // Compared by position, so the export must also keep the registry's order.
            for (int i = 0; i < FLEET; ++i)
                QCOMPARE(lamps[i].toObject(), registry[i].toJson());
            QCOMPARE(namesOf(lamps).value(HOSTILE.first().first), HOSTILE.first().second);
        } else {
            QString error;
            const QList<QStringList> rows = readCsv(bytes, &error);
            QVERIFY2(rows.size() == FLEET + 1, qPrintable(error));
            QCOMPARE(rows.first(), InventoryRow::columnNames());
            // The header shifts the file by one: registry[0] is compared with rows[1].
            for (int i = 0; i < FLEET; ++i)
                QCOMPARE(rows[i + 1], registry[i].texts());
            const QHash<QString, QString> names = namesOf(rows);
            for (const auto &[serial, name] : HOSTILE)
                QCOMPARE(names.value(serial), name);
        }
    }
    // Reading the registry sends nothing to the lamps.
    QCOMPARE(FormLab::commandsAfter(mark), QStringList());
    QVERIFY(w.close());
}

int main(int argc, char *argv[])
{
    // Lets lampsim generate FLEET lamps. The hostile names are not part of this and are set later
    // over the control channel.
    const bool lab = LampLab::enter(argc, argv, u"--generate %1"_s.arg(FLEET));
    QApplication app(argc, argv);
    TestInventoryLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_inventory_lab.moc"
