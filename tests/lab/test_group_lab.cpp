// The group page in the real window against lampsim: lamps moved into a new
// group, into a group named by typing, out of their group, into a group that
// lost its master, and a Save that changes nothing. Each move is checked in
// the lamps (journal and settings) and in the tree after the scan that follows.
#include "core/lamps/device_groups.h"
#include "gui/fields/group_edit.h"
#include "gui/fields/text_edit.h"
#include "gui/forms/group_control.h"
#include "lamp_form_lab.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>

using namespace Qt::StringLiterals;

namespace {

constexpr int GROUP_PAGE = 1;
// The tree puts the king before a group's leader and the pawn before its followers. The king has
// the lower code point, so in a sorted list the leader's row comes first.
const QString KING = u"\u2654 "_s;
const QString PAWN = u"\u2659 "_s;

GroupControl *groupForm(const MainWindow &w)
{
    return dynamic_cast<GroupControl *>(w.m7->groupCtrl);
}

QLineEdit *newGroupEdit(GroupControl *form)
{
    return qobject_cast<TextEdit *>(form->field(GroupControl::NEW_GROUP))->lineEdit();
}

// Chooses the "Move to group" entry with that text.
bool chooseGroup(GroupControl *form, const QString &name)
{
    QComboBox *box = qobject_cast<GroupEdit *>(form->field(GroupControl::GROUP))->comboBox();
    // findText gives -1 for an unknown name, and setting that index clears the choice. The false
    // returned then fails the caller's QVERIFY before anything is saved.
    const int index = box->findText(name);
    box->setCurrentIndex(index);
    return index >= 0;
}

// Presses Save and waits for the move to end; the progress dialog is gone then.
bool saveAndWait(MainWindow &w)
{
    GroupControl *form = groupForm(w);
    // The spy has to exist before Save is pressed, or a move that ends quickly would emit
    // groupingDone unseen and the wait would run into its timeout.
    QSignalSpy done(form, &GroupControl::groupingDone);
    FormLab::pressSave(w, GROUP_PAGE, "groupBtnBox");
    return done.wait(30000) && !form->progress_dialog();
}

QString statusText(const MainWindow &w)
{
    return w.findChild<QLabel *>(u"statusLabel"_s)->text();
}

// This and the two helpers below ask the simulator for the lamp's own state, not the window, so
// they show what the commands really changed. A value that is missing comes back as an empty
// string.
QString role(const QString &lamp)
{
    return FormLab::lampState(lamp).value(u"role"_s).toString();
}

QString follows(const QString &lamp)
{
    return FormLab::lampState(lamp).value(u"follows"_s).toString();
}

QString groupTag(const QString &lamp)
{
    return FormLab::lampState(lamp).value(u"group"_s).toString();
}

} // namespace

// Each case opens a new window, but the lamps keep their settings in between. Bench C, for
// example, joins North in typedNameOfExistingGroup and is counted among the lamps left behind in
// masterLeavesItsGroup, so a case moved or run alone starts from a different greenhouse.
class TestGroupLab : public QObject {
    Q_OBJECT

public:
    explicit TestGroupLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
    }

    // QTest calls this before each case and each data row. deviceGroups() is not owned by a
    // window, so without the reset, groups from the previous window could show up in the next one.
    void init() { deviceGroups().reset(); }

    // The cases run in this order on one greenhouse: each starts from where the last left it.
    void unchangedSave()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        FormLab::click(w, FormLab::groupRow(w, u"North"_s));
        GroupControl *form = groupForm(w);
        // The box already offers the group of the clicked row, so pressing Save without touching
        // it asks for a move to where the lamps are.
        QCOMPARE(qobject_cast<GroupEdit *>(form->field(GroupControl::GROUP))->comboBox()->currentText(), u"North"_s);
        const QString marked = FormLab::mark(u"unchanged"_s);
        FormLab::pressSave(w, GROUP_PAGE, "groupBtnBox");
        // Checked straight after the press: a refused Save must not even open the progress dialog.
        QVERIFY(!form->progress_dialog());
        QTest::qWait(300);
        QVERIFY(FormLab::commandsAfter(marked).isEmpty());
        QCOMPARE(role(u"QV7-10001"_s), u"master"_s);
        QCOMPARE(statusText(w), u"Lamps not moved: they are in that group already"_s);
        QVERIFY(w.close());
    }

    // A Save that sends nothing says why, and the form stays for another try.
    void refusedSaveSaysWhy_data()
    {
        // The column names have to match the variable names in the QFETCH lines of
        // refusedSaveSaysWhy.
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("problem");
        // Three blanks are not an empty box: something was typed, yet no name is left once the
        // blanks are gone.
        QTest::newRow("a name of blanks")
            << u"Bench A"_s << u"   "_s << u"Lamps not moved: the new group name is blank"_s;
        QTest::newRow("the Independent lamps row")
            << u"Independent lamps"_s << u"East"_s
            << u"Lamps not moved: select the lamps, not the \"Independent lamps\" row"_s;
    }

    void refusedSaveSaysWhy()
    {
        QFETCH(QString, row);
        QFETCH(QString, typed);
        QFETCH(QString, problem);
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        // A data row may name a lamp or a group. Bench A is found as a lamp; Independent lamps is
        // not, so it is looked up as a group row.
        const QModelIndex index =
            FormLab::lampRow(w, row).isValid() ? FormLab::lampRow(w, row) : FormLab::groupRow(w, row);
        FormLab::click(w, index);
        QTest::keyClicks(newGroupEdit(groupForm(w)), typed);
        const QString marked = FormLab::mark(u"refused %1"_s.arg(row));
        FormLab::pressSave(w, GROUP_PAGE, "groupBtnBox");
        QVERIFY(!groupForm(w)->progress_dialog());
        // The form keeps the reason and the status bar repeats it, so both must carry the same
        // text.
        QCOMPARE(groupForm(w)->lastProblem(), problem);
        QCOMPARE(statusText(w), problem);
        QVERIFY(newGroupEdit(groupForm(w))->isVisible());
        QTest::qWait(300);
        QVERIFY(FormLab::commandsAfter(marked).isEmpty());
        QVERIFY(w.close());
    }

    void typedNameOfExistingGroup()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        FormLab::click(w, FormLab::lampRow(w, u"Bench C"_s));
        // The blanks around the name are deliberate: the lamp must join the existing North, not
        // start a second group whose name differs only by blanks.
        QTest::keyClicks(newGroupEdit(groupForm(w)), u" North "_s);
        const QString marked = FormLab::mark(u"typed North"_s);
        QVERIFY(saveAndWait(w));

        // The address limits the journal to Bench C. The order matters too: the lamp is first told
        // to follow North's leader and then gets the Group tag, which holds the trimmed name.
        QCOMPARE(FormLab::commandsAfter(marked, u"10.77.1.33"_s),
                 QStringList({ u"/config.cgi?action=dependency&value=slave&ip=239.10.0.1"_s,
                               u"/config.cgi?action=addtag&key=Group&value=North"_s }));
        QCOMPARE(follows(u"QV7-30003"_s), u"239.10.0.1"_s);
        QTRY_COMPARE_WITH_TIMEOUT(statusText(w), u"Bench C moved to group North"_s, 2000);
        // One North, now with four lamps.
        QTRY_COMPARE_WITH_TIMEOUT(
            FormLab::lampsUnder(w, u"North"_s),
            QStringList({ KING + u"North 1"_s, PAWN + u"Bench C"_s, PAWN + u"North 2"_s, PAWN + u"North 3"_s }), 30000);
        // A finished move empties the box, so the next Save does not repeat the typed name.
        QVERIFY(newGroupEdit(groupForm(w))->text().isEmpty());
        QVERIFY(w.close());
    }

    void threeIndependentsIntoNewGroup()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        FormLab::click(w, FormLab::lampRow(w, u"Bench A"_s));
        // Ctrl adds the row to the selection; a plain click would replace it and leave one lamp to
        // move.
        FormLab::click(w, FormLab::lampRow(w, u"Bench B"_s), Qt::ControlModifier);
        FormLab::click(w, FormLab::lampRow(w, u"Mobile cart"_s), Qt::ControlModifier);
        QCOMPARE(w.get_selected_devices().size(), 3);
        QTest::keyClicks(newGroupEdit(groupForm(w)), u"West"_s);
        QVERIFY(saveAndWait(w));

        // The address is read from the new leader instead of being written here, so the check is
        // that the followers point at whatever address that lamp really uses.
        const QString leader = FormLab::lampState(u"QV7-30001"_s).value(u"multicast"_s).toString();
        QCOMPARE(role(u"QV7-30001"_s), u"master"_s);
        for (const QString &lamp : { u"QV7-30002"_s, u"QV7-50001"_s }) {
            QCOMPARE(role(lamp), u"slave"_s);
            QCOMPARE(follows(lamp), leader);
        }
        for (const QString &lamp : { u"QV7-30001"_s, u"QV7-30002"_s, u"QV7-50001"_s })
            QCOMPARE(groupTag(lamp), u"West"_s);
        QTRY_COMPARE_WITH_TIMEOUT(statusText(w), u"3 lamps moved to the new group West"_s, 2000);
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::lampsUnder(w, u"West"_s),
                                  QStringList({ KING + u"Bench A"_s, PAWN + u"Bench B"_s, PAWN + u"Mobile cart"_s }),
                                  30000);
        QVERIFY(w.close());
    }

    void masterLeavesItsGroup()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        FormLab::click(w, FormLab::lampRow(w, u"North 1"_s));
        QVERIFY(chooseGroup(groupForm(w), u"Independent lamps"_s));
        QVERIFY(saveAndWait(w));

        QCOMPARE(role(u"QV7-10001"_s), u"independent"_s);
        QVERIFY(groupTag(u"QV7-10001"_s).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(statusText(w), u"North 1 made independent"_s, 2000);
        // The first lamp left behind (in row order) leads now, the others follow it.
        const QMap<QString, QString> stayed { { u"QV7-10002"_s, u"North 2"_s },
                                              { u"QV7-10003"_s, u"North 3"_s },
                                              { u"QV7-30003"_s, u"Bench C"_s } };
        // Any of the three lamps is accepted as the new leader, but there must be exactly one:
        // none would leave North without a master, and two would split it.
        QStringList leaders;
        for (auto it = stayed.cbegin(); it != stayed.cend(); ++it) {
            if (role(it.key()) == u"master"_s)
                leaders << it.key();
        }
        QCOMPARE(leaders.size(), 1);
        const QString leader = FormLab::lampState(leaders.first()).value(u"multicast"_s).toString();
        QStringList expected;
        for (auto it = stayed.cbegin(); it != stayed.cend(); ++it) {
            if (it.key() != leaders.first())
                QCOMPARE(follows(it.key()), leader);
            // If QV7-10002 leads, for example, this gives the king with North 2 and pawns with
            // North 3 and Bench C.
            expected << (it.key() == leaders.first() ? KING : PAWN) + it.value();
        }
        // The map runs in serial number order, while the tree rows are compared in text order.
        // Sorting keeps the king first and puts Bench C before North 3.
        expected.sort();
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::lampsUnder(w, u"North"_s), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::groupOf(w, u"North 1"_s), u"Independent lamps"_s, 30000);
        QVERIFY(w.close());
    }

    void joinGroupWithoutMaster()
    {
        // South's master is off the network: the tree shows South without a leader.
        QVERIFY(LampLab::control({ { u"cmd"_s, u"faults"_s },
                                   { u"lamp"_s, u"QV7-20001"_s },
                                   { u"set"_s, QJsonObject { { u"silent"_s, true } } } })
                    .value(u"ok"_s)
                    .toBool());
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w, 10));
        // The scan may fill the tree step by step, so the rows are polled. Both are pawns, which
        // confirms the starting point: a group with followers and no leader.
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::lampsUnder(w, u"South"_s),
                                  QStringList({ PAWN + u"South 2"_s, PAWN + u"South 3"_s }), 15000);
        // North 1 was made independent by masterLeavesItsGroup, so it arrives here without
        // followers of its own.
        FormLab::click(w, FormLab::lampRow(w, u"North 1"_s));
        QVERIFY(chooseGroup(groupForm(w), u"South"_s));
        QVERIFY(saveAndWait(w));

        // North 1 leads South on its own address; the lamps already there follow it.
        QCOMPARE(role(u"QV7-10001"_s), u"master"_s);
        QCOMPARE(groupTag(u"QV7-10001"_s), u"South"_s);
        // This is the same address Bench C was told to follow when North 1 led North. The lamps of
        // South must be switched over to it, not just joined by a new lamp.
        QCOMPARE(follows(u"QV7-20002"_s), u"239.10.0.1"_s);
        QCOMPARE(follows(u"WK-20003"_s), u"239.10.0.1"_s);
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::lampsUnder(w, u"South"_s),
                                  QStringList({ KING + u"North 1"_s, PAWN + u"South 2"_s, PAWN + u"South 3"_s }),
                                  30000);
        QVERIFY(w.close());
    }

    void dialogStaysWhileTheMoveRuns()
    {
        // A slow lamp keeps the move running long enough to try the dialog and a second Save.
        QVERIFY(LampLab::control({ { u"cmd"_s, u"faults"_s },
                                   { u"lamp"_s, u"OVX-40001"_s },
                                   { u"set"_s, QJsonObject { { u"slow_ms"_s, 1500 } } } })
                    .value(u"ok"_s)
                    .toBool());
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w, 10));
        GroupControl *form = groupForm(w);
        FormLab::click(w, FormLab::lampRow(w, u"Propagation"_s));
        QTest::keyClicks(newGroupEdit(form), u"Slow"_s);
        // saveAndWait would block until the move is over, so the case sets up its own spy and acts
        // while the move is still running.
        QSignalSpy done(form, &GroupControl::groupingDone);
        FormLab::pressSave(w, GROUP_PAGE, "groupBtnBox");
        QVERIFY(form->progress_dialog());
        QTRY_COMPARE_WITH_TIMEOUT(form->progress_dialog()->labelText(), u"Updating lamp 1 of 1"_s, 5000);
        // Escape normally dismisses a Qt dialog; this one has to stay until the move ends.
        QTest::keyClick(form->progress_dialog(), Qt::Key_Escape);
        QVERIFY(form->progress_dialog()->isVisible());
        // Calls save() directly instead of pressing the button. The second request must be refused
        // with a reason and must not disturb the first.
        form->save();
        QCOMPARE(form->lastProblem(), u"A group change is still running"_s);
        // The first move still has to finish after the refused Save, and only then does the dialog
        // go away.
        QVERIFY(done.wait(30000));
        QVERIFY(!form->progress_dialog());
        QCOMPARE(groupTag(u"OVX-40001"_s), u"Slow"_s);
        QVERIFY(w.close());
    }

private:
    bool m_lab = false;
};

int main(int argc, char *argv[])
{
    // Without the lab the program still runs QTest, so the result is reported as a skip and not as
    // a failure.
    const bool lab = LampLab::enter(argc, argv, QString());
    QApplication app(argc, argv);
    TestGroupLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_group_lab.moc"
