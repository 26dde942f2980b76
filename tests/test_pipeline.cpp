// The creation and update pipeline: creator order and stop, and the updater's
// once-per-group rule.

#include "device_creator.h"
#include "device_updater.h"
#include "m7/device.h"
#include "stdout_capture.h"
#include "thread_signal_spy.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>
#include <memory>

namespace {

// The id is the only thing that differs between lamps: id 1 gives a MAC ending in :01 and the
// address 10.0.0.1. Two calls with the same id give separate objects with the same identity, which
// updaterDoesNotKeepDevicesAlive relies on.
DevicePtr makeM7(int id)
{
    const Record record { { "model", "M7" },
                          { "mac_eth_disco", QStringLiteral("64:1A:22:00:00:%1").arg(id, 2, 10, QLatin1Char('0')) },
                          { "fw_ver", "1.0" },
                          { "ip", QStringLiteral("10.0.0.%1").arg(id) } };
    return makeDevicePtr(new M7Device(id, record));
}

// Runs a loop on a thread of its own for the length of a test.
class LoopThread {
public:
    // The thread starts here, and the tests' lambdas capture by reference, so declare a LoopThread
    // after the objects its function uses; it is then destroyed, and waited for, before them.
    template<typename Fn>
    explicit LoopThread(Fn fn)
        : m_thread(QThread::create(std::move(fn)))
    {
        m_thread->start();
    }
    ~LoopThread() { wait(); }
    // Only joins, for at most msecs, and returns false on timeout. It does not ask the loop to
    // end, so call stop() on the creator or updater first.
    bool wait(int msecs = 5000) { return m_thread->wait(msecs); }
    bool finished() const { return m_thread->isFinished(); }

private:
    std::unique_ptr<QThread> m_thread;
};

} // namespace

// Each test runs a real loop on a LoopThread and watches its signals from the test thread, so
// results are polled for with QTRY macros instead of being read at once.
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
    // The signal's first argument is compared with the lamp ids: lamp 2, added last, has to come
    // out before lamp 1.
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
    // The poll above allows 3 s so that a late signal is still seen; this tighter bound is what
    // fails a slow handover.
    QVERIFY(clock.elapsed() < 1500);
    creator.stop();
    QVERIFY(loop.wait());
    QVERIFY(out.contains("[DeviceCreator] Start running"));
}

void TestPipeline::creatorStopsWithinASecond()
{
    DeviceCreator creator;
    LoopThread loop([&] { creator.run(); });
    // Gives the loop time to get under way, so that stop() meets a running loop and not one still
    // starting.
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
    // A signal that must not come cannot be polled for, so the test waits a fixed time before
    // counting.
    QTest::qWait(200);
    QCOMPARE(adjusted.count(), 0);
}

void TestPipeline::updaterAppendsOncePerGroup_data()
{
    QTest::addColumn<QVariantList>("groups");
    // Zero-based positions in groups at which the lamp is expected to be appended.
    QTest::addColumn<QList<int>>("appendedAt");

    const QVariant g5 = qint64(5);
    const QVariant g7 = qint64(7);
    // An invalid QVariant is the key of a lamp in no group.
    const QVariant none;
    QTest::newRow("same group, many updates") << QVariantList { g5, g5, g5, g5 } << QList<int> { 0 };
    QTest::newRow("independent once") << QVariantList { none, none, none } << QList<int> { 0 };
    // Every move is appended (the tree moves the row), a move back included.
    QTest::newRow("5 to 7 and back to 5") << QVariantList { g5, g7, g5, g7 } << QList<int> { 0, 1, 2, 3 };
    // Position 0 is the first sight of the lamp and position 1 the move to 7; positions 2 and 3
    // repeat group 7 and add nothing.
    QTest::newRow("5 to 7, stays") << QVariantList { g5, g7, g7, g7 } << QList<int> { 0, 1 };
    QTest::newRow("group to independent") << QVariantList { g5, none, g5 } << QList<int> { 0, 1, 2 };
}

void TestPipeline::updaterAppendsOncePerGroup()
{
    QFETCH(QVariantList, groups);
    QFETCH(QList<int>, appendedAt);

    UpdateQueue queue;
    DeviceUpdater updater(&queue);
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
        // The probe accounts for one signal, so two mean the lamp was appended as well. For "5 to
        // 7, stays" the count goes 0, 2, 4, 5, 6, which records positions 0 and 1.
        if (appended.count() - before == 2)
            seenAt << i;
    }
    QCOMPARE(seenAt, appendedAt);
    QVERIFY(updater.is_added(groups.last(), device));
    // A lamp that moved away must be gone from its first group. Rows that end where they began,
    // such as 5, none, 5, are left out because there the lamp rightly belongs to that group.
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
    DeviceUpdater updater(&queue);
    ThreadSignalSpy appended(&updater, &DeviceUpdater::updater_append_device_signal);
    const DevicePtr a = makeM7(1);
    const DevicePtr b = makeM7(2);
    LoopThread loop([&] { updater.run(); });
    queue.put(DeviceUpdate { a, qint64(5) });
    queue.put(DeviceUpdate { b, qint64(5) });
    // Both items must be handled before the group is removed; one still queued would be added
    // afterwards and upset the counts below.
    QTRY_COMPARE_WITH_TIMEOUT(appended.count(), 2, 2000);
    QCOMPARE(updater.added_devices(qint64(5)).size(), 2);

    // What the group control does after moving lamps between groups.
    QVERIFY(updater.remove_group(qint64(5)));
    QVERIFY(!updater.is_added(qint64(5), a));
    queue.put(DeviceUpdate { a, qint64(5) });
    QTRY_COMPARE_WITH_TIMEOUT(appended.count(), 3, 2000);
    QCOMPARE(appended.at(2).at(0).value<DevicePtr>(), a);
    // Removing the group forgot b too, and only a was queued again, so a stands alone.
    QCOMPARE(updater.added_devices(qint64(5)), QList<DevicePtr> { a });
    updater.stop();
    QVERIFY(loop.wait());
}

void TestPipeline::updaterSurvivesBadItem()
{
    UpdateQueue queue;
    DeviceUpdater updater(&queue);
    ThreadSignalSpy appended(&updater, &DeviceUpdater::updater_append_device_signal);
    ThreadSignalSpy cleanup(&updater, &DeviceUpdater::cleanup_device_groups_signal);
    StdoutCapture out;
    LoopThread loop([&] { updater.run(); });
    queue.put(DeviceUpdate { nullptr, qint64(5) });
    queue.put(DeviceUpdate { makeM7(1), qint64(5) });
    // The valid item sits behind the null one, so its append shows that the loop outlived the bad
    // item.
    QTRY_COMPARE_WITH_TIMEOUT(appended.count(), 1, 2000);
    QCOMPARE(cleanup.count(), 1);
    QVERIFY(out.lines().contains("[DeviceUpdater] QUEUE empty"));
    // Items behind the stop marker are never handled.
    updater.stop();
    queue.put(DeviceUpdate { makeM7(2), qint64(5) });
    QVERIFY(loop.wait());
    // The loop has been joined by now, so the count is final and needs no polling.
    QCOMPARE(appended.count(), 1);
}

void TestPipeline::updaterDoesNotKeepDevicesAlive()
{
    UpdateQueue queue;
    DeviceUpdater updater(&queue);
    LoopThread loop([&] { updater.run(); });
    DevicePtr device = makeM7(1);
    const std::weak_ptr<QuorvDevice> watch = device;
    {
        // The spy's recorded arguments hold the DevicePtr, so it lives in a block of its own; if
        // it outlasted the reset below, the lamp would stay alive whatever the updater did.
        ThreadSignalSpy appended(&updater, &DeviceUpdater::updater_append_device_signal);
        queue.put(DeviceUpdate { device, qint64(5) });
        QTRY_COMPARE_WITH_TIMEOUT(appended.count(), 1, 2000);
    }
    device.reset();
    // The test has dropped its own reference, so the lamp expires only if the updater and the
    // queue hold none either.
    QVERIFY(watch.expired());
    // A new object under the same id is a new device: appended again.
    ThreadSignalSpy appended(&updater, &DeviceUpdater::updater_append_device_signal);
    queue.put(DeviceUpdate { makeM7(1), qint64(5) });
    QTRY_COMPARE_WITH_TIMEOUT(appended.count(), 1, 2000);
    updater.stop();
    QVERIFY(loop.wait());
}

QTEST_GUILESS_MAIN(TestPipeline)
#include "test_pipeline.moc"
