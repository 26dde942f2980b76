/*
 * Checks how a thread's owner ends it: resetting an OwnedThread runs its ThreadStopper, which asks
 * the thread to end, waits for a limited time and deletes it once it has ended. A thread that
 * outlasts the limit is reported and left running, and a thread asked to stop itself is refused.
 * The loops in the test threads are bounded, so that a failing case ends too.
 */
#include "core/thread_stopper.h"
#include "stdout_capture.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <functional>

namespace {

enum class Kind {
    EventLoop, // a plain QThread: ends on quit
    Interruptible, // a loop of its own that looks at the interruption request
    NeverStarted,
};

} // namespace

// Lets the enum be stored in a test data column.
Q_DECLARE_METATYPE(Kind)

class TestThreadStopper : public QObject {
    Q_OBJECT

private slots:
    void deleterEndsAndDeletes_data();
    void deleterEndsAndDeletes();
    void threadIgnoringTheQuitIsBounded();
    void threadNeverWaitsForItself();
};

void TestThreadStopper::deleterEndsAndDeletes_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("event loop") << Kind::EventLoop;
    QTest::newRow("interruptible loop") << Kind::Interruptible;
    QTest::newRow("never started") << Kind::NeverStarted;
}

void TestThreadStopper::deleterEndsAndDeletes()
{
    QFETCH(Kind, kind);
    std::atomic<bool> loopLeft = false;
    OwnedThread thread(kind == Kind::Interruptible ? QThread::create([&loopLeft] {
        // Bounded, should the request never come.
        for (int i = 0; i < 500 && !QThread::currentThread()->isInterruptionRequested(); ++i)
            QThread::msleep(10);
        loopLeft = true;
    })
                                                   : new QThread);
    std::atomic<bool> finishedSeen = false;
    // A direct connection runs in the thread that emits the signal, so the flag is set without an
    // event loop turning in the test's own thread.
    QObject::connect(
        thread.get(), &QThread::finished, thread.get(), [&finishedSeen] { finishedSeen = true; }, Qt::DirectConnection);
    if (kind != Kind::NeverStarted) {
        thread->start();
        QVERIFY(thread->isRunning());
    }
    QPointer<QThread> watched(thread.get());
    QElapsedTimer clock;
    clock.start();
    // Runs the deleter, which must have finished its waiting when this returns; the pointer below
    // is then null because the object is gone.
    thread.reset();
    // Well before the interruptible loop's own 5 s end.
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(watched.isNull());
    // A thread that was never started has no end to report, yet it is deleted like the others.
    QCOMPARE(finishedSeen.load(), kind != Kind::NeverStarted);
    if (kind == Kind::Interruptible)
        QVERIFY(loopLeft);
}

void TestThreadStopper::threadIgnoringTheQuitIsBounded()
{
    std::atomic<bool> release = false;
    QThread *stuck = QThread::create([&release] {
        for (int i = 0; i < 1000 && !release; ++i)
            QThread::msleep(10);
    });
    stuck->setObjectName(QStringLiteral("Stuck"));
    stuck->start();
    QPointer<QThread> watched(stuck);
    StdoutCapture console;
    QElapsedTimer clock;
    clock.start();
    {
        OwnedThread owned(stuck, ThreadStopper(200));
    }
    const qint64 elapsed = clock.elapsed();
    // Ten milliseconds less than the limit are accepted, as timers may be a little coarse.
    QVERIFY2(elapsed >= 190 && elapsed < 2000, qPrintable(QString::number(elapsed)));
    // Left alone rather than deleted while it runs.
    QVERIFY(!watched.isNull());
    QVERIFY(stuck->isRunning());
    QVERIFY2(
        console.contains(QStringLiteral("Thread Stuck did not end within 200 ms; left running until the process ends")),
        qPrintable(console.text()));
    // The thread reads this local variable by reference, so it has to end before the function
    // returns. The owner has let go of it, which leaves the deleting to the test.
    release = true;
    QVERIFY(stuck->wait(5000));
    delete stuck;
}

void TestThreadStopper::threadNeverWaitsForItself()
{
    std::atomic<int> result = -1;
    // The thread would wait for its own end here, so stop() must return false at once. The initial
    // -1 tells a refusal, 0, from a call that did not come back.
    QThread *thread = QThread::create([&result] { result = ThreadStopper::stop(QThread::currentThread()) ? 1 : 0; });
    thread->start();
    QVERIFY(thread->wait(5000));
    QCOMPARE(result.load(), 0);
    delete thread;
}

QTEST_GUILESS_MAIN(TestThreadStopper)

#include "test_thread_stopper.moc"
