// The retry passes: two chains never run a pass at the same time, the most
// recent pass can be called off, and stop() waits for a running pass and
// lets no other start.

#include "core/registry/retry_passes.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>
#include <atomic>

namespace {

// Shorter than the lamps' interval, for the cases that do not measure it.
constexpr int SHORT_INTERVAL_MS = 300;

} // namespace

class TestRetryPasses : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void passesTakeTurns_data();
    void passesTakeTurns();
    void cancelLastCallsOffTheNewestPass();
    void stopWaitsForARunningPass();
    void stopCallsOffAPendingPass();
};

void TestRetryPasses::passesTakeTurns_data()
{
    QTest::addColumn<int>("interval");
    QTest::newRow("the lamps' interval") << int(RetryPasses::RETRY_INTERVAL_MS);
    QTest::newRow("a shorter one") << SHORT_INTERVAL_MS;
}

void TestRetryPasses::passesTakeTurns()
{
    QFETCH(int, interval);
    QRecursiveMutex lock;
    std::atomic<int> running { 0 };
    std::atomic<int> overlaps { 0 };
    std::atomic<int> done { 0 };
    QElapsedTimer clock;
    clock.start();
    RetryPasses passes(lock, [&] {
        if (running.fetch_add(1) > 0)
            ++overlaps;
        QThread::msleep(200);
        running.fetch_sub(1);
        ++done;
    });
    passes.setIntervalMs(interval);
    // Two chains, as a scan end during a running chain makes them.
    passes.schedule();
    passes.schedule();
    QTRY_COMPARE_WITH_TIMEOUT(done.load(), 2, 6000);
    QCOMPARE(overlaps.load(), 0);
    // Neither ran before its interval, and the interval set is the one waited.
    QVERIFY2(clock.elapsed() >= interval + 200, qPrintable(QString::number(clock.elapsed())));
    if (interval < RetryPasses::RETRY_INTERVAL_MS)
        QVERIFY2(clock.elapsed() < RetryPasses::RETRY_INTERVAL_MS, qPrintable(QString::number(clock.elapsed())));
}

void TestRetryPasses::cancelLastCallsOffTheNewestPass()
{
    QRecursiveMutex lock;
    std::atomic<int> done { 0 };
    RetryPasses passes(lock, [&] { ++done; });
    passes.setIntervalMs(SHORT_INTERVAL_MS);
    passes.schedule();
    QThread::msleep(100);
    passes.schedule();
    passes.cancelLast();
    QTRY_COMPARE_WITH_TIMEOUT(done.load(), 1, 5000);
    QTest::qWait(500);
    QCOMPARE(done.load(), 1);
}

void TestRetryPasses::stopWaitsForARunningPass()
{
    QRecursiveMutex lock;
    std::atomic<bool> inPass { false };
    std::atomic<bool> finished { false };
    std::atomic<int> started { 0 };
    RetryPasses passes(lock, [&] {
        ++started;
        inPass = true;
        QThread::msleep(500);
        finished = true;
    });
    passes.setIntervalMs(SHORT_INTERVAL_MS);
    passes.schedule();
    passes.schedule();
    QTRY_VERIFY_WITH_TIMEOUT(inPass.load(), 5000);
    passes.stop();
    QVERIFY(finished.load());
    QTest::qWait(500);
    QCOMPARE(started.load(), 1);
    // After stop, nothing more is scheduled.
    passes.schedule();
    QTest::qWait(200);
    QCOMPARE(started.load(), 1);
}

// Stopped while the worker holds a pass's timer: the worker's setup and
// stop() must not share unguarded state (seen by ThreadSanitizer: only a
// sleep lies between them), and the pass never runs.
void TestRetryPasses::stopCallsOffAPendingPass()
{
    QRecursiveMutex lock;
    std::atomic<int> started { 0 };
    RetryPasses passes(lock, [&] { ++started; });
    // Long enough that the stop below meets the pass still pending.
    constexpr int interval = 1000;
    passes.setIntervalMs(interval);
    passes.schedule();
    QThread::msleep(300);
    QElapsedTimer clock;
    clock.start();
    passes.stop();
    QVERIFY(clock.elapsed() < 1000);
    QTest::qWait(interval);
    QCOMPARE(started.load(), 0);
}

QTEST_GUILESS_MAIN(TestRetryPasses)
#include "test_retry_passes.moc"
