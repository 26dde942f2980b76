// The retry passes: two chains never run a pass at the same time, the most
// recent pass can be called off, and stop() waits for a running pass and
// lets no other start.

#include "core/registry/retry_passes.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>
#include <atomic>

class TestRetryPasses : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void passesTakeTurns();
    void cancelLastCallsOffTheNewestPass();
    void stopWaitsForARunningPass();
    void stopCallsOffAPendingPass();
};

void TestRetryPasses::passesTakeTurns()
{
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
    // Two chains, as a scan end during a running chain makes them.
    passes.schedule();
    passes.schedule();
    QTRY_COMPARE_WITH_TIMEOUT(done.load(), 2, 6000);
    QCOMPARE(overlaps.load(), 0);
    // Neither ran before its 3 seconds.
    QVERIFY2(clock.elapsed() >= RetryPasses::RETRY_INTERVAL_MS + 200, qPrintable(QString::number(clock.elapsed())));
}

void TestRetryPasses::cancelLastCallsOffTheNewestPass()
{
    QRecursiveMutex lock;
    std::atomic<int> done { 0 };
    RetryPasses passes(lock, [&] { ++done; });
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
    passes.schedule();
    QThread::msleep(300);
    QElapsedTimer clock;
    clock.start();
    passes.stop();
    QVERIFY(clock.elapsed() < 1000);
    QTest::qWait(RetryPasses::RETRY_INTERVAL_MS);
    QCOMPARE(started.load(), 0);
}

QTEST_GUILESS_MAIN(TestRetryPasses)
#include "test_retry_passes.moc"
