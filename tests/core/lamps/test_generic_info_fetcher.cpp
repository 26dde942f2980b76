/*
 * Checks how a fetch ends: normally, through an error, or by being cancelled during a wait. Two
 * subclasses replace send_query() so that no lamp is needed; one blocks on semaphores or throws,
 * the other only pauses. The tests call run() themselves, mostly on a second thread, and then look
 * at the finished signal, the printed lines and whether the fetcher still holds its device.
 */
#include "core/lamps/generic_info_fetcher.h"
#include "core/lamps/m7_device.h"
#include "core/lamps/response_queue.h"
#include "stdout_capture.h"

#include <QSemaphore>
#include <QtTest>
#include <atomic>
#include <stdexcept>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// A fetch that runs until the test lets it go, or fails at once.
class GatedFetcher : public GenericInfoFetcher {
public:
    GatedFetcher(DevicePtr device, bool fails)
        : GenericInfoFetcher(std::move(device), nullptr, nullptr)
        , m_fails(fails)
    {
    }

    // The fetch releases entered once it is inside send_query() and then blocks on proceed, so a
    // test knows it is running and decides when it ends.
    QSemaphore entered;
    QSemaphore proceed;
    DevicePtr heldDuringFetch;

protected:
    void send_query() override
    {
        // Noted during the fetch, because device() is null again once run() is over.
        heldDuringFetch = device();
        if (m_fails)
            throw std::runtime_error("lamp went away");
        entered.release();
        proceed.acquire();
    }

private:
    bool m_fails = false;
};

// A fetch that waits between attempts, as one does for a lamp that never answers.
class WaitingFetcher : public GenericInfoFetcher {
public:
    explicit WaitingFetcher(DevicePtr device)
        : GenericInfoFetcher(std::move(device), nullptr, nullptr)
    {
    }

    std::atomic<int> pauses { 0 };
    // Starts as true and turns false only when a wait is cut short.
    std::atomic<bool> pauseCompleted { true };

protected:
    void send_query() override
    {
        for (int i = 0; i < 3; ++i) {
            // Counted before the wait, so a count of 1 means that the first wait is starting or
            // under way.
            ++pauses;
            if (!pause(30)) {
                pauseCompleted = false;
                return;
            }
        }
    }
};

DevicePtr makeLamp()
{
    return makeDevicePtr(new M7Device(
        9, Record { { u"mac_wifi_disco"_s, u"aa"_s }, { u"fw_ver"_s, u"1"_s }, { u"ip"_s, u"10.9.0.5:80"_s } }));
}

} // namespace

class TestGenericInfoFetcher : public QObject {
    Q_OBJECT

private slots:
    void stopWaitsForRunningFetch();
    void errorsStayInsideRun();
    void cancelEndsWait();
};

void TestGenericInfoFetcher::stopWaitsForRunningFetch()
{
    const DevicePtr lamp = makeLamp();
    GatedFetcher fetcher(lamp, false);
    QCOMPARE(fetcher.ip(), u"10.9.0.5"_s);
    QSignalSpy finished(&fetcher, &GenericInfoFetcher::finished);

    std::thread pool([&fetcher] { fetcher.run(); });
    QVERIFY(fetcher.entered.tryAcquire(1, 5000));

    // Without waiting, stop returns while the fetch goes on.
    fetcher.stop(false);
    std::atomic<bool> stopped { false };
    std::thread stopper([&] {
        fetcher.stop(true);
        stopped = true;
    });
    // Gives stop(true) time to return too early, which the next check would catch.
    QTest::qWait(200);
    QVERIFY(!stopped);
    QCOMPARE(fetcher.device(), lamp);

    // The fetch must be let go before either join, or both threads would wait for ever.
    fetcher.proceed.release();
    stopper.join();
    pool.join();
    QVERIFY(stopped);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(fetcher.heldDuringFetch, lamp);
    // The hold on the device ends with the fetch; a stop afterwards returns at once.
    QVERIFY(!fetcher.device());
    fetcher.stop(true);
}

void TestGenericInfoFetcher::errorsStayInsideRun()
{
    const DevicePtr lamp = makeLamp();
    GatedFetcher fetcher(lamp, true);
    QSignalSpy finished(&fetcher, &GenericInfoFetcher::finished);
    StdoutCapture capture;
    // Called on the test's own thread, so an exception leaving run() would fail the test directly.
    fetcher.run();
    QCOMPARE(finished.size(), 1);
    const QStringList lines = capture.lines();
    // The closing line is printed even though the fetch failed.
    QVERIFY(lines.contains(u"[ife 10.9.0.5] Finished fetching info"_s));
    QVERIFY(capture.contains(u"lamp went away"_s));
    QVERIFY(!fetcher.device());
}

void TestGenericInfoFetcher::cancelEndsWait()
{
    WaitingFetcher fetcher(makeLamp());
    QElapsedTimer clock;
    clock.start();
    std::thread pool([&fetcher] { fetcher.run(); });
    QTRY_COMPARE_WITH_TIMEOUT(fetcher.pauses.load(), 1, 5000);
    fetcher.cancel();
    pool.join();
    QVERIFY(fetcher.cancelled());
    QVERIFY(!fetcher.pauseCompleted);
    // The cut wait made send_query() return, so no second attempt was counted.
    QCOMPARE(fetcher.pauses.load(), 1);
    // Far less than the 30 s the wait would have lasted.
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));

    // Once cancelled, a later wait ends at once.
    WaitingFetcher early(makeLamp());
    early.cancel();
    early.run();
    // The fetch still begins after an early cancel; its first wait is what ends it.
    QCOMPARE(early.pauses.load(), 1);
    QVERIFY(!early.pauseCompleted);
}

QTEST_GUILESS_MAIN(TestGenericInfoFetcher)
#include "test_generic_info_fetcher.moc"
