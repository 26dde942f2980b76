// The creation and update pipeline: creator order and stop, the updater's
// once-per-group rule, and lamps whose serials hash to one id. The device
// manager listens on the discovery port: those cases run in a private network
// namespace.

#include "core/lamps/m7_device.h"
#include "core/record_fields.h"
#include "core/registry/device_creator.h"
#include "core/registry/device_manager.h"
#include "core/registry/device_updater.h"
#include "core/utils.h"
#include "fake_tree.h"
#include "lamp_record.h"
#include "netns.h"
#include "stdout_capture.h"
#include "thread_signal_spy.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>
#include <memory>

namespace {

bool g_isolated = false;

DevicePtr makeM7(int id)
{
    return LampRecord(id).at(QStringLiteral("10.0.0.%1").arg(id)).device(id);
}

// Runs a loop on a thread of its own for the length of a test.
class LoopThread {
public:
    template<typename Fn>
    explicit LoopThread(Fn fn)
        : m_thread(QThread::create(std::move(fn)))
    {
        m_thread->start();
    }
    ~LoopThread() { wait(); }
    bool wait(int msecs = 5000) { return m_thread->wait(msecs); }
    bool finished() const { return m_thread->isFinished(); }

private:
    std::unique_ptr<QThread> m_thread;
};

DevicePtr bySerial(const DeviceManager &dm, const QString &serial)
{
    for (const DevicePtr &device : dm.devices()) {
        if (device->value(Field::hardware_id).toString() == serial)
            return device;
    }
    return nullptr;
}

} // namespace

class TestPipeline : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void creatorHandsOverNewestFirst();
    void creatorStopsWithinASecond();
    void updaterAppendsOncePerGroup_data();
    void updaterAppendsOncePerGroup();
    void updaterAppendsAgainAfterKeyDeleted();
    void updaterSurvivesBadItem();
    void updaterDoesNotKeepDevicesAlive();
    void collidingSerialsGetTheirOwnDevices();
};

void TestPipeline::creatorHandsOverNewestFirst()
{
    DeviceCreator creator;
    ThreadSignalSpy adjusted(&creator, &DeviceCreator::adjust_groups_signal);
    const DevicePtr first = makeM7(1);
    const DevicePtr second = makeM7(2);
    // Both created before the loop's first turn.
    creator.add_device_slot(first);
    creator.add_device_slot(second);
    StdoutCapture out;
    LoopThread loop([&] { creator.run(); });
    QTRY_COMPARE_WITH_TIMEOUT(adjusted.count(), 2, 3000);
    QCOMPARE(adjusted.at(0).at(0).toInt(), 2);
    QCOMPARE(adjusted.at(1).at(0).toInt(), 1);
    QCOMPARE(first->state(), DeviceStates::SEEN);
    QCOMPARE(second->state(), DeviceStates::SEEN);

    // A device added while the loop sleeps is handed over within about a second.
    const DevicePtr third = makeM7(3);
    QElapsedTimer clock;
    clock.start();
    creator.add_device_slot(third);
    QTRY_COMPARE_WITH_TIMEOUT(adjusted.count(), 3, 3000);
    QVERIFY(clock.elapsed() < 1500);
    creator.stop();
    QVERIFY(loop.wait());
    QVERIFY(out.contains("[DeviceCreator] Start running"));
}

void TestPipeline::creatorStopsWithinASecond()
{
    DeviceCreator creator;
    LoopThread loop([&] { creator.run(); });
    QTest::qWait(100);
    StdoutCapture out;
    QElapsedTimer clock;
    clock.start();
    creator.stop();
    QVERIFY(loop.wait(2000));
    QVERIFY(clock.elapsed() <= 1100);
    QVERIFY(out.lines().contains("[DeviceCreator] Stopping"));

    // After stop, a new device is never handed over.
    ThreadSignalSpy adjusted(&creator, &DeviceCreator::adjust_groups_signal);
    creator.add_device_slot(makeM7(4));
    QTest::qWait(200);
    QCOMPARE(adjusted.count(), 0);
}

void TestPipeline::updaterAppendsOncePerGroup_data()
{
    QTest::addColumn<QVariantList>("groups");
    QTest::addColumn<QList<int>>("appendedAt");

    const QVariant g5 = qint64(5);
    const QVariant g7 = qint64(7);
    const QVariant none;
    QTest::newRow("same group, many updates") << QVariantList { g5, g5, g5, g5 } << QList<int> { 0 };
    QTest::newRow("independent once") << QVariantList { none, none, none } << QList<int> { 0 };
    // Every move is appended (the tree moves the row), a move back included.
    QTest::newRow("5 to 7 and back to 5") << QVariantList { g5, g7, g5, g7 } << QList<int> { 0, 1, 2, 3 };
    QTest::newRow("5 to 7, stays") << QVariantList { g5, g7, g7, g7 } << QList<int> { 0, 1 };
    QTest::newRow("group to independent") << QVariantList { g5, none, g5 } << QList<int> { 0, 1, 2 };
}

void TestPipeline::updaterAppendsOncePerGroup()
{
    QFETCH(QVariantList, groups);
    QFETCH(QList<int>, appendedAt);

    UpdateQueue queue;
    QRecursiveMutex lock;
    DeviceUpdater updater(&queue, lock);
    ThreadSignalSpy appended(&updater, &DeviceUpdater::updater_append_device_signal);
    const DevicePtr device = makeM7(1);
    LoopThread loop([&] { updater.run(); });
    QList<int> seenAt;
    for (int i = 0; i < groups.size(); ++i) {
        const qsizetype before = appended.count();
        queue.put(DeviceUpdate { device, groups.at(i) });
        // A probe behind it in a group of its own: once the probe is
        // appended, the item before it has been handled.
        const DevicePtr probe = makeM7(100 + i);
        queue.put(DeviceUpdate { probe, qint64(1000 + i) });
        QTRY_VERIFY_WITH_TIMEOUT(!appended.isEmpty() && appended.last().at(0).value<DevicePtr>() == probe, 2000);
        if (appended.count() - before == 2)
            seenAt << i;
    }
    QCOMPARE(seenAt, appendedAt);
    QVERIFY(updater.is_added(groups.last(), device));
    if (groups.first() != groups.last())
        QVERIFY(!updater.is_added(groups.first(), device));

    StdoutCapture out;
    updater.stop();
    QVERIFY(loop.wait());
    QVERIFY(out.lines().contains("[DeviceUpdater] Stopping"));
}

void TestPipeline::updaterAppendsAgainAfterKeyDeleted()
{
    UpdateQueue queue;
    QRecursiveMutex lock;
    DeviceUpdater updater(&queue, lock);
    ThreadSignalSpy appended(&updater, &DeviceUpdater::updater_append_device_signal);
    const DevicePtr a = makeM7(1);
    const DevicePtr b = makeM7(2);
    LoopThread loop([&] { updater.run(); });
    queue.put(DeviceUpdate { a, qint64(5) });
    queue.put(DeviceUpdate { b, qint64(5) });
    QTRY_COMPARE_WITH_TIMEOUT(appended.count(), 2, 2000);
    QCOMPARE(updater.added_devices(qint64(5)).size(), 2);

    // What the group control does after moving lamps between groups.
    QVERIFY(updater.remove_group(qint64(5)));
    QVERIFY(!updater.is_added(qint64(5), a));
    queue.put(DeviceUpdate { a, qint64(5) });
    QTRY_COMPARE_WITH_TIMEOUT(appended.count(), 3, 2000);
    QCOMPARE(appended.at(2).at(0).value<DevicePtr>(), a);
    QCOMPARE(updater.added_devices(qint64(5)), QList<DevicePtr> { a });
    updater.stop();
    QVERIFY(loop.wait());
}

void TestPipeline::updaterSurvivesBadItem()
{
    UpdateQueue queue;
    QRecursiveMutex lock;
    DeviceUpdater updater(&queue, lock);
    ThreadSignalSpy appended(&updater, &DeviceUpdater::updater_append_device_signal);
    ThreadSignalSpy cleanup(&updater, &DeviceUpdater::cleanup_device_groups_signal);
    StdoutCapture out;
    LoopThread loop([&] { updater.run(); });
    queue.put(DeviceUpdate { nullptr, qint64(5) });
    queue.put(DeviceUpdate { makeM7(1), qint64(5) });
    QTRY_COMPARE_WITH_TIMEOUT(appended.count(), 1, 2000);
    QCOMPARE(cleanup.count(), 1);
    QVERIFY(out.lines().contains("[DeviceUpdater] QUEUE empty"));
    // Items behind the stop marker are never handled.
    updater.stop();
    queue.put(DeviceUpdate { makeM7(2), qint64(5) });
    QVERIFY(loop.wait());
    QCOMPARE(appended.count(), 1);
}

void TestPipeline::updaterDoesNotKeepDevicesAlive()
{
    UpdateQueue queue;
    QRecursiveMutex lock;
    DeviceUpdater updater(&queue, lock);
    LoopThread loop([&] { updater.run(); });
    DevicePtr device = makeM7(1);
    const std::weak_ptr<QuorvDevice> watch = device;
    {
        ThreadSignalSpy appended(&updater, &DeviceUpdater::updater_append_device_signal);
        queue.put(DeviceUpdate { device, qint64(5) });
        QTRY_COMPARE_WITH_TIMEOUT(appended.count(), 1, 2000);
    }
    device.reset();
    QVERIFY(watch.expired());
    // A new object under the same id is a new device: appended again.
    ThreadSignalSpy appended(&updater, &DeviceUpdater::updater_append_device_signal);
    queue.put(DeviceUpdate { makeM7(1), qint64(5) });
    QTRY_COMPARE_WITH_TIMEOUT(appended.count(), 1, 2000);
    updater.stop();
    QVERIFY(loop.wait());
}

void TestPipeline::collidingSerialsGetTheirOwnDevices()
{
    if (!g_isolated)
        QSKIP("needs a private network namespace");
    // Two serials that share an id under the hash in use (found by trying
    // serials of this form); nothing listens on their addresses, so every
    // fetch fails at once and the lamps reach the tree as "Unavailable".
    const QString serialA = QStringLiteral("QV7-01360");
    const QString serialB = QStringLiteral("QV7-02724");
    QCOMPARE(make_device_id(Record { { Field::hardware_id, serialA } }),
             make_device_id(Record { { Field::hardware_id, serialB } }));
    const Record a = LampRecord(1).wired(QStringLiteral("127.0.0.11")).serial(serialA);
    const Record b = LampRecord(2).wired(QStringLiteral("127.0.0.12")).serial(serialB);

    FakeTree tree;
    DeviceManager dm(&tree);
    dm.abort_scan();
    dm.found_device(a);
    dm.found_device(b);
    QCOMPARE(dm.devices().size(), 2);
    const DevicePtr lampA = bySerial(dm, serialA);
    const DevicePtr lampB = bySerial(dm, serialB);
    QVERIFY(lampA && lampB);
    QVERIFY(lampA->id() != lampB->id());
    QCOMPARE(lampA->id(), make_device_id(a));
    QCOMPARE(lampB->value(Field::ip).toString(), QStringLiteral("127.0.0.12"));
    QTRY_COMPARE_WITH_TIMEOUT(tree.appended.size(), 2, 10000);
    QVERIFY(tree.appended.contains(lampA) && tree.appended.contains(lampB));
    QTRY_COMPARE_WITH_TIMEOUT(lampA->state(), DeviceStates::SEEN, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(lampB->state(), DeviceStates::SEEN, 5000);

    // During a scan, the second lamp's reply reaches the second device only.
    QSignalSpy started(&dm, &DeviceManager::scan_started);
    dm.scan();
    QVERIFY(started.wait(1000));
    QCOMPARE(lampA->state(), DeviceStates::SCANNING);
    dm.found_device(b);
    QCOMPARE(lampB->state(), DeviceStates::UPDATING);
    QCOMPARE(lampA->state(), DeviceStates::SCANNING);
    dm.found_device(a);
    QCOMPARE(lampA->state(), DeviceStates::UPDATING);
    QCOMPARE(dm.devices().size(), 2);
    dm.abort_scan();

    // The first lamp removed and found again: a device of its own again,
    // while the second keeps its device.
    dm.remove_device(lampA);
    QCOMPARE(dm.devices(), QList<DevicePtr> { lampB });
    dm.found_device(a);
    QCOMPARE(dm.devices().size(), 2);
    const DevicePtr again = bySerial(dm, serialA);
    QVERIFY(again && again != lampA && again->id() != lampB->id());
    QCOMPARE(bySerial(dm, serialB), lampB);
}

int main(int argc, char **argv)
{
    g_isolated = TestNetns::enter(argc, argv,
                                  QStringLiteral("ip link add v0 type veth peer name v1; "
                                                 "ip addr add 10.77.0.1/24 dev v0; ip link set v0 up; "
                                                 "ip link set v1 up; ip route add default dev v0"));
    QCoreApplication app(argc, argv);
    TestPipeline test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_pipeline.moc"
