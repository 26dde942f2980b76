// The grouping thread against stand-in lamp web servers: which lamp becomes
// master, what each lamp is told, which groups it reports as left without
// their master, and that it always ends with `done`.
#include "core/lamps/device_groups.h"
#include "core/lamps/grouping_thread.h"
#include "core/lamps/m7_device.h"
#include "core/lamps/m7_utils.h"
#include "core/record_fields.h"
#include "lamp_http_server.h"
#include "thread_signal_spy.h"
#include "tree_test_device.h"

#include <QDeadlineTimer>
#include <QtTest>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

// Lets a list of replies travel through QVariant as a test data column. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(LampHttpServer::Reply)

namespace {

const QString ADDR_A = u"239.10.0.1"_s;
const QString ADDR_B = u"239.10.0.2"_s;
const QString ADDR_C = u"239.10.0.3"_s;
const QString ADDR_D = u"239.10.0.4"_s;

// One stand-in web server per lamp; commands are answered "OK".
struct Greenhouse {
    // Servers stand in the order the lamps were made, so the first lamp() call is commands(0), the
    // second commands(1). That lamp's device id is one higher than its index.
    std::vector<std::unique_ptr<LampHttpServer>> servers;

    DevicePtr lamp(const Record &fields)
    {
        auto server = std::make_unique<LampHttpServer>();
        server->serve(u"config.cgi"_s, LampHttpServer::ok("OK"));
        // The server count makes each MAC address differ: the first lamp's ends in 10, the
        // second's in 11.
        Record initial { { Field::mac_eth_disco, u"64:1A:22:00:00:%1"_s.arg(servers.size() + 10) },
                         { Field::fw_ver, u"3.4.12"_s },
                         { Field::ip, server->hostAndPort() } };
        initial.merge(fields);
        // The id is taken before the server joins the list, so numbering starts at 1.
        DevicePtr device = makeDevicePtr(new M7Device(int(servers.size()) + 1, initial));
        for (const auto &[key, value] : fields)
            device->setValue(key, value);
        servers.push_back(std::move(server));
        return device;
    }

    // The config commands lamp `i` received, without the path.
    QStringList commands(size_t i) const
    {
        QStringList queries;
        // Everything after the first question mark is kept, so the checks compare only the query,
        // still percent-encoded as it was sent.
        for (const QString &target : servers.at(i)->requests())
            queries << target.section(u'?', 1);
        return queries;
    }
};

// Without a multicast address such a lamp can be no master; tests that need one able to lead spell
// out the address themselves.
Record independent()
{
    return Record { { Field::mode, u"independent"_s } };
}

// A master leads on its own address, so multicast address and group id come from the same value.
Record master(const QString &address)
{
    return Record { { Field::mode, u"master"_s },
                    { Field::multicastIP, address },
                    { Field::group_id, group_ip_to_id(address) } };
}

// The first argument is the address of the group, the second the lamp's own. follower(ADDR_A,
// ADDR_B) belongs to the group of ADDR_A but would lead on ADDR_B.
Record follower(const QString &address, const QString &own)
{
    return Record { { Field::mode, u"slave"_s },
                    { Field::multicastIP, own },
                    { Field::group_id, group_ip_to_id(address) } };
}

// What a run left behind: the two lists carried by done, the error count, and each progress signal
// as a pair of step and total.
struct Outcome {
    QList<DevicePtr> lamps;
    QList<qint64> movedIds;
    int errors = 0;
    QList<QPair<int, int>> progress;
};

// Runs one grouping job to its end. The spies are connected before start() so that no early signal
// is missed, and the short waits keep this thread's event loop turning so that signals from the
// other thread can arrive.
Outcome runThread(const QList<DevicePtr> &lamps, const QString &operation, const QVariant &target,
                  const GroupingThread::ExistingGroup &existing = {}, const GroupingThread::GroupMembers &members = {})
{
    GroupingThread thread(lamps, operation, target, existing, members);
    // Recorded on this thread: the signals come from the grouping thread.
    ThreadSignalSpy progress(&thread, &GroupingThread::update_progress);
    ThreadSignalSpy done(&thread, &GroupingThread::done);
    thread.start();
    const QDeadlineTimer deadline(20000);
    while (done.isEmpty() && !deadline.hasExpired())
        QTest::qWait(10);
    // Everything below reads the first done signal, so without one the whole test program is ended
    // here.
    if (done.isEmpty())
        qFatal("grouping thread did not finish");
    Outcome outcome;
    outcome.lamps = done.first().at(0).value<QList<DevicePtr>>();
    outcome.movedIds = done.first().at(1).value<QList<qint64>>();
    outcome.errors = thread.errors();
    for (const QList<QVariant> &p : std::as_const(progress))
        outcome.progress << qMakePair(p.at(0).toInt(), p.at(1).toInt());
    return outcome;
}

} // namespace

class TestGroupingThread : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One test stores a group name in the shared registry; the reset keeps it from the tests that
    // follow.
    void init() { deviceGroups().reset(); }
    void threeIndependentsIntoNewGroup();
    void masterLeavesItsGroup();
    void masterJoinsAnotherGroup();
    void joinMasterlessGroup();
    void lampThatCannotLead();
    void alreadyInTheGroup();
    void notALamp();
    void unansweredCommands_data();
    void unansweredCommands();
};

void TestGroupingThread::threeIndependentsIntoNewGroup()
{
    Greenhouse gh;
    const QList<DevicePtr> lamps {
        gh.lamp(Record { { Field::mode, u"independent"_s }, { Field::multicastIP, ADDR_A } }),
        gh.lamp(Record { { Field::mode, u"independent"_s }, { Field::multicastIP, ADDR_B } }),
        gh.lamp(Record { { Field::mode, u"independent"_s }, { Field::multicastIP, ADDR_C } })
    };
    const Outcome out = runThread(lamps, GroupingThread::NEW, u"North"_s);

    QCOMPARE(out.errors, 0);
    QCOMPARE(out.lamps, lamps);
    // None of the three led a group before, so no group loses its master.
    QVERIFY(out.movedIds.isEmpty());
    QCOMPARE(out.progress, (QList<QPair<int, int>> { { 1, 3 }, { 2, 3 }, { 3, 3 } }));
    // The first lamp in the list leads. A master is given no address, while the followers below
    // are told the master's.
    QCOMPARE(gh.commands(0),
             QStringList({ u"action=dependency&value=master"_s, u"action=addtag&key=Group&value=North"_s }));
    for (size_t i : { 1, 2 })
        QCOMPARE(gh.commands(i),
                 QStringList(
                     { u"action=dependency&value=slave&ip=239.10.0.1"_s, u"action=addtag&key=Group&value=North"_s }));
    // The whole group takes the id of its master's address, so the followers' own addresses ADDR_B
    // and ADDR_C play no part.
    for (const DevicePtr &lamp : lamps)
        QCOMPARE(lamp->value(Field::group_id).toLongLong(), group_ip_to_id(ADDR_A));
}

void TestGroupingThread::masterLeavesItsGroup()
{
    Greenhouse gh;
    const DevicePtr lead = gh.lamp(master(ADDR_A));
    const DevicePtr first = gh.lamp(follower(ADDR_A, ADDR_B));
    const DevicePtr second = gh.lamp(follower(ADDR_A, ADDR_C));
    const qint64 groupA = group_ip_to_id(ADDR_A);
    // Only the master is to be moved; the last argument tells the thread who else is in its group,
    // which is how it finds the followers left behind.
    const Outcome out =
        runThread({ lead }, GroupingThread::INDEPENDENT, {}, {}, { { groupA, { lead, first, second } } });

    QCOMPARE(out.errors, 0);
    // The old id is reported as moved because the remaining lamps now form a group under another
    // address.
    QCOMPARE(out.movedIds, QList<qint64>({ groupA }));
    // Although only one lamp was chosen, the two followers were sent commands as well and are
    // therefore listed after it.
    QCOMPARE(out.lamps, QList<DevicePtr>({ lead, first, second }));
    // The group tag is deleted before the mode changes.
    QCOMPARE(gh.commands(0),
             QStringList({ u"action=deletetag&key=Group"_s, u"action=dependency&value=independent"_s }));
    QVERIFY(!lead->value(Field::group_id).isValid());
    // The first follower left behind leads now; the other follows its address. Tags stay.
    QCOMPARE(gh.commands(1), QStringList({ u"action=dependency&value=master"_s }));
    QCOMPARE(gh.commands(2), QStringList({ u"action=dependency&value=slave&ip=239.10.0.2"_s }));
}

void TestGroupingThread::masterJoinsAnotherGroup()
{
    Greenhouse gh;
    deviceGroups().store(group_ip_to_id(ADDR_D), u"South"_s);
    const DevicePtr lead = gh.lamp(master(ADDR_A));
    GroupingThread::ExistingGroup south;
    south.group_id = group_ip_to_id(ADDR_D);
    south.master_ip = ADDR_D;
    south.name = u"South"_s;
    south.has_master = true;
    // has_master is true, so the lamp joins as a follower although it led a group until now.
    const Outcome out = runThread({ lead }, GroupingThread::EXISTING, south.group_id.value(), south);

    // Joining as a follower, it still takes its old group into the moved ids.
    QCOMPARE(out.movedIds, QList<qint64>({ group_ip_to_id(ADDR_A) }));
    // The lamp already belonged to a group, so its Group tag is edited; the independent lamps in
    // the other tests get a new tag with addtag.
    QCOMPARE(gh.commands(0),
             QStringList({ u"action=dependency&value=slave&ip=239.10.0.4"_s,
                           u"action=edittag&key=Group&value=South&oldkey=Group"_s }));
    QCOMPARE(lead->value(Field::group_id).toLongLong(), group_ip_to_id(ADDR_D));
}

void TestGroupingThread::joinMasterlessGroup()
{
    Greenhouse gh;
    const qint64 orphaned = group_ip_to_id(ADDR_D);
    // Made first, so this lamp's commands are at index 0, while a and b are at 1 and 2.
    const DevicePtr stayed = gh.lamp(follower(ADDR_D, ADDR_C));
    const DevicePtr a = gh.lamp(Record { { Field::mode, u"independent"_s }, { Field::multicastIP, ADDR_A } });
    const DevicePtr b = gh.lamp(Record { { Field::mode, u"independent"_s }, { Field::multicastIP, ADDR_B } });
    GroupingThread::ExistingGroup group;
    group.group_id = orphaned;
    group.master_ip = ADDR_D;
    // With no master to follow, the first chosen lamp has to lead, and its address gives the group
    // a new id.
    group.has_master = false;
    group.members = { stayed };
    const Outcome out = runThread({ a, b }, GroupingThread::EXISTING, orphaned, group);

    QCOMPARE(out.errors, 0);
    // The group moves to its new master's address; the lamp already in it follows too.
    QCOMPARE(
        gh.commands(1),
        QStringList({ u"action=dependency&value=master"_s, u"action=addtag&key=Group&value=Group%20239.10.0.1"_s }));
    QCOMPARE(gh.commands(2).first(), u"action=dependency&value=slave&ip=239.10.0.1"_s);
    // The lamp that was already there only learns its new master; its tag is not touched.
    QCOMPARE(gh.commands(0), QStringList({ u"action=dependency&value=slave&ip=239.10.0.1"_s }));
    QCOMPARE(out.lamps, QList<DevicePtr>({ a, b, stayed }));
    // The id of ADDR_D is given up in favour of that of ADDR_A, which counts as a move.
    QCOMPARE(out.movedIds, QList<qint64>({ orphaned }));
    for (const DevicePtr &lamp : { a, b, stayed })
        QCOMPARE(lamp->value(Field::group_id).toLongLong(), group_ip_to_id(ADDR_A));
}

void TestGroupingThread::lampThatCannotLead()
{
    Greenhouse gh;
    // This lamp comes first in the list and would lead if it had a multicast address.
    const DevicePtr noAddress = gh.lamp(independent());
    const DevicePtr second = gh.lamp(Record { { Field::mode, u"independent"_s }, { Field::multicastIP, ADDR_B } });
    const DevicePtr third = gh.lamp(Record { { Field::mode, u"independent"_s }, { Field::multicastIP, ADDR_C } });
    const Outcome out = runThread({ noAddress, second, third }, GroupingThread::NEW, u"West"_s);

    // The lamp without a group address is left alone and counted; the next one leads.
    QCOMPARE(out.errors, 1);
    QVERIFY(gh.commands(0).isEmpty());
    // Skipped lamps are missing from the list, as it names the lamps that were sent commands.
    QCOMPARE(out.lamps, QList<DevicePtr>({ second, third }));
    QCOMPARE(gh.commands(1).first(), u"action=dependency&value=master"_s);
    QCOMPARE(gh.commands(2).first(), u"action=dependency&value=slave&ip=239.10.0.2"_s);
    QVERIFY(!noAddress->value(Field::group_id).isValid());
}

void TestGroupingThread::alreadyInTheGroup()
{
    Greenhouse gh;
    const DevicePtr in = gh.lamp(follower(ADDR_D, ADDR_C));
    GroupingThread::ExistingGroup group;
    group.group_id = group_ip_to_id(ADDR_D);
    group.master_ip = ADDR_D;
    group.has_master = true;
    // The lamp's group id already equals the target, so there is nothing to tell it, and done
    // comes with an empty list.
    const Outcome out = runThread({ in }, GroupingThread::EXISTING, group.group_id.value(), group);
    QVERIFY(out.lamps.isEmpty());
    QVERIFY(gh.commands(0).isEmpty());
}

void TestGroupingThread::notALamp()
{
    // A device without group commands is counted, and `done` still comes.
    const DevicePtr plain = makeLamp(5, { { Field::mode, u"master"_s }, { Field::multicastIP, u"bad"_s } });
    const Outcome out = runThread({ plain }, GroupingThread::INDEPENDENT, {});
    QCOMPARE(out.errors, 1);
    QVERIFY(out.lamps.isEmpty());
}

void TestGroupingThread::unansweredCommands_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QList<LampHttpServer::Reply>>("replies");
    QTest::newRow("new group, closed unanswered")
        << GroupingThread::NEW << QList<LampHttpServer::Reply> { LampHttpServer::dropped() };
    QTest::newRow("new group, error status")
        << GroupingThread::NEW << QList<LampHttpServer::Reply> { LampHttpServer::status(500, "ERROR") };
    // The first command succeeds here and only the second fails, which must count as an error just
    // like a failure at the start.
    QTest::newRow("independent, second command unanswered")
        << GroupingThread::INDEPENDENT
        << QList<LampHttpServer::Reply> { LampHttpServer::ok("OK"), LampHttpServer::dropped() };
}

// A lamp that does not take its commands is counted once, however many of them
// fail; the others are not counted, and `done` still names every lamp sent to.
void TestGroupingThread::unansweredCommands()
{
    QFETCH(QString, operation);
    QFETCH(QList<LampHttpServer::Reply>, replies);
    Greenhouse gh;
    // The first lamp keeps the "OK" answers set up by lamp(), so it is the one lamp that must not
    // be counted.
    const QList<DevicePtr> lamps {
        gh.lamp(master(ADDR_A)),
        gh.lamp(follower(ADDR_D, ADDR_B)),
        gh.lamp(follower(ADDR_D, ADDR_C)),
    };
    // Replaces the "OK" answer for the second and third lamp; this has to happen before the thread
    // starts sending.
    gh.servers.at(1)->serve(u"config.cgi"_s, replies);
    gh.servers.at(2)->serve(u"config.cgi"_s, replies);
    // Only a new group needs a target, its name; INDEPENDENT is given an empty one.
    const Outcome out =
        runThread(lamps, operation, operation == GroupingThread::NEW ? QVariant(u"North"_s) : QVariant());

    // Two lamps failed, so the count is 2 even in rows where more than one of their commands may
    // go wrong.
    QCOMPARE(out.errors, 2);
    QCOMPARE(out.lamps, lamps);
    // A failed command does not stop the rest: both commands reach each lamp, even when the first
    // was dropped.
    for (size_t i : { 1, 2 })
        QCOMPARE(gh.commands(i).size(), 2);
}

QTEST_GUILESS_MAIN(TestGroupingThread)
#include "test_grouping_thread.moc"
