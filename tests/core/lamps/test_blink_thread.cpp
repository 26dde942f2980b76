// The blink rhythm and restore of the generic thread, with a lamp that lives
// in memory: what was read, what was sent, in order.
#include "core/lamps/blink_thread.h"
#include "core/record_fields.h"
#include "tree_test_device.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSignalSpy>
#include <QTest>
#include <atomic>

namespace {

using Lists = QList<QStringList>;

class MemoryBlink final : public BlinkThread {
public:
    MemoryBlink(const QStringList &wavelengths, int level, int duration, const QVariantList &current, int phaseMs = 5)
        : BlinkThread(nullptr, makeLamp(7, { { Field::wavelengths, wavelengths } }), level, duration)
        , m_current(current)
    {
        setPhaseMs(phaseMs);
    }
    // Both steps must happen here, while the overrides and members the thread uses still exist.
    // Zeroing the read time first lets a read that is still looping end at its next check, so
    // stop(true) does not wait out a long one.
    ~MemoryBlink() override
    {
        m_readMs = 0;
        stop(true);
    }

    // Every list sent so far, as texts.
    Lists sent() const
    {
        // The blink thread appends to the list while a test polls it, so the copy is made under
        // the lock.
        QMutexLocker locker(&m_mutex);
        return m_sent;
    }
    // The read takes this long (a slow or silent lamp).
    void setReadMs(int ms) { m_readMs = ms; }
    // The flag is set when a read begins and is not cleared again, so it tells that a read has
    // started, not that one is still going on.
    bool reading() const { return m_reading; }

protected:
    QVariantList get_intensities() override
    {
        m_reading = true;
        QElapsedTimer t;
        t.start();
        // The limit is looked up again on every pass, so lowering it from another thread shortens
        // a read already under way. With the default of 0 the loop body does not run.
        while (t.elapsed() < m_readMs)
            msleep(5);
        return m_current;
    }
    void set_intensities(const QVariantList &list) override
    {
        // Values are kept as texts so that a restored number 100 and a blink text "100" compare
        // alike. Only the append needs the lock.
        QStringList texts;
        for (const QVariant &v : list)
            texts << v.toString();
        QMutexLocker locker(&m_mutex);
        m_sent << texts;
    }

private:
    const QVariantList m_current;
    std::atomic<int> m_readMs { 0 };
    std::atomic<bool> m_reading { false };
    mutable QMutex m_mutex;
    Lists m_sent;
};

// Each wavelength is 450 or more, so at HIGH every channel lights and the blink list equals ON.
const QStringList FOUR = { QStringLiteral("450"), QStringLiteral("660"), QStringLiteral("735"),
                           QStringLiteral("5700") };
// Four different values, so a restore with channels swapped or dropped would not match RESTORE.
const QVariantList CURRENT = { 100, 200, 300, 400 };
const QStringList OFF = { "0", "0", "0", "0" };
const QStringList ON = { "1000", "1000", "1000", "1000" };
const QStringList RESTORE = { "100", "200", "300", "400" };

// The expected lists of n full cycles, dark first: cycles(2) is OFF, ON, OFF, ON. Tests append
// RESTORE, which comes once after the last cycle.
Lists cycles(int n)
{
    Lists lists;
    for (int i = 0; i < n; ++i)
        lists << OFF << ON;
    return lists;
}

// The deadline turns a thread that never ends into a failed check instead of a test that hangs.
bool finishes(BlinkThread &thread, int ms = 10000)
{
    return thread.wait(QDeadlineTimer(ms));
}

} // namespace

class TestBlinkThread : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void onList_data()
    {
        QTest::addColumn<QStringList>("wavelengths");
        QTest::addColumn<int>("level");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("valid");
        QTest::newRow("high, blue and below") << QStringList { "400", "450", "660", "0" } << int(BlinkThread::HIGH)
                                              << QStringList { "0", "1000", "1000", "1000" } << true;
        QTest::newRow("low") << QStringList { "660", "5700" } << int(BlinkThread::LOW) << QStringList { "300", "300" }
                             << true;
        // The limit is inclusive: 449 stays dark while 450 gets the 700 of MEDIUM.
        QTest::newRow("medium, edge at 450")
            << QStringList { "449", "450" } << int(BlinkThread::MEDIUM) << QStringList { "0", "700" } << true;
        QTest::newRow("channel numbers and unreadable stay dark")
            << QStringList { "1", "99", "-1", "735" } << int(BlinkThread::HIGH) << QStringList { "0", "0", "0", "1000" }
            << true;
        // One unreadable text voids the whole list, even though 450 alone would light. The
        // expected column is not compared in this row.
        QTest::newRow("not a whole number")
            << QStringList { "450", "blue" } << int(BlinkThread::HIGH) << QStringList {} << false;
    }
    void onList()
    {
        QFETCH(QStringList, wavelengths);
        QFETCH(int, level);
        QFETCH(QStringList, expected);
        QFETCH(bool, valid);
        const std::optional<QStringList> list = BlinkThread::blinkList(wavelengths, BlinkThread::intensityText(level));
        QCOMPARE(list.has_value(), valid);
        // An optional without a value must not be dereferenced, so the lists are compared only in
        // the valid rows.
        if (valid)
            QCOMPARE(*list, expected);
    }

    void durations_data()
    {
        QTest::addColumn<int>("duration");
        QTest::addColumn<int>("cycleCount");
        QTest::newRow("once") << int(BlinkThread::ONCE) << 1;
        // Eleven cycles of two lists each plus the restore make 23 lists sent.
        QTest::newRow("ten times is eleven cycles") << int(BlinkThread::TENTIMES) << 11;
    }
    void durations()
    {
        QFETCH(int, duration);
        QFETCH(int, cycleCount);
        MemoryBlink thread(FOUR, BlinkThread::HIGH, duration, CURRENT);
        QSignalSpy done(&thread, &BlinkThread::done);
        thread.start();
        QVERIFY(finishes(thread));
        QCOMPARE(thread.sent(), cycles(cycleCount) << RESTORE);
        QCOMPARE(done.count(), 1);
    }

    // A stop in the "off" phase still sends the "on" list, then restores.
    void infiniteStopsAtTheEndOfTheCycle()
    {
        // The long phase of 300 ms leaves time to call stop while the second dark phase still
        // lasts; the default 5 ms could be over before the poll notices it.
        MemoryBlink thread(FOUR, BlinkThread::HIGH, BlinkThread::INFINITE, CURRENT, 300);
        QSignalSpy done(&thread, &BlinkThread::done);
        thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(thread.sent().size() == 3, 5000); // second "off" sent
        thread.stop(true);
        // No extra wait is needed, as stop(true) returns after the thread has ended. The three
        // lists seen above have become five: the missing ON and the restore.
        QCOMPARE(thread.sent(), cycles(2) << RESTORE);
        QCOMPARE(done.count(), 1);
    }

    // A stop while the first read is still running is not lost.
    void stopDuringTheFirstRead()
    {
        MemoryBlink thread(FOUR, BlinkThread::HIGH, BlinkThread::INFINITE, CURRENT);
        thread.setReadMs(300);
        QSignalSpy done(&thread, &BlinkThread::done);
        thread.start();
        // Stopping before the read has begun would test the same case as stopBeforeStart, so the
        // test first waits for the flag.
        QTRY_VERIFY_WITH_TIMEOUT(thread.reading(), 5000);
        thread.stop(false);
        QVERIFY(finishes(thread, 5000));
        // The values read are still used: no cycle runs, but the restore is sent.
        QCOMPARE(thread.sent(), Lists { RESTORE });
        QCOMPARE(done.count(), 1);
    }

    void stopBeforeStart()
    {
        // A stop request made before start() must survive it. The thread then still reads the lamp
        // and restores it, without a single blink.
        MemoryBlink thread(FOUR, BlinkThread::HIGH, BlinkThread::INFINITE, CURRENT);
        thread.stop(true);
        thread.start();
        QVERIFY(finishes(thread, 5000));
        QCOMPARE(thread.sent(), Lists { RESTORE });
    }

    // Nothing is sent to a lamp whose light cannot be given back.
    void unreadableIntensities_data()
    {
        // FOUR has four channels, so only a list of exactly four readable numbers can be given
        // back; each row breaks that in one way.
        QTest::addColumn<QVariantList>("current");
        QTest::newRow("empty") << QVariantList {};
        QTest::newRow("absent entry") << QVariantList { 100, QVariant(), 300, 400 };
        QTest::newRow("fewer than channels") << QVariantList { 100, 200, 300 };
        QTest::newRow("more than channels") << QVariantList { 100, 200, 300, 400, 500 };
        QTest::newRow("not a number") << QVariantList { 100, "high", 300, 400 };
    }
    void unreadableIntensities()
    {
        QFETCH(QVariantList, current);
        // The duration is INFINITE and nobody calls stop, so the thread passes only if it gives up
        // by itself, and it must still emit done.
        MemoryBlink thread(FOUR, BlinkThread::HIGH, BlinkThread::INFINITE, current);
        QSignalSpy done(&thread, &BlinkThread::done);
        thread.start();
        QVERIFY(finishes(thread, 5000));
        QCOMPARE(thread.sent(), Lists {});
        QCOMPARE(done.count(), 1);
    }

    void wavelengthNotANumberRestoresAtOnce()
    {
        // Here the intensities are readable but no blink list can be built because of "x", so the
        // restore is the only list sent.
        MemoryBlink thread({ "450", "x", "735", "5700" }, BlinkThread::HIGH, BlinkThread::INFINITE, CURRENT);
        QSignalSpy done(&thread, &BlinkThread::done);
        thread.start();
        QVERIFY(finishes(thread, 5000));
        QCOMPARE(thread.sent(), Lists { RESTORE });
        QCOMPARE(done.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestBlinkThread)
#include "test_blink_thread.moc"
