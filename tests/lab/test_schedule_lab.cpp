// The schedule page in the real window against lampsim: a good file reaches
// the lamp and starts its schedule, which the tree shows after the next
// fetch; a file with a bad line changes no lamp and names the line.
#include "gui/fields/boolean_edit.h"
#include "gui/fields/file_selector.h"
#include "gui/forms/schedule_control.h"
#include "lamp_form_lab.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTime>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

const QString BENCH_A = u"10.77.1.31"_s;
constexpr int SCHEDULE_PAGE = 2;

// Replaces a file of the same name, so data rows can reuse one. The QFile is closed as the
// function returns, which writes out its buffer before the form opens the path. A file that cannot
// be opened ends the whole program, not just one test.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &contents)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    file.write(contents);
    return path;
}

} // namespace

class TestScheduleLab : public QObject {
    Q_OBJECT

public:
    explicit TestScheduleLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
        // The tests write their schedule files here, and writeFile would end the program if the
        // directory were missing.
        QVERIFY(m_dir.isValid());
    }

    void loadAndRun()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<ScheduleControl *>(w.m7->scheduleCtrl);
        QVERIFY(form);

        FormLab::click(w, FormLab::lampRow(w, u"Bench A"_s));
        QVERIFY(!qobject_cast<BooleanEdit *>(form->field(ScheduleControl::RUNNING))->checkBox()->isChecked());
        // Mixes forms the reader has to accept: CRLF line ends, an empty line, a time without
        // seconds and one with them. Two events must come out, the first stored as 06:00:00.
        const QString path = writeFile(m_dir, u"bench.csv"_s,
                                       ";450;660;735;5700\r\n06:00;0;100;200;300\r\n\r\n20:15:30;1000;0;0;50\r\n");
        qobject_cast<FileSelector *>(form->field(ScheduleControl::FILENAME))->lineEdit()->setText(path);
        qobject_cast<BooleanEdit *>(form->field(ScheduleControl::RUNNING))->checkBox()->setChecked(true);
        const QString before = FormLab::mark(u"schedule save"_s);
        FormLab::pressSave(w, SCHEDULE_PAGE, "schedBtnBox");

        QVERIFY2(form->lastProblem().isEmpty(), qPrintable(form->lastProblem()));
        const QJsonObject state = FormLab::lampState(BENCH_A);
        const QJsonArray schedule = state.value(u"schedule"_s).toArray();
        QCOMPARE(schedule.size(), 2);
        QCOMPARE(schedule.at(0).toObject().value(u"time"_s).toString(), u"06:00:00"_s);
        QCOMPARE(schedule.at(1).toObject().value(u"intensities"_s).toArray().at(0).toInt(), 1000);
        QVERIFY(state.value(u"schedule_running"_s).toBool());
        const QStringList commands = FormLab::commandsAfter(before, BENCH_A);
        // One command clears the old schedule, one goes out for each of the two events and one
        // starts it: 1 + 2 + 1 = 4. The clear has to come first, or it would wipe the events just
        // loaded.
        QCOMPARE(commands.size(), 4);
        QVERIFY(commands.first().contains(u"action=terminate"_s));
        QVERIFY(commands.last().contains(u"action=run&value=1"_s));
        // A loaded file leaves the field; the tree shows the running schedule after the scan.
        QVERIFY(form->getValue(ScheduleControl::FILENAME).toString().isEmpty());
        // The row is looked up anew on each try, so an index made stale by a refresh of the tree
        // is not kept. Column 1 of that row holds the schedule state.
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::lampRow(w, u"Bench A"_s).siblingAtColumn(1).data().toString(), u"Running"_s,
                                  15000);
        QVERIFY(w.close());
    }

    // An OV lamp reports its schedule state as a JSON boolean: the tree shows
    // it as the M7 lamps' text, and the page starts and stops it alike.
    void booleanState_data()
    {
        QTest::addColumn<bool>("running");
        // The tag gives the state before the Save and then the one after it; the value is the
        // state before.
        QTest::newRow("stopped, started") << false;
        QTest::newRow("running, stopped") << true;
    }
    void booleanState()
    {
        QFETCH(bool, running);
        const QString ov = u"10.77.1.41"_s;
        const QString shown = running ? u"Running"_s : u"Stopped"_s;
        const QString turned = running ? u"Stopped"_s : u"Running"_s;
        // Set before the window is made, so that its first fetch already meets the boolean form.
        QVERIFY(LampLab::control(
                    { { "cmd", "set" },
                      { "lamp", ov },
                      { "state", QJsonObject { { "schedule_boolean", true }, { "schedule_running", running } } } })
                    .value(u"ok"_s)
                    .toBool());
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<ScheduleControl *>(w.m7->scheduleCtrl);
        // The tree must show the lamp's state before the row is clicked, since the tick box is
        // checked against that state just afterwards.
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::lampRow(w, u"Propagation"_s).siblingAtColumn(1).data().toString(), shown,
                                  15000);

        FormLab::click(w, FormLab::lampRow(w, u"Propagation"_s));
        QCheckBox *run = qobject_cast<BooleanEdit *>(form->field(ScheduleControl::RUNNING))->checkBox();
        QCOMPARE(run->isChecked(), running);
        run->setChecked(!running);
        const QString before = FormLab::mark(u"boolean schedule %1"_s.arg(QTest::currentDataTag()));
        FormLab::pressSave(w, SCHEDULE_PAGE, "schedBtnBox");

        // Exactly one command, because no file was chosen: nothing is cleared and no events are
        // sent. A running lamp gets value=0 and a stopped one value=1.
        QCOMPARE(FormLab::commandsAfter(before, ov),
                 QStringList { u"/schedule.cgi?action=run&value=%1"_s.arg(running ? 0 : 1) });
        QCOMPARE(FormLab::lampState(ov).value(u"schedule_running"_s).toBool(), !running);
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::lampRow(w, u"Propagation"_s).siblingAtColumn(1).data().toString(), turned,
                                  15000);
        QVERIFY(w.close());
    }

    // A Save stops sending to a lamp at its first failed request and says
    // which; the whole Save ends at its deadline; the window keeps running
    // its timers while a long Save goes on.
    void saveIsBounded_data()
    {
        // The two fault sets go to Bench A and Bench B, and the last two columns are the numbers
        // of commands each should receive. A negative requestsA means that the count depends on
        // timing and is checked as a range.
        QTest::addColumn<QJsonObject>("faultsA");
        QTest::addColumn<QJsonObject>("faultsB");
        QTest::addColumn<int>("events");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("requestsA");
        QTest::addColumn<int>("requestsB");
        // Bench A gets the clear command alone, since its silence ends the sending to it. Bench B
        // still gets everything: 1 clear + 20 events + 1 closing command = 22.
        QTest::newRow("silent lamp") << QJsonObject { { "http_silent", true } } << QJsonObject() << 20
                                     << ScheduleControl::SAVE_DEADLINE_MS
                                     << u"Schedule for 4 channels loaded into 1 of 2 lamps; Bench A did not answer the "
                                        u"command to clear its schedule"_s
                                     << 1 << 22;
        // The same the other way round: the second lamp's refusal comes after the first has had
        // its full 22 commands.
        QTest::newRow("lamp refuses")
            << QJsonObject() << QJsonObject { { "not_found", QJsonArray { "schedule.cgi" } } } << 20
            << ScheduleControl::SAVE_DEADLINE_MS
            << u"Schedule for 4 channels loaded into 1 of 2 lamps; Bench B refused the command to clear its schedule"_s
            << 22 << 1;
        // At 250 ms an answer, 2000 ms allow about eight requests, far from the 200 events, so
        // Bench A uses up the whole time and Bench B gets none. The expected text stops at "with"
        // because what follows depends on how far the Save came.
        QTest::newRow("slow lamp, deadline") << QJsonObject { { "slow_ms", 250 } } << QJsonObject() << 200 << 2000
                                             << u"Schedule for 4 channels loaded into 0 of 2 lamps; Save stopped after "
                                                u"2 s with "_s
                                             << -1 << 0;
    }
    void saveIsBounded()
    {
        QFETCH(QJsonObject, faultsA);
        QFETCH(QJsonObject, faultsB);
        QFETCH(int, events);
        QFETCH(int, deadlineMs);
        QFETCH(QString, status);
        QFETCH(int, requestsA);
        QFETCH(int, requestsB);
        const QString benchB = u"10.77.1.32"_s;
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<ScheduleControl *>(w.m7->scheduleCtrl);
        form->setSaveDeadline(deadlineMs);
        FormLab::click(w, FormLab::lampRow(w, u"Bench A"_s));
        // The Control key adds Bench B to the selection; a plain click would replace Bench A.
        FormLab::click(w, FormLab::lampRow(w, u"Bench B"_s), Qt::ControlModifier);
        QCOMPARE(w.get_selected_devices().size(), 2);

        QByteArray contents = ";450;660;735;5700\n";
        // Events are one minute apart and so never share a time: 20 of them end at 00:19:00 and
        // 200 at 03:19:00, well within one day.
        for (int i = 0; i < events; ++i)
            contents += QTime(0, 0).addSecs(i * 60).toString(u"hh:mm:ss"_s).toLatin1() + ";0;10;20;30\n";
        const QString path = writeFile(m_dir, u"long.csv"_s, contents);
        qobject_cast<FileSelector *>(form->field(ScheduleControl::FILENAME))->lineEdit()->setText(path);
        // A failed check returns from the function at once, so the faults are cleared by a guard,
        // set up before the first fault is. The next data row then starts with both lamps
        // answering normally.
        const auto clear = qScopeGuard([&benchB] {
            LampLab::control({ { "cmd", "faults" },
                               { "lamp", QJsonArray { BENCH_A, benchB } },
                               { "set", QJsonObject { { "clear", true } } } });
        });
        // Applied once the fleet is found and both rows are selected, so the faults bear on the
        // Save and not on discovery. An empty object means no fault for that lamp.
        for (const auto &[lamp, faults] : { std::pair { BENCH_A, faultsA }, std::pair { benchB, faultsB } }) {
            if (!faults.isEmpty())
                QVERIFY(LampLab::control({ { "cmd", "faults" }, { "lamp", lamp }, { "set", faults } })
                            .value(u"ok"_s)
                            .toBool());
        }
        // The timer can fire during the Save only if the event loop is served meanwhile, so the
        // count shows whether the window stayed alive.
        int ticks = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
        tick.start(100);
        const QString before = FormLab::mark(u"bounded save %1"_s.arg(QTest::currentDataTag()));
        QElapsedTimer took;
        took.start();
        FormLab::pressSave(w, SCHEDULE_PAGE, "schedBtnBox");
        const qint64 ms = took.elapsed();
        qInfo("Save took %lld ms, timers ran %d times meanwhile", ms, ticks);

        QVERIFY2(w.findChild<QLabel *>(u"statusLabel"_s)->text().startsWith(status),
                 qPrintable(w.findChild<QLabel *>(u"statusLabel"_s)->text()));
        QVERIFY(form->lastProblem().startsWith(status));
        const int sentA = int(FormLab::commandsAfter(before, BENCH_A).size());
        // In the timed case Bench A must have got more than the clear command but fewer than the
        // clear and all 200 events: from 2 to 200 commands.
        if (requestsA >= 0)
            QCOMPARE(sentA, requestsA);
        else
            QVERIFY2(sentA > 1 && sentA < events + 1, qPrintable(QString::number(sentA)));
        QCOMPARE(FormLab::commandsAfter(before, benchB).size(), requestsB);
        // Hang guard only: a Save that keeps on sending would take minutes.
        QVERIFY2(ms < deadlineMs + 15000, qPrintable(QString::number(ms)));
        // Checked only for the shortened deadline, where the slow answers fill about 2 s and a 100
        // ms timer comes due many times.
        if (deadlineMs < ScheduleControl::SAVE_DEADLINE_MS)
            QVERIFY(ticks > 0);
        QVERIFY(w.close());
    }

    void badFileChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("message");
        QTest::newRow("bad intensity") << QByteArray(";450;660;735;5700\n06:00;0;0;0;0\n07:00;0;0;0;2000\n")
                                       << u"line 3"_s;
        // This cell has the form of a further request parameter. It must be refused as no number
        // and not passed on within a command.
        QTest::newRow("command in a cell")
            << QByteArray(";450;660;735;5700\n06:00;0;0;0&action=terminate;0\n") << u"line 2"_s;
        // Empty contents tell the test to write no file and to name one that does not exist.
        QTest::newRow("unreadable") << QByteArray() << u"cannot read"_s;
    }

    void badFileChangesNothing()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QString, message);
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<ScheduleControl *>(w.m7->scheduleCtrl);
        // Earlier tests may have left a schedule in the lamp, so the comparison is with what it
        // held before and not with an empty list.
        const QJsonArray before = FormLab::lampState(BENCH_A).value(u"schedule"_s).toArray();

        FormLab::click(w, FormLab::lampRow(w, u"Bench A"_s));
        const QString path =
            contents.isEmpty() ? m_dir.filePath(u"missing.csv"_s) : writeFile(m_dir, u"bad.csv"_s, contents);
        qobject_cast<FileSelector *>(form->field(ScheduleControl::FILENAME))->lineEdit()->setText(path);
        const QString marked = FormLab::mark(u"bad file %1"_s.arg(QTest::currentDataTag()));
        FormLab::pressSave(w, SCHEDULE_PAGE, "schedBtnBox");

        QVERIFY(form->lastProblem().contains(message));
        QVERIFY(w.findChild<QLabel *>(u"statusLabel"_s)->text().contains(message));
        // Not even the clear command may go out, since it alone would lose the schedule the lamp
        // has.
        QVERIFY(FormLab::commandsAfter(marked, BENCH_A).isEmpty());
        QCOMPARE(FormLab::lampState(BENCH_A).value(u"schedule"_s).toArray(), before);
        // The file name stays, so the operator can mend the file and save again.
        QCOMPARE(form->getValue(ScheduleControl::FILENAME).toString(), path);
        QVERIFY(w.close());
    }

private:
    bool m_lab = false;
    // Shared by all the tests of this object and removed with its files when the object is
    // destroyed at the end of main.
    QTemporaryDir m_dir;
};

int main(int argc, char *argv[])
{
    // Called before QApplication is made, and its result is handed to the test object, whose
    // initTestCase skips everything when the lab could not be entered.
    const bool lab = LampLab::enter(argc, argv, QString());
    QApplication app(argc, argv);
    TestScheduleLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_schedule_lab.moc"
