// When the schedule page shows itself and how "Run schedule" follows the
// selection: the group's leader or a lamp alone decides, never a follower.
#include "core/record_fields.h"
#include "gui/fields/boolean_edit.h"
#include "gui/forms/schedule_control.h"
#include "lamp_forms_fixture.h"

#include <QApplication>
#include <QCheckBox>

using namespace Qt::StringLiterals;

namespace {

// Too large for a 32-bit int, hence the 64-bit type.
const qint64 NORTH = 4009820675LL;

} // namespace

class TestScheduleControl : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { deviceGroups().reset(); }
    // Qt Test pairs the two by name: selection() runs once for each row that selection_data()
    // adds, with init() before each run.
    void selection_data();
    void selection();
};

// The click column is a key that selection() turns into mouse clicks. Where shown is false,
// checked is not compared, so its value in those rows has no effect.
void TestScheduleControl::selection_data()
{
    QTest::addColumn<QString>("click");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("checked");
    QTest::newRow("group whose leader runs") << u"north"_s << true << true;
    QTest::newRow("follower alone") << u"follower"_s << false << false;
    QTest::newRow("lamp alone, stopped") << u"bench"_s << true << false;
    QTest::newRow("lamp alone, running") << u"runner"_s << true << true;
    QTest::newRow("Independent lamps row") << u"independent"_s << false << false;
    QTest::newRow("two loose lamps") << u"bench+runner"_s << false << false;
}

void TestScheduleControl::selection()
{
    QFETCH(QString, click);
    QFETCH(bool, shown);
    QFETCH(bool, checked);
    // A new fixture for each row, so no selection carries over from the row before.
    LampFormsFixture f;
    // Leader and follower hold opposite states on purpose. With the group selected the box has to
    // be checked; if the follower's "Stopped" decided, it would be clear and the row would fail.
    const DevicePtr leader = f.add(1,
                                   { { Field::name, u"N1"_s },
                                     { Field::mode, u"master"_s },
                                     { Field::group_id, NORTH },
                                     { Field::on_schedule, u"Running"_s } });
    const DevicePtr follower = f.add(2,
                                     { { Field::name, u"N2"_s },
                                       { Field::mode, u"slave"_s },
                                       { Field::group_id, NORTH },
                                       { Field::on_schedule, u"Stopped"_s } });
    // This lamp has neither mode nor group, while the next one says "Independent". Both have to
    // count as a lamp alone.
    const DevicePtr bench = f.add(3, { { Field::name, u"B"_s }, { Field::on_schedule, u"Stopped"_s } });
    const DevicePtr runner =
        f.add(4, { { Field::name, u"R"_s }, { Field::mode, u"Independent"_s }, { Field::on_schedule, u"Running"_s } });
    auto *form = dynamic_cast<ScheduleControl *>(f.ui->scheduleCtrl);
    QVERIFY(form);
    // Fetched once, before the click: the page keeps the same check box and only changes its
    // state.
    auto *run = qobject_cast<BooleanEdit *>(form->field(ScheduleControl::RUNNING))->checkBox();

    if (click == u"north"_s)
        f.click(f.groupRow(NORTH));
    else if (click == u"follower"_s)
        f.click(f.rowOf(follower));
    else if (click == u"bench"_s)
        f.click(f.rowOf(bench));
    else if (click == u"runner"_s)
        f.click(f.rowOf(runner));
    else if (click == u"independent"_s)
        f.click(f.groupRow(GroupId {}));
    else {
        // Reached by the key "bench+runner", and by any key the chain above does not know. Each
        // lamp alone would show the page; the two together have to hide it.
        f.click(f.rowOf(bench));
        f.click(f.rowOf(runner), Qt::ControlModifier);
    }
    QCOMPARE(LampFormsFixture::shown(form), shown);
    // A hidden page may hold any state in its box, so the box is read only when the user could see
    // it.
    if (shown)
        QCOMPARE(run->isChecked(), checked);
    Q_UNUSED(leader);
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestScheduleControl test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_schedule_control.moc"
