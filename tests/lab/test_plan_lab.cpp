// Commissioning plans against a 200-lamp greenhouse, through the window's
// "Apply plan…" and through `tessaro apply`: renames, group moves (a new
// group, joining one, leaving one), a fixed address, DHCP, intensities, and
// rows that must not be sent (an unknown serial, a serial given twice, an
// invalid cell, an address another lamp holds). Checked: the pre-flight
// classes, exactly the commands the lamps received, the tree and the lamps'
// settings afterwards, and that the same plan applied again changes nothing.
// An exported inventory read back as a plan changes nothing either.
#include "core/commissioning/csv_codec.h"
#include "core/commissioning/inventory_row.h"
#include "core/commissioning/inventory_writer.h"
#include "core/commissioning/plan_applier.h"
#include "core/commissioning/plan_preflight.h"
#include "core/commissioning/plan_table_model.h"
#include "gui/dialogs/plan_dialog.h"
#include "lamp_form_lab.h"

#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

namespace {

// TESSARO_BINARY_DIR is joined to the path at compile time, so the build must define it as a
// string literal.
const QString PROGRAM = QStringLiteral(TESSARO_BINARY_DIR "/src/tessaro");
// Passed to the lab as --generate and awaited by settled(), so both sides agree on the count. Lamp
// indices in the plans must stay below it; 199 is the highest in use.
constexpr int FLEET = 200;
// The tree puts these marks before a lamp's name: the king for the master of a group, the pawn for
// a lamp that follows one.
const QString KING = u"\u2654 "_s;
const QString PAWN = u"\u2659 "_s;

// lampsim's generated lamp i: serial GEN-0000i, name "Lamp i+1", wired at 10.77.1.(i+1).
QString serial(int i)
{
    // The index is zero-padded to five digits, so serial(12) is GEN-00012. The lamp's name counts
    // from one, so that same lamp is "Lamp 13"; keep the two apart when reading the expectations
    // below.
    return u"GEN-%1"_s.arg(i, 5, 10, QChar(u'0'));
}

QString address(int i)
{
    return u"10.77.%1.%2"_s.arg(1 + i / 250).arg(i % 250 + 1);
}

QString wiredMac(int i)
{
    // The index fills the last two bytes, high byte first, as two hex digits each. Index 61 is
    // 0x3d, and toUpper() turns the result into 64:1A:22:00:00:3D, the spelling compared with the
    // journal.
    return u"64:1A:22:00:%1:%2"_s.arg((i >> 8) & 0xff, 2, 16, QChar(u'0')).arg(i & 0xff, 2, 16, QChar(u'0')).toUpper();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Succeeds only if the file opens and takes every byte. An existing file is truncated, and the
    // destructor closes it on return, so a reader started afterwards finds the content.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray csvOf(const QList<QStringList> &rows)
{
    // With the header as the first entry, entry i of rows lands on line i + 1 of the file as long
    // as no cell holds a line break. The line numbers expected from the command rest on this.
    QString text;
    for (const QStringList &row : rows)
        CsvCodec::appendRow(text, row);
    return text.toUtf8();
}

QStringList classesOf(const QList<PlanRow> &rows)
{
    // Keeps the order of the plan, so a single list comparison checks the class of each row and
    // its position.
    QStringList classes;
    for (const PlanRow &row : rows)
        classes << planRowClassText(row.kind);
    return classes;
}

// Lamp address → the commands (.cgi requests) it got after the mark.
QMap<QString, QStringList> commandsByLamp(const QString &marked)
{
    // A lamp without commands has no entry, so an empty map means that nothing was sent over HTTP.
    // Requests other than .cgi ones are left out, because reading a lamp is not a change. Each
    // list keeps the order of the journal, which lets the tests check the order of steps within
    // one lamp; the order between lamps is lost.
    QMap<QString, QStringList> commands;
    for (const QJsonObject &line : FormLab::journalAfter(marked)) {
        const QString target = line.value(u"target"_s).toString();
        if (line.value(u"kind"_s).toString() == u"http"_s && target.contains(u".cgi"_s))
            commands[line.value(u"lamp"_s).toString()] << target;
    }
    return commands;
}

// The MACs the wired network datagrams (command 4) after the mark were addressed to, each once.
QStringList networkDatagrams(const QString &marked)
{
    // Fixed addresses and DHCP travel by UDP and not as .cgi requests, so commandsByLamp() cannot
    // see them. A test that claims nothing was sent has to check both.
    QStringList macs;
    for (const QJsonObject &line : FormLab::journalAfter(marked)) {
        if (line.value(u"kind"_s).toString() == u"udp"_s && line.value(u"dir"_s).toString() == u"in"_s
            && line.value(u"cmd"_s).toInt() == 4)
            macs << line.value(u"mac"_s).toString();
    }
    // One datagram goes to each broadcast address of the workstation.
    macs.removeDuplicates();
    // Sorted so that the result does not depend on the order of sending; expected lists must be in
    // ascending order too.
    macs.sort();
    return macs;
}

QJsonObject stateOf(int i)
{
    // Asks the lab about the lamp itself and needs no window, so it serves the command line test
    // as well and does not depend on what the window believes.
    return FormLab::lampState(serial(i));
}

QString multicastOf(int i)
{
    // Read this before a plan turns the lamp into a master: it is the address its followers must
    // then be told to follow.
    return stateOf(i).value(u"multicast"_s).toString();
}

QList<int> intensitiesOf(int i)
{
    // Keeps the order and number of channels, so a lamp with two values and one with four compare
    // correctly.
    QList<int> values;
    for (const QJsonValue &v : stateOf(i).value(u"intensities"_s).toArray())
        values << v.toInt();
    return values;
}

// An exitCode of -1 means that the program did not start, did not finish in time or crashed. The
// tests expect 0, 1 or 2, so such a run cannot pass for a result.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs `tessaro apply` to its end and collects both output streams. It blocks the caller, for up
// to three minutes once the program has started.
Run runApply(const QStringList &arguments, const QString &stateDir)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Puts the program's state directory under the given directory instead of the user's own.
    environment.insert(u"XDG_STATE_HOME"_s, stateDir);
    // No display: the command must not need one.
    environment.remove(u"DISPLAY"_s);
    environment.remove(u"WAYLAND_DISPLAY"_s);
    // Without this a platform plugin chosen for the test run, such as offscreen, would be
    // inherited and could hide that the command needs a display.
    environment.remove(u"QT_QPA_PLATFORM"_s);
    process.setProcessEnvironment(environment);
    process.start(PROGRAM, QStringList { u"apply"_s } + arguments);
    Run run;
    if (!process.waitForStarted(10000) || !process.waitForFinished(180000)) {
        // Kill, then wait, so that the process is gone before its QProcess is destroyed. The error
        // output gathered so far goes into the result to explain the timeout.
        process.kill();
        process.waitForFinished(5000);
        run.err = u"did not finish: "_s + QString::fromUtf8(process.readAllStandardError());
        return run;
    }
    // QProcess::exitCode() is only meaningful after a normal exit, so a crash is mapped to -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// The class each printed pre-flight line gives a line of the plan ("line 3, serial …: change …").
QMap<int, QString> printedClasses(const QString &out)
{
    static const QRegularExpression line(u"^line (\\d+), serial [^:]*: (change|unchanged|unknown lamp|duplicate "
                                         "key|invalid|conflict)"_s);
    QMap<int, QString> classes;
    for (const QString &text : out.split(u'\n')) {
        const QRegularExpressionMatch match = line.match(text);
        // The first matching line for a plan line wins; later ones with the same number are
        // ignored.
        if (match.hasMatch() && !classes.contains(match.captured(1).toInt()))
            classes.insert(match.captured(1).toInt(), match.captured(2));
    }
    return classes;
}

// The plan through the window: its dialog, once every lamp has been read.
PlanDialog *openPlan(MainWindow &w, const QString &path)
{
    // The tests call this only after settled() holds, and check the result for null before using
    // it.
    PlanDialog *dialog = w.open_plan(path);
    return dialog;
}

// The pre-flight the window would show now, without a dialog.
QList<PlanRow> preflightNow(MainWindow &w, const QString &path)
{
    // Reads the file and compares it with the window's devices afresh on each call, so it can be
    // polled until the window has caught up with the lamps.
    const CommissioningPlan plan = CommissioningPlan::fromFile(path);
    return PlanPreflight(plan, w.device_manager->devices()).rows();
}

bool settled(MainWindow &w)
{
    // Being found is not enough: each device must be in the SEEN state, the scan must be over and
    // the count must match exactly. With no devices the loop passes trivially, and the count check
    // is what returns false then.
    for (const DevicePtr &d : w.device_manager->devices()) {
        if (d->state() != DeviceStates::SEEN)
            return false;
    }
    return w.device_manager->devices().size() == FLEET && !w.device_manager->scanning();
}

} // namespace

// Qt Test runs the slots in the order of their declaration, and they share one fleet whose changes
// persist. Each test therefore works on lamps of its own: 180 to 188 for the export, 140 to 149
// for the cancel test, and separate indices in the two plan tests. The command line test also
// waits for the address that the window test gave lamp 50. A new test has to choose lamps the
// others don't touch.
class TestPlanLab : public QObject {
    Q_OBJECT

public:
    explicit TestPlanLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase() skips all the tests of the class, so a machine without the lab
        // reports a skip and not a failure.
        if (!m_lab)
            QSKIP("needs the lamp lab (root, ip)");
        QVERIFY(m_dir.isValid());
    }

    // Sends awkward names through the whole circle: set on lamps, read by the window, exported as
    // CSV and opened as a plan. If quoting or guarding altered one of them, its row would be
    // classed as a change.
    void exportReadsBackUnchanged()
    {
        // Names a spreadsheet would run or split come back as the same text.
        const QStringList hostile { u"=1+2"_s,       u"+SUM(A1:A9)"_s,        u"-2+3"_s,
                                    u"@cmd"_s,       u"Row 1; bay 2, left"_s, u"the \"big\" one"_s,
                                    u"two\nlines"_s, u"'=already guarded"_s,  u"Gewächshaus 🌱 北"_s };
        // The names are set before the window exists, so its first reading of the lamps already
        // picks them up.
        for (int i = 0; i < hostile.size(); ++i) {
            const QJsonObject answer =
                LampLab::control({ { u"cmd"_s, u"set"_s },
                                   { u"lamp"_s, serial(180 + i) },
                                   { u"state"_s, QJsonObject { { u"name"_s, hostile.at(i) } } } });
            QVERIFY(answer.value(u"ok"_s).toBool());
        }
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w, FLEET));
        // The export takes its values from the window's devices, so they must have been read
        // first.
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), 30000);
        const QString path = m_dir.filePath(u"inventory.csv"_s);
        QString error;
        QVERIFY2(InventoryWriter::write(InventoryRow::fromDevices(w.device_manager->devices()), path,
                                        InventoryWriter::Format::CSV, &error),
                 qPrintable(error));
        const QString marked = FormLab::mark(u"export read back"_s);
        PlanDialog *dialog = openPlan(w, path);
        QVERIFY(dialog);
        // A line break or separator that escaped its quotes would split a row and upset this
        // count.
        QCOMPARE(dialog->model()->rowCount(), FLEET);
        QCOMPARE(classesOf(dialog->model()->rows()), QStringList(FLEET, u"unchanged"_s));
        // Entry 6 of the list went to lamp 180 + 6. Finding it by name shows that the line break
        // survived the reading too, and not only the CSV.
        QCOMPARE(FormLab::device(w, u"two\nlines"_s)->value(Field::serial_nr).toString(), serial(186));
        // With no change row there is nothing to apply, so the button must stay disabled.
        QVERIFY(!dialog->applyButton()->isEnabled());
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!dialog->isVisible());
        QVERIFY(commandsByLamp(marked).isEmpty());
        QVERIFY(w.close());
    }

    // Applies one plan with a row for each kind of change and each kind of refusal, checks what
    // the lamps received and now hold, then opens the same plan again to show that it has become a
    // plan without changes.
    void throughTheWindow()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w, FLEET));
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), 30000);
        // Lamp 12 is the first row to name the new group and becomes its master, so lamp 13 must
        // be told to follow this address. It is taken before the plan runs.
        const QString newMaster = multicastOf(12);
        const QString path = m_dir.filePath(u"window-plan.csv"_s);
        QVERIFY(writeFile(path,
                          csvOf({
                              { u"serial"_s, u"name"_s, u"group"_s, u"intensities"_s, u"dhcp"_s, u"ip"_s },
                              { serial(1), u"Bench 2"_s, {}, {}, {}, {} },
                              { serial(7), u"Propagation"_s, {}, {}, {}, {} },
                              { serial(12), {}, u"Nursery"_s, {}, {}, {} },
                              { serial(13), {}, u"Nursery"_s, {}, {}, {} },
                              { serial(99), u"Cart 100"_s, u"Row 3"_s, {}, {}, {} },
                              { serial(25), {}, u"independent"_s, u"10:20:30:40"_s, {}, {} },
                              { serial(40), {}, {}, u"0:250:500:1000"_s, {}, {} },
                              { serial(83), {}, {}, u"100:900"_s, {}, {} },
                              { serial(50), {}, {}, {}, {}, u"10.77.3.50"_s },
                              { serial(61), {}, {}, {}, u"true"_s, {} },
                              { u"GEN-99999"_s, u"Ghost"_s, {}, {}, {}, {} },
                              { serial(2), u"Twice A"_s, {}, {}, {}, {} },
                              { serial(2), u"Twice B"_s, {}, {}, {}, {} },
                              { serial(3), {}, {}, {}, {}, u"10.77.1.300"_s },
                              { serial(4), {}, {}, {}, {}, address(5) },
                              { serial(90), u"Lamp 91"_s, {}, {}, {}, {} },
                          })));
        const QStringList classes { u"change"_s,        u"change"_s,  u"change"_s,       u"change"_s,
                                    u"change"_s,        u"change"_s,  u"change"_s,       u"change"_s,
                                    u"change"_s,        u"change"_s,  u"unknown lamp"_s, u"duplicate key"_s,
                                    u"duplicate key"_s, u"invalid"_s, u"conflict"_s,     u"unchanged"_s };

        const QString marked = FormLab::mark(u"window plan"_s);
        PlanDialog *dialog = openPlan(w, path);
        QVERIFY(dialog);
        QCOMPARE(classesOf(dialog->model()->rows()), classes);
        QCOMPARE(dialog->summaryText(),
                 u"16 rows: 10 change, 1 unchanged, 1 unknown lamp, 2 duplicate key, 1 invalid, 1 conflict"_s);
        QCOMPARE(dialog->model()->rows().at(8).changes.first().after, u"10.77.3.50"_s);
        QVERIFY(dialog->model()->rows().at(13).reason.startsWith(u"ip: \"10.77.1.300\""_s));
        QCOMPARE(dialog->model()->rows().at(14).reason, u"ip 10.77.1.6 is held by Lamp 6"_s);
        // Nothing goes out before Apply.
        QTest::qWait(500);
        QVERIFY(commandsByLamp(marked).isEmpty());

        // The spy has to exist before the click, or a quick signal could be missed.
        QSignalSpy applied(dialog, &PlanDialog::applied);
        QTest::mouseClick(dialog->applyButton(), Qt::LeftButton);
        QVERIFY(applied.wait(120000));
        QCOMPARE(dialog->applier()->summary(), u"10 of 10 rows applied"_s);
        QStringList outcomes;
        for (const PlanRow &row : dialog->model()->rows())
            outcomes << row.outcome;
        QCOMPARE(outcomes.mid(0, 10), QStringList(10, PlanApplier::APPLIED));
        // The six rows that were not sent keep an empty outcome, which sets them apart from rows
        // that were tried and failed.
        QCOMPARE(outcomes.mid(10), QStringList(6, QString()));

        // The whole map is compared, so a command to a lamp that isn't listed fails the test as
        // well. Lamps 50 and 61 are absent on purpose: their changes go out as datagrams.
        QMap<QString, QStringList> expected;
        expected[address(1)] = { u"/config.cgi?action=edittag&key=Name&value=Bench%202&oldkey=Name"_s };
        expected[address(7)] = { u"/config.cgi?action=edittag&key=Name&value=Propagation&oldkey=Name"_s };
        // The first lamp of a new group is made master before its Group tag is edited. Lamp 99
        // below gets addtag where lamps 12 and 13 get edittag with an oldkey.
        expected[address(12)] = { u"/config.cgi?action=dependency&value=master"_s,
                                  u"/config.cgi?action=edittag&key=Group&value=Nursery&oldkey=Group"_s };
        expected[address(13)] = { u"/config.cgi?action=dependency&value=slave&ip="_s + newMaster,
                                  u"/config.cgi?action=edittag&key=Group&value=Nursery&oldkey=Group"_s };
        // Names first, then the group move, then the light.
        expected[address(99)] = { u"/config.cgi?action=edittag&key=Name&value=Cart%20100&oldkey=Name"_s,
                                  u"/config.cgi?action=dependency&value=slave&ip=239.20.0.2"_s,
                                  u"/config.cgi?action=addtag&key=Group&value=Row%203"_s };
        // Leaving a group deletes the Group tag first, then makes the lamp independent, and sets
        // the light last.
        expected[address(25)] = { u"/config.cgi?action=deletetag&key=Group"_s,
                                  u"/config.cgi?action=dependency&value=independent"_s,
                                  u"/intensity.cgi?int=10:20:30:40"_s };
        expected[address(40)] = { u"/intensity.cgi?int=0:250:500:1000"_s };
        expected[address(83)] = { u"/intensity.cgi?int=100:900"_s };
        QCOMPARE(commandsByLamp(marked), expected);
        QCOMPARE(networkDatagrams(marked), QStringList({ wiredMac(50), wiredMac(61) }));

        // The lamps hold what was sent.
        QCOMPARE(stateOf(1).value(u"name"_s).toString(), u"Bench 2"_s);
        QCOMPARE(stateOf(12).value(u"role"_s).toString(), u"master"_s);
        QCOMPARE(stateOf(13).value(u"follows"_s).toString(), newMaster);
        QCOMPARE(stateOf(99).value(u"follows"_s).toString(), u"239.20.0.2"_s);
        QCOMPARE(stateOf(25).value(u"role"_s).toString(), u"independent"_s);
        QCOMPARE(intensitiesOf(40), QList<int>({ 0, 250, 500, 1000 }));
        QCOMPARE(intensitiesOf(83), QList<int>({ 100, 900 }));
        // Both rows with the same serial are refused, so neither "Twice A" nor "Twice B" may reach
        // the lamp.
        QCOMPARE(stateOf(2).value(u"name"_s).toString(), u"Lamp 3"_s);
        // Polled, because a lamp takes up new network settings some time after the datagram
        // arrives.
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(50).value(u"ip"_s).toString(), u"10.77.3.50"_s, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(stateOf(61).value(u"dhcp"_s).toBool(), 10000);

        // The tree, once the moved and restarted lamps are found again.
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::lampsUnder(w, u"Nursery"_s),
                                  QStringList({ KING + u"Lamp 13"_s, PAWN + u"Lamp 14"_s }), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(FormLab::lampsUnder(w, u"Row 3"_s).contains(PAWN + u"Cart 100"_s), 60000);
        // The plan said "independent" while the tree says "Independent lamps"; the command line
        // plan uses the longer form, and both must be understood.
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::groupOf(w, u"Lamp 26"_s), u"Independent lamps"_s, 60000);
        QCOMPARE(FormLab::groupOf(w, u"Bench 2"_s), u"Row 1"_s);
        QTRY_VERIFY_WITH_TIMEOUT(FormLab::deviceAt(w, u"10.77.3.50"_s), 60000);

        // The same plan again: every row that changed is unchanged now, and nothing is sent.
        QVERIFY(dialog->close());
        // Only the ten applied rows turn into "unchanged"; the refused rows keep their class,
        // since nothing about them has been resolved.
        QStringList again = classes;
        for (int i = 0; i < 10; ++i)
            again[i] = u"unchanged"_s;
        // The window has to find and read the changed lamps again before the plan can match, hence
        // the long polling before the dialog is reopened.
        QTRY_COMPARE_WITH_TIMEOUT(classesOf(preflightNow(w, path)), again, 60000);
        const QString second = FormLab::mark(u"window plan again"_s);
        PlanDialog *dialogAgain = openPlan(w, path);
        QVERIFY(dialogAgain);
        QCOMPARE(classesOf(dialogAgain->model()->rows()), again);
        QVERIFY(!dialogAgain->applyButton()->isEnabled());
        QString error;
        QVERIFY(dialogAgain->saveReport(m_dir.filePath(u"window-report.csv"_s), &error));
        QVERIFY(dialogAgain->close());
        // Gives a command sent late the time to show up in the journal before its absence is
        // checked.
        QTest::qWait(500);
        QVERIFY(commandsByLamp(second).isEmpty());
        QVERIFY(networkDatagrams(second).isEmpty());
        QVERIFY(w.close());
    }

    // Cancels a run of ten renames partway and checks that outcomes, journal and lamp names agree
    // on which lamps were done. Where exactly the run stops is left open, so the test works out
    // the split from the outcomes.
    void cancelLeavesTheRest()
    {
        // Slow lamps, so that Cancel comes while the renames are under way.
        const auto slow = [](int ms) {
            for (int i = 140; i < 150; ++i)
                LampLab::control({ { u"cmd"_s, u"faults"_s },
                                   { u"lamp"_s, serial(i) },
                                   { u"set"_s, QJsonObject { { u"slow_ms"_s, ms } } } });
        };
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w, FLEET));
        QTRY_VERIFY_WITH_TIMEOUT(settled(w), 30000);
        QList<QStringList> rows { { u"serial"_s, u"name"_s } };
        for (int i = 140; i < 150; ++i)
            rows << QStringList { serial(i), u"Cancelled %1"_s.arg(i) };
        const QString path = m_dir.filePath(u"cancel-plan.csv"_s);
        QVERIFY(writeFile(path, csvOf(rows)));
        // Slowed down only now, after the window has read the fleet, so that the delay hits the
        // renames and not the first scan.
        slow(400);
        const QString marked = FormLab::mark(u"cancel plan"_s);
        PlanDialog *dialog = openPlan(w, path);
        QVERIFY(dialog);
        QSignalSpy applied(dialog, &PlanDialog::applied);
        QTest::mouseClick(dialog->applyButton(), Qt::LeftButton);
        // The first progress signal shows that the run is moving, so the cancel falls after its
        // start.
        QSignalSpy stepped(dialog->applier(), &PlanApplier::progress);
        QVERIFY(stepped.wait(10000));
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        // The dialog stays until the lamp under way is done.
        QVERIFY(dialog->isVisible());
        QVERIFY(applied.wait(30000));
        // Back to full speed before the checks below, since the next test uses the same fleet.
        slow(0);

        QStringList renamed;
        int cancelled = 0;
        for (const PlanRow &row : dialog->model()->rows()) {
            // The key "GEN-00143" without its first four characters is "00143", which toInt()
            // reads as 143. The comparison in the other branch adds 1 or 0, so a row with any
            // third outcome is counted nowhere and makes the sum below miss ten.
            if (row.outcome == PlanApplier::APPLIED)
                renamed << address(row.key.mid(4).toInt());
            else
                cancelled += row.outcome == PlanApplier::NOT_APPLIED;
        }
        // At least one and fewer than ten: otherwise the cancel came too early or too late to
        // prove anything.
        QVERIFY2(renamed.size() >= 1 && renamed.size() < 10, qPrintable(renamed.join(u' ')));
        QCOMPARE(renamed.size() + cancelled, 10);
        QVERIFY(dialog->applier()->summary().contains(u"not or not fully applied (cancelled)"_s));
        // Exactly the renamed lamps got a command; the others keep their names.
        QStringList commanded = commandsByLamp(marked).keys();
        // Both lists are sorted as text, so only membership is compared.
        commanded.sort();
        renamed.sort();
        QCOMPARE(commanded, renamed);
        for (int i = 140; i < 150; ++i) {
            const bool done = renamed.contains(address(i));
            QCOMPARE(stateOf(i).value(u"name"_s).toString(), done ? u"Cancelled %1"_s.arg(i) : u"Lamp %1"_s.arg(i + 1));
        }
        QVERIFY(dialog->close());
        QVERIFY(w.close());
    }

    // Takes a second plan through the command: dry run, real run with a report, a repeat with only
    // the change rows, a lamp that refuses, and a plan that cannot be used at all. The exit codes
    // expected on the way are 1, 1, 0, 1 and 2.
    void throughTheCommandLine()
    {
        // The window's lamps restarting are back before the command scans.
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(50).value(u"ip"_s).toString(), u"10.77.3.50"_s, 10000);
        QTest::qWait(4000);
        const QString newMaster = multicastOf(115);
        const QList<QStringList> rows {
            { u"serial"_s, u"name"_s, u"group"_s, u"intensities"_s, u"ip"_s },
            { serial(101), u"Bay 102"_s, {}, {}, {} },
            { serial(115), {}, u"Cuttings"_s, {}, {} },
            { serial(199), {}, u"Row 15"_s, {}, {} },
            { serial(121), {}, u"Independent lamps"_s, {}, {} },
            { serial(130), {}, {}, u"1000:0:0:0"_s, {} },
            { serial(170), {}, {}, {}, u"10.77.3.170"_s },
            { u"GEN-99998"_s, u"Ghost"_s, {}, {}, {} },
            { serial(102), u"Twice A"_s, {}, {}, {} },
            { serial(102), u"Twice B"_s, {}, {}, {} },
            { serial(103), {}, {}, u"1:2:3"_s, {} },
            { serial(104), {}, {}, {}, address(105) },
        };
        const QString path = m_dir.filePath(u"cli-plan.csv"_s);
        QVERIFY(writeFile(path, csvOf(rows)));
        QMap<int, QString> classes;
        const QStringList kinds { u"change"_s,        u"change"_s,  u"change"_s,       u"change"_s,
                                  u"change"_s,        u"change"_s,  u"unknown lamp"_s, u"duplicate key"_s,
                                  u"duplicate key"_s, u"invalid"_s, u"conflict"_s };
        for (int i = 0; i < kinds.size(); ++i)
            classes.insert(i + 2, kinds.at(i));

        // A dry run prints the pre-flight and sends nothing.
        const QString dry = FormLab::mark(u"cli dry run"_s);
        const Run dryRun = runApply({ path, u"--dry-run"_s }, m_dir.path());
        QCOMPARE(dryRun.exitCode, 1);
        QCOMPARE(printedClasses(dryRun.out), classes);
        QVERIFY2(dryRun.err.contains(u"Dry run: nothing sent"_s), qPrintable(dryRun.err));
        QVERIFY(commandsByLamp(dry).isEmpty());
        QVERIFY(networkDatagrams(dry).isEmpty());

        const QString marked = FormLab::mark(u"cli plan"_s);
        const QString report = m_dir.filePath(u"cli-report.csv"_s);
        const Run run = runApply({ path, u"--report"_s, report }, m_dir.path());
        // The exit code is 1 although all six change rows are applied; the five refused rows
        // remain. "6 of 6" counts only the rows that were to be sent.
        QVERIFY2(run.exitCode == 1, qPrintable(run.err));
        QCOMPARE(printedClasses(run.out), classes);
        QVERIFY2(run.out.contains(u"line 2, serial GEN-00101: applied"_s), qPrintable(run.out));
        QVERIFY2(run.err.contains(u"6 of 6 rows applied"_s), qPrintable(run.err));

        QMap<QString, QStringList> expected;
        expected[address(101)] = { u"/config.cgi?action=edittag&key=Name&value=Bay%20102&oldkey=Name"_s };
        expected[address(115)] = { u"/config.cgi?action=dependency&value=master"_s,
                                   u"/config.cgi?action=edittag&key=Group&value=Cuttings&oldkey=Group"_s };
        // Lamp 199 joins an existing group, so it is told the multicast address that group already
        // uses instead of becoming a master.
        expected[address(199)] = { u"/config.cgi?action=dependency&value=slave&ip=239.20.0.14"_s,
                                   u"/config.cgi?action=addtag&key=Group&value=Row%2015"_s };
        expected[address(121)] = { u"/config.cgi?action=deletetag&key=Group"_s,
                                   u"/config.cgi?action=dependency&value=independent"_s };
        expected[address(130)] = { u"/intensity.cgi?int=1000:0:0:0"_s };
        QCOMPARE(commandsByLamp(marked), expected);
        QCOMPARE(networkDatagrams(marked), QStringList { wiredMac(170) });
        QCOMPARE(stateOf(115).value(u"role"_s).toString(), u"master"_s);
        // Becoming a master must not alter the lamp's own multicast address.
        QCOMPARE(multicastOf(115), newMaster);
        QCOMPARE(intensitiesOf(130), QList<int>({ 1000, 0, 0, 0 }));
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(170).value(u"ip"_s).toString(), u"10.77.3.170"_s, 10000);

        // The report: every row with its class and outcome.
        QFile file(report);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString text;
        QList<CsvCodec::Row> lines;
        QString error;
        // Decoding comes first, and parsing runs only if it succeeded, since it works on the
        // decoded text.
        QVERIFY(CsvCodec::decodeUtf8(file.readAll(), &text, &error) && CsvCodec::parse(text, &lines, &error));
        QCOMPARE(lines.size(), rows.size());
        QCOMPARE(lines.first().fields,
                 QStringList({ u"line"_s, u"serial"_s, u"name"_s, u"group"_s, u"intensities"_s, u"ip"_s, u"class"_s,
                               u"details"_s, u"outcome"_s }));
        // Starts after the header. Fields 1, 6 and 8 are serial, class and outcome. kinds has no
        // header entry, hence i - 1, and rows 1 to 6 are the applied ones. value() yields an empty
        // string for a missing field, so a short row fails the comparison instead of tripping an
        // assertion.
        for (int i = 1; i < lines.size(); ++i) {
            QCOMPARE(lines.at(i).fields.value(1), rows.at(i).first());
            QCOMPARE(lines.at(i).fields.value(6), kinds.at(i - 1));
            QCOMPARE(lines.at(i).fields.value(8), i <= 6 ? PlanApplier::APPLIED : QString());
        }

        // The change rows again, once the moved lamp is back: all unchanged, exit 0, nothing sent.
        QTest::qWait(4000);
        const QString clean = m_dir.filePath(u"cli-clean.csv"_s);
        QVERIFY(writeFile(clean, csvOf(rows.mid(0, 7))));
        const QString again = FormLab::mark(u"cli plan again"_s);
        const Run second = runApply({ clean }, m_dir.path());
        QVERIFY2(second.exitCode == 0, qPrintable(second.out + second.err));
        QMap<int, QString> unchanged;
        for (int line = 2; line <= 7; ++line)
            unchanged.insert(line, u"unchanged"_s);
        QCOMPARE(printedClasses(second.out), unchanged);
        QVERIFY(commandsByLamp(again).isEmpty());
        QVERIFY(networkDatagrams(again).isEmpty());

        // A lamp that refuses its command: that row failed, the other is applied, exit 1.
        const auto refuseConfig = [](bool on) {
            LampLab::control(
                { { u"cmd"_s, u"faults"_s },
                  { u"lamp"_s, serial(160) },
                  { u"set"_s,
                    QJsonObject { { u"not_found"_s, on ? QJsonArray { u"config.cgi"_s } : QJsonArray {} } } } });
        };
        refuseConfig(true);
        const QString failing = m_dir.filePath(u"cli-failing.csv"_s);
        QVERIFY(writeFile(
            failing,
            csvOf({ { u"serial"_s, u"name"_s }, { serial(160), u"Refused 161"_s }, { serial(161), u"Taken 162"_s } })));
        const Run failed = runApply({ failing }, m_dir.path());
        // Lifted right after the run and before the checks, so that a failed check does not leave
        // the lamp refusing.
        refuseConfig(false);
        QCOMPARE(failed.exitCode, 1);
        QVERIFY2(failed.out.contains(u"line 2, serial GEN-00160: failed: name"_s), qPrintable(failed.out));
        QVERIFY2(failed.out.contains(u"line 3, serial GEN-00161: applied"_s), qPrintable(failed.out));
        QVERIFY2(failed.err.contains(u"1 of 2 rows applied, 1 failed"_s), qPrintable(failed.err));
        // The refused lamp keeps its old name, while the row after it is still carried out: one
        // failure does not end the run.
        QCOMPARE(stateOf(160).value(u"name"_s).toString(), u"Lamp 161"_s);
        QCOMPARE(stateOf(161).value(u"name"_s).toString(), u"Taken 162"_s);

        // A plan without a key column is refused whole before any lamp is asked.
        const QString keyless = m_dir.filePath(u"keyless.csv"_s);
        QVERIFY(writeFile(keyless, "name\r\nX\r\n"));
        const Run refused = runApply({ keyless }, m_dir.path());
        QCOMPARE(refused.exitCode, 2);
        // The message must be a single line: once trimmed, the error output holds no line break.
        QCOMPARE(refused.err.trimmed().count(u'\n'), 0);
        QVERIFY2(refused.err.contains(u"the plan has no key column"_s), qPrintable(refused.err));
    }

private:
    // False when the lab could not be entered; initTestCase() then skips everything.
    bool m_lab = false;
    // Holds the plans, the reports and the state directory of the command, and is removed together
    // with the test object.
    QTemporaryDir m_dir;
};

int main(int argc, char *argv[])
{
    // Entered before QApplication is created. A false result is handed to the test class, which
    // skips instead of failing.
    const bool lab = LampLab::enter(argc, argv, u"--generate %1"_s.arg(FLEET));
    QApplication app(argc, argv);
    TestPlanLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_plan_lab.moc"
