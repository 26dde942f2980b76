// The device manager's scheduling: scans and their window, drops while
// retrying, locks, abort, clearing unseen lamps and the retry passes. Replies
// are fed to found_device as the discovery controller would give them; each
// lamp's web server is a small stand-in on a loopback address. Everything runs
// in a private network namespace, since the manager listens on the discovery
// port and broadcasts.

#include "core/lamps/m7_device.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "fake_tree.h"
#include "lamp_http_server.h"
#include "lamp_record.h"
#include "netns.h"
#include "stdout_capture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>
#include <memory>
#include <vector>

namespace {

bool g_isolated = false;

QString lampIp(int n)
{
    return QStringLiteral("127.0.0.%1").arg(10 + n);
}

// A wired lamp's reply as the discovery controller turns it into a record.
Record lampReply(int n)
{
    return LampRecord(n).wired(lampIp(n)).serial(QStringLiteral("SN-%1").arg(n)).with(Field::fw_ver, "2.0.1");
}

std::unique_ptr<LampHttpServer> lampServer(int n)
{
    auto server = std::make_unique<LampHttpServer>(lampIp(n), 80);
    server->serve(QStringLiteral("diag.xml"),
                  LampHttpServer::ok("<diagnostic><cpuFW>2.0.1</cpuFW><systemStatus>OK</systemStatus></diagnostic>"));
    return server;
}

// The manager's own waits, shortened: the rules are the same at any scale, and
// a case need not sit through the lamps' seconds. A case that measures one of
// them sets the lamps' figure back.
constexpr int SCAN_WINDOW_MS = 1000;
constexpr int RETRY_INTERVAL_MS = 500;
constexpr double REBOOT_FETCH_DELAY = 1.0;
constexpr int CREATOR_SLEEP_MS = 50;

void shorten(DeviceManager &dm)
{
    dm.setScanTimeoutMs(SCAN_WINDOW_MS);
    dm.setRetryIntervalMs(RETRY_INTERVAL_MS);
    dm.setRebootFetchDelay(REBOOT_FETCH_DELAY);
    dm.setCreatorSleepMs(CREATOR_SLEEP_MS);
}

} // namespace

class TestDeviceManager : public QObject {
    Q_OBJECT

private:
    // A lamp found and fetched once: SEEN and in the tree.
    DevicePtr addLamp(DeviceManager &dm, FakeTree &tree, int n);

private Q_SLOTS:
    void init();
    void firstReplyCreatesAndFetchesOnce();
    void refusedReplies_data();
    void refusedReplies();
    void newerScanRequestReplacesPending();
    void repliesKeepScanOpen();
    void retryingDropsOtherLampsAndForceAllTakesAll();
    void lockedLampIgnoredUntilLockEnds();
    void abortEndsScanWithoutRetries();
    void unseenLamps();
    void missingLampRetriedThreeTimes();
    void retryPassAskingForScanSendsOneBurst();
    void rebootingLampAskedUntilBackThenFetchedLater();
    void lookedForRightAfterFetchFetchedWhenDue();
    void fetchesDueTogetherStartInSlices();
    void answeringDuringLongFetchNeverMissing();
    void knownLampsReplyRefreshesNetworkFields();
    void recordFollowsItsLamp();
    void otherLampsDocumentsNotMerged();
    void secondSourceIsAddressConflict_data();
    void secondSourceIsAddressConflict();
};

void TestDeviceManager::init()
{
    if (!g_isolated)
        QSKIP("needs a private network namespace");
}

DevicePtr TestDeviceManager::addLamp(DeviceManager &dm, FakeTree &tree, int n)
{
    const qsizetype before = tree.appended.size();
    dm.found_device(lampReply(n));
    [&] { QTRY_VERIFY_WITH_TIMEOUT(tree.appended.size() > before, 5000); }();
    const DevicePtr device = tree.appended.last();
    [&] { QTRY_COMPARE_WITH_TIMEOUT(device->state(), DeviceStates::SEEN, 3000); }();
    return device;
}

void TestDeviceManager::firstReplyCreatesAndFetchesOnce()
{
    const auto server = lampServer(1);
    FakeTree tree;
    StdoutCapture out;
    DeviceManager dm(&tree);
    shorten(dm);
    dm.found_device(lampReply(1));
    QCOMPARE(dm.devices().size(), 1);
    const DevicePtr device = dm.devices().first();
    QVERIFY(out.contains(
        QStringLiteral("[DeviceManager] Created new M7 device: <M7Device 127.0.0.11 [%1]").arg(device->id())));
    QTRY_COMPARE_WITH_TIMEOUT(tree.appended.size(), 1, 5000);
    QCOMPARE(tree.appended.first(), device);
    QTRY_COMPARE_WITH_TIMEOUT(device->get_status_text(), QStringLiteral("OK"), 3000);
    QCOMPARE(server->count(QStringLiteral("diag.xml")), 1);

    // Fetched within the last 10 seconds: a second reply fetches nothing.
    dm.found_device(lampReply(1));
    QTest::qWait(1500);
    QCOMPARE(server->count(QStringLiteral("diag.xml")), 1);
    QCOMPARE(tree.appended.size(), 1);
    QCOMPARE(dm.devices().size(), 1);
}

void TestDeviceManager::refusedReplies_data()
{
    QTest::addColumn<Record>("record");
    QTest::addColumn<QString>("line");

    Record noSerial = lampReply(1);
    noSerial.set(Field::hardware_id, QVariant());
    QTest::newRow("absent serial") << noSerial << "Could not generate device id";
    Record noSerialKey = lampReply(1);
    noSerialKey.remove(Field::hardware_id);
    QTest::newRow("no serial key") << noSerialKey << "Could not generate device id";
    Record otherModel = lampReply(1);
    otherModel.set(Field::model, "X1");
    QTest::newRow("other model") << otherModel << "[m7 ctrl] Invalid M7 device";
    Record noFirmware = lampReply(1);
    noFirmware.set(Field::fw_ver, "");
    QTest::newRow("no firmware") << noFirmware << "[m7 ctrl] Invalid M7 device";
}

void TestDeviceManager::refusedReplies()
{
    QFETCH(Record, record);
    QFETCH(QString, line);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    StdoutCapture out;
    dm.found_device(record);
    QVERIFY2(out.contains(line), qPrintable(out.text()));
    QVERIFY(dm.devices().isEmpty());
    if (record.value(Field::model) == QStringLiteral("X1"))
        QVERIFY(out.contains("Could not create instance of X1 device: {'model': 'X1'"));
}

void TestDeviceManager::newerScanRequestReplacesPending()
{
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    QSignalSpy started(&dm, &DeviceManager::scan_started);
    StdoutCapture out;
    dm.scan();
    QVERIFY(dm.scanning());
    // The GUI thread busy meanwhile: the first request has not run yet.
    QThread::msleep(500);
    QElapsedTimer clock;
    clock.start();
    dm.scan(5.0);
    QVERIFY(started.wait(1000));
    // The delay counts as milliseconds.
    QVERIFY2(clock.elapsed() < 200, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(300);
    QCOMPARE(started.count(), 1);
    QCOMPARE(out.text().count(QStringLiteral("[DeviceManager] Doing scan")), 1);
    QVERIFY(out.lines().contains("[DeviceManager] Scheduling scan now"));
    QVERIFY(out.lines().contains("[DeviceManager] Scheduling scan in 5.0s"));
    QVERIFY(out.lines().contains("[DeviceManager] Scan in 5.0s Schedule future scans: "));
}

void TestDeviceManager::repliesKeepScanOpen()
{
    const auto server = lampServer(1);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    // The lamps' own window: this case measures it.
    dm.setScanTimeoutMs(DeviceManager::SCAN_TIMEOUT_MS);
    const DevicePtr lamp = addLamp(dm, tree, 1);
    QSignalSpy started(&dm, &DeviceManager::scan_started);
    QSignalSpy stopped(&dm, &DeviceManager::scan_stopped);
    StdoutCapture out;
    dm.scan();
    QVERIFY(started.wait(1000));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(lamp->state(), DeviceStates::SCANNING);
    QVERIFY(out.contains(QStringLiteral(" - Setting up device: 127.0.0.11 - SEEN")));

    // Fetched a moment ago: the reply starts no fetch yet but is not dropped
    // either. A third of the window is left when it comes.
    QTest::qWait(2000);
    dm.found_device(lampReply(1));
    const qint64 repliedAt = clock.elapsed();
    QVERIFY(stopped.wait(6000));
    const qint64 openAfterReply = clock.elapsed() - repliedAt;
    QVERIFY2(openAfterReply >= 2800, qPrintable(QString::number(openAfterReply)));
    QCOMPARE(server->count(QStringLiteral("diag.xml")), 1);
    // It answered: its fetch waits for the interval, and it is not missing:
    // no retry pass follows.
    QCOMPARE(lamp->state(), DeviceStates::UPDATING);
    QTest::qWait(RETRY_INTERVAL_MS + 500);
    QVERIFY(!out.contains("[DeviceManager] Handling retrying lamps"));
    dm.abort_scan();
}

void TestDeviceManager::retryingDropsOtherLampsAndForceAllTakesAll()
{
    const auto serverA = lampServer(1);
    const auto serverB = lampServer(2);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    const DevicePtr a = addLamp(dm, tree, 1);
    const DevicePtr b = addLamp(dm, tree, 2);
    QSignalSpy started(&dm, &DeviceManager::scan_started);
    QSignalSpy stopped(&dm, &DeviceManager::scan_stopped);

    dm.look_for(a);
    QVERIFY(started.wait(1000));
    QElapsedTimer clock;
    clock.start();
    // Only the lamp being looked for is scanned for.
    QCOMPARE(a->state(), DeviceStates::SCANNING);
    QCOMPARE(b->state(), DeviceStates::SEEN);
    // Halfway through the window; kept open, it would end half a window late.
    QTest::qWait(SCAN_WINDOW_MS / 2);
    dm.found_device(lampReply(2));
    QVERIFY(stopped.wait(SCAN_WINDOW_MS + 3000));
    // The dropped reply did not keep the scan open.
    QVERIFY2(clock.elapsed() < SCAN_WINDOW_MS + SCAN_WINDOW_MS / 4, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(b->state(), DeviceStates::SEEN);
    QCOMPARE(a->state(), DeviceStates::MISSING);

    // While `a` is retried, the Scan button still takes every lamp.
    dm.scan(0.0, true);
    QVERIFY(started.wait(1000));
    QCOMPARE(a->state(), DeviceStates::SCANNING);
    QCOMPARE(b->state(), DeviceStates::SCANNING);
    dm.abort_scan();
}

void TestDeviceManager::lockedLampIgnoredUntilLockEnds()
{
    const auto server = lampServer(1);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    const DevicePtr lamp = addLamp(dm, tree, 1);
    StdoutCapture out;
    dm.look_for(lamp, 1.0, true);
    QVERIFY(out.contains(QStringLiteral("[DeviceManager] Locking device: ")));
    // A shorter second lock keeps the later end.
    dm.look_for(lamp, 0.2, true);
    dm.found_device(lampReply(1));
    QTest::qWait(500);
    dm.found_device(lampReply(1));
    QCOMPARE(out.text().count(QStringLiteral("Ignoring locked device: <M7Device 127.0.0.11")), 2);
    QVERIFY(!out.contains("Unlocking device"));

    QTest::qWait(700);
    dm.found_device(lampReply(1));
    QCOMPARE(out.text().count(QStringLiteral("Unlocking device: <M7Device 127.0.0.11")), 1);
    dm.found_device(lampReply(1));
    QCOMPARE(out.text().count(QStringLiteral("Ignoring locked device")), 2);
    QCOMPARE(out.text().count(QStringLiteral("Unlocking device")), 1);
    dm.abort_scan();
}

void TestDeviceManager::abortEndsScanWithoutRetries()
{
    const auto server = lampServer(1);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    const DevicePtr lamp = addLamp(dm, tree, 1);
    QSignalSpy started(&dm, &DeviceManager::scan_started);
    QSignalSpy stopped(&dm, &DeviceManager::scan_stopped);
    StdoutCapture out;
    dm.scan();
    QVERIFY(started.wait(1000));
    dm.abort_scan();
    QCOMPARE(stopped.count(), 1);
    QVERIFY(!dm.scanning());
    QCOMPARE(lamp->state(), DeviceStates::MISSING);
    // Past the time a retry pass would have come.
    QTest::qWait(RETRY_INTERVAL_MS + 1500);
    QCOMPARE(stopped.count(), 1);
    QVERIFY(!out.contains("Handling retrying lamps"));
}

void TestDeviceManager::unseenLamps()
{
    std::vector<std::unique_ptr<LampHttpServer>> servers;
    for (int n = 1; n <= 4; ++n)
        servers.push_back(lampServer(n));
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    const DevicePtr seen = addLamp(dm, tree, 1);
    const DevicePtr missing = addLamp(dm, tree, 2);
    const DevicePtr busy = addLamp(dm, tree, 3);
    const DevicePtr rebooting = addLamp(dm, tree, 4);
    missing->setState(DeviceStates::MISSING);
    busy->setState(DeviceStates::BUSY);
    rebooting->setState(DeviceStates::REBOOTING);

    QList<int> unseen;
    for (const DevicePtr &device : dm.get_unseen())
        unseen << device->id();
    std::sort(unseen.begin(), unseen.end());
    QList<int> expected { missing->id(), busy->id(), rebooting->id() };
    std::sort(expected.begin(), expected.end());
    QCOMPARE(unseen, expected);

    // The missing lamp is in no retry set: removed all the same.
    dm.remove_unseen();
    QList<int> left;
    for (const DevicePtr &device : dm.devices())
        left << device->id();
    std::sort(left.begin(), left.end());
    QList<int> kept { seen->id(), busy->id() };
    std::sort(kept.begin(), kept.end());
    QCOMPARE(left, kept);

    dm.remove_device(busy);
    QCOMPARE(dm.devices(), QList<DevicePtr> { seen });
}

void TestDeviceManager::missingLampRetriedThreeTimes()
{
    const auto server = lampServer(1);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    const DevicePtr lamp = addLamp(dm, tree, 1);
    QSignalSpy stopped(&dm, &DeviceManager::scan_stopped);
    StdoutCapture out;
    dm.scan();
    QVERIFY(stopped.wait(5000));

    QStringList texts { lamp->get_status_text() };
    QElapsedTimer clock;
    clock.start();
    while (!out.contains(" - No processed devices, stop retrying") && clock.elapsed() < 20000) {
        QTest::qWait(10);
        const QString text = lamp->get_status_text();
        if (texts.last() != text)
            texts << text;
    }
    QCOMPARE(texts, (QStringList { "Retries left: 3", "Retries left: 2", "Retries left: 1", "Missing" }));
    // Three passes of a burst of three each.
    QCOMPARE(out.text().count(QStringLiteral("Sending discovery to 127.0.0.11")), 9);
    // The scan's burst and the first pass's; later passes are within 20 seconds.
    QCOMPARE(out.lines().filter(QRegularExpression("^Sending discovery$")).size(), 6);
    QVERIFY(out.contains(" - Current missing: 127.0.0.11 - MISSING"));
    QVERIFY(out.contains("[DeviceManager]  - Restart missing lamps"));
}

void TestDeviceManager::retryPassAskingForScanSendsOneBurst()
{
    const auto server = lampServer(1);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    const DevicePtr lamp = addLamp(dm, tree, 1);
    QSignalSpy stopped(&dm, &DeviceManager::scan_stopped);
    dm.scan();
    QVERIFY(stopped.wait(5000));
    // Being scanned for when the pass comes: the pass asks for a scan, and its
    // first broadcast must not go out on top of the scan's.
    lamp->setState(DeviceStates::SCANNING);
    StdoutCapture out;
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("[DeviceManager] Doing scan"), 5000);
    QTest::qWait(500);
    QVERIFY(out.contains("[DeviceManager]  - Restart missing lamps"));
    QCOMPARE(out.lines().filter(QRegularExpression("^Sending discovery$")).size(), 3);
    QVERIFY(!out.contains("Sending discovery to"));
    QCOMPARE(out.text().count(QStringLiteral("[DeviceManager] Doing scan")), 1);
    dm.abort_scan();
}

void TestDeviceManager::rebootingLampAskedUntilBackThenFetchedLater()
{
    const auto server = lampServer(1);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    // The lamps' own delay before the fetch: this case measures it.
    dm.setRebootFetchDelay(DeviceManager::REBOOT_FETCH_DELAY);
    const DevicePtr lamp = addLamp(dm, tree, 1);
    // Fetched as long ago as a restart at the lamps' retry pace takes: due
    // again when it is back.
    lamp->set_last_update(lamp->last_update().value() - QuorvDevice::UPDATE_INTERVAL_MS);
    StdoutCapture out;
    dm.reboot_devices({ lamp }, false);
    QTRY_VERIFY_WITH_TIMEOUT(!server->requests().filter("action=reboot").isEmpty(), 2000);
    QCOMPARE(lamp->state(), DeviceStates::REBOOTING);

    // Asked at every pass, well past the three retries of a missing lamp.
    QTRY_VERIFY_WITH_TIMEOUT(out.text().count(QStringLiteral("Sending discovery to 127.0.0.11")) >= 15, 25000);
    QCOMPARE(lamp->state(), DeviceStates::REBOOTING);

    // Back: fetched about 3 seconds after its answer.
    const int fetches = server->count(QStringLiteral("diag.xml"));
    QElapsedTimer clock;
    clock.start();
    dm.found_device(lampReply(1));
    QCOMPARE(lamp->state(), DeviceStates::UPDATING);
    while (server->count(QStringLiteral("diag.xml")) == fetches && clock.elapsed() < 6000)
        QTest::qWait(20);
    QVERIFY2(clock.elapsed() >= 2900 && clock.elapsed() < 4500, qPrintable(QString::number(clock.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(lamp->state(), DeviceStates::SEEN, 3000);
    // Fetched, it leaves the retry set and the chain ends.
    QTRY_VERIFY_WITH_TIMEOUT(out.contains(" - No missing lamps") || out.contains(" - No processed devices"), 5000);
    const int asked = out.text().count(QStringLiteral("Sending discovery to 127.0.0.11"));
    QTest::qWait(RETRY_INTERVAL_MS + 500);
    QCOMPARE(out.text().count(QStringLiteral("Sending discovery to 127.0.0.11")), asked);
}

void TestDeviceManager::lookedForRightAfterFetchFetchedWhenDue()
{
    const auto server = lampServer(1);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    const DevicePtr lamp = addLamp(dm, tree, 1);
    // As if fetched six seconds ago: due again in four, after the two scans
    // below.
    const qint64 fetchedAt = lamp->last_update().value() - 6000;
    lamp->set_last_update(fetchedAt);
    QSignalSpy started(&dm, &DeviceManager::scan_started);
    QSignalSpy stopped(&dm, &DeviceManager::scan_stopped);
    StdoutCapture out;

    // Handed back after a failed upload, a moment after its fetch; it answers
    // at once.
    dm.look_for(lamp, 5.0);
    QVERIFY(started.wait(1000));
    dm.found_device(lampReply(1));
    QCOMPARE(lamp->state(), DeviceStates::UPDATING);
    QVERIFY(stopped.wait(5000));
    QCOMPARE(lamp->state(), DeviceStates::UPDATING);

    // A scan while its fetch waits: it answers again and gets no second fetch.
    dm.scan();
    QVERIFY(started.wait(1000));
    QCOMPARE(lamp->state(), DeviceStates::SCANNING);
    dm.found_device(lampReply(1));
    QCOMPARE(lamp->state(), DeviceStates::UPDATING);
    QVERIFY(stopped.wait(5000));
    QCOMPARE(server->count(QStringLiteral("diag.xml")), 1);

    QList<DeviceStates> states { lamp->state() };
    while (server->count(QStringLiteral("diag.xml")) == 1 && QuorvDevice::monotonicMsecs() - fetchedAt < 14000) {
        QTest::qWait(20);
        if (states.last() != lamp->state())
            states << lamp->state();
    }
    // Due when the interval since the last fetch has passed.
    const qint64 due = QuorvDevice::monotonicMsecs() - fetchedAt;
    QVERIFY2(due >= 10000 && due < 11500, qPrintable(QString::number(due)));
    QTRY_COMPARE_WITH_TIMEOUT(lamp->state(), DeviceStates::SEEN, 3000);
    QVERIFY(!states.contains(DeviceStates::MISSING));
    QCOMPARE(lamp->get_status_text(), QStringLiteral("OK"));
    QTest::qWait(1500);
    QCOMPARE(server->count(QStringLiteral("diag.xml")), 2);
    QVERIFY(!out.contains("Retries left"));
    dm.abort_scan();
}

void TestDeviceManager::fetchesDueTogetherStartInSlices()
{
    constexpr int lamps = 5;
    std::vector<std::unique_ptr<LampHttpServer>> servers;
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    QList<DevicePtr> devices;
    for (int n = 1; n <= lamps; ++n) {
        servers.push_back(lampServer(n));
        devices << addLamp(dm, tree, n);
        // Due again at once.
        devices.last()->set_last_update(std::nullopt);
    }
    // A slice of 0 ms starts one fetch per turn of the event loop.
    dm.setFetchSliceMs(0);
    StdoutCapture out;
    const auto started = [&] {
        QStringList lines;
        for (const QString &line : out.lines()) {
            if (line.startsWith(QStringLiteral("[DeviceManager] Updating device: ")))
                lines << line;
        }
        return lines;
    };
    for (int n = 1; n <= lamps; ++n)
        dm.found_device(lampReply(n));
    QVERIFY(started().isEmpty());
    // What else the event loop holds runs between the slices.
    qsizetype startedAtMarker = -1;
    QMetaObject::invokeMethod(
        this, [&] { startedAtMarker = started().size(); }, Qt::QueuedConnection);
    for (int turn = 0; turn < 1000 && started().size() < lamps; ++turn)
        QCoreApplication::processEvents();

    const QStringList lines = started();
    QCOMPARE(lines.size(), lamps);
    for (int n = 1; n <= lamps; ++n)
        QVERIFY2(lines.at(n - 1).contains(QStringLiteral("<M7Device %1 ").arg(lampIp(n))), qPrintable(lines.at(n - 1)));
    QVERIFY2(startedAtMarker >= 0 && startedAtMarker < lamps, qPrintable(QString::number(startedAtMarker)));
    for (int n = 1; n <= lamps; ++n) {
        QTRY_COMPARE_WITH_TIMEOUT(servers.at(n - 1)->count(QStringLiteral("diag.xml")), 2, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(devices.at(n - 1)->state(), DeviceStates::SEEN, 3000);
    }
}

void TestDeviceManager::answeringDuringLongFetchNeverMissing()
{
    const auto server = lampServer(1);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    const DevicePtr lamp = addLamp(dm, tree, 1);
    // Its next fetch outlasts a scan window: the document comes 8 bytes at a
    // time, for more than twice the window.
    const QByteArray diag = "<diagnostic><cpuFW>2.0.1</cpuFW><systemStatus>OK</systemStatus></diagnostic>";
    server->serve(QStringLiteral("diag.xml"), LampHttpServer::drip(diag, 8, SCAN_WINDOW_MS / 4));
    lamp->set_last_update(std::nullopt);
    QSignalSpy started(&dm, &DeviceManager::scan_started);
    QSignalSpy stopped(&dm, &DeviceManager::scan_stopped);
    StdoutCapture out;

    dm.scan();
    QVERIFY(started.wait(1000));
    dm.found_device(lampReply(1));
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("[DeviceManager] fetcher <InfoFetcher 127.0.0.11> started"), 2000);
    // The next scan meets it while that fetch runs, and it answers.
    dm.scan();
    QVERIFY(started.wait(1000));
    QCOMPARE(lamp->state(), DeviceStates::SCANNING);
    dm.found_device(lampReply(1));
    QCOMPARE(lamp->state(), DeviceStates::UPDATING);
    QVERIFY(stopped.wait(5000));
    QCOMPARE(lamp->state(), DeviceStates::UPDATING);
    QTRY_COMPARE_WITH_TIMEOUT(lamp->state(), DeviceStates::SEEN, 8000);
    QCOMPARE(lamp->get_status_text(), QStringLiteral("OK"));
    QCOMPARE(server->count(QStringLiteral("diag.xml")), 2);
    QVERIFY(!out.contains("Retries left"));
    QVERIFY(!out.contains("Missing"));
    dm.abort_scan();
}

void TestDeviceManager::knownLampsReplyRefreshesNetworkFields()
{
    const auto server = lampServer(1);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    const DevicePtr lamp = addLamp(dm, tree, 1);
    QCOMPARE(lamp->value(Field::gateway).toString(), QStringLiteral("127.0.0.1"));

    // After a wired-network change the lamp's own reply carries the new settings.
    Record changed = lampReply(1);
    changed.set(Field::gateway, QStringLiteral("127.0.0.254"));
    changed.set(Field::netmask, QStringLiteral("255.255.0.0"));
    changed.set(Field::dns, QStringList { QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3") });
    changed.set(Field::use_dhcp, true);
    dm.found_device(changed);
    QCOMPARE(lamp->value(Field::gateway).toString(), QStringLiteral("127.0.0.254"));
    QCOMPARE(lamp->value(Field::netmask).toString(), QStringLiteral("255.255.0.0"));
    QCOMPARE(lamp->value(Field::dns).toStringList(), (QStringList { "127.0.0.2", "127.0.0.3" }));
    QCOMPARE(lamp->value(Field::use_dhcp), QVariant(true));

    // A reply without both name servers: the lamp has none now, not the old ones.
    dm.found_device(lampReply(1));
    QVERIFY(!lamp->value(Field::dns).isValid());
    QCOMPARE(lamp->value(Field::gateway).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(lamp->value(Field::ip).toString(), lampIp(1));
    QCOMPARE(dm.devices().size(), 1);
    dm.abort_scan();
}

void TestDeviceManager::recordFollowsItsLamp()
{
    const auto serverA = lampServer(1);
    const auto serverB = lampServer(2);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    const DevicePtr a = addLamp(dm, tree, 1);
    const DevicePtr b = addLamp(dm, tree, 2);
    QCOMPARE(dm.deviceWithAddress(lampIp(1)), a->id());
    QCOMPARE(dm.deviceWithAddress(lampIp(2)), b->id());
    QCOMPARE(dm.deviceWithAddress(QStringLiteral("127.0.0.99")), 0);

    // b told to take a's address: the lamp refuses (it is taken) and still
    // answers from its old one, which its record keeps.
    auto *m7 = dynamic_cast<M7Device *>(b.get());
    m7->set_network_config(false, lampIp(1), QStringLiteral("255.0.0.0"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1"));
    dm.look_for(b, 1.0);
    QCOMPARE(b->value(Field::ip).toString(), lampIp(2));
    b->set_last_update(std::nullopt);
    dm.found_device(lampReply(2));
    QTRY_COMPARE_WITH_TIMEOUT(b->state(), DeviceStates::SEEN, 8000);
    QCOMPARE(b->value(Field::ip).toString(), lampIp(2));
    QCOMPARE(a->value(Field::ip).toString(), lampIp(1));

    // Had it moved, its reply comes from there: its record follows it, and the
    // other record no longer holds the address (its lamp answers for itself).
    Record moved = lampReply(2);
    for (const QString &field : { Field::ip, Field::ip_eth_disco, Field::ip_enet })
        moved.set(field, lampIp(1));
    StdoutCapture out;
    dm.found_device(moved);
    QCOMPARE(b->value(Field::ip).toString(), lampIp(1));
    QVERIFY(a->value(Field::ip).toString().isEmpty());
    QVERIFY(a->value(Field::ip_eth_disco).toString().isEmpty());
    QCOMPARE(dm.deviceWithAddress(lampIp(1)), b->id());
    QCOMPARE(dm.devices().size(), 2);
    QVERIFY(out.contains(QStringLiteral("the address is no longer <M7Device")));
    dm.abort_scan();
}

void TestDeviceManager::otherLampsDocumentsNotMerged()
{
    // Lamp 1's web server reports its own MAC.
    LampHttpServer serverA(lampIp(1), 80);
    serverA.serve(QStringLiteral("diag.xml"),
                  LampHttpServer::ok("<diagnostic><cpuFW>2.0.1</cpuFW><systemStatus>OK</systemStatus><ethernetMAC>"
                                     + LampRecord(1).mac().toLatin1()
                                     + "</ethernetMAC><tags>1|^|Name|^|Lamp 1</tags>"
                                       "</diagnostic>"));
    const auto serverB = lampServer(2);
    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    const DevicePtr a = addLamp(dm, tree, 1);
    const DevicePtr b = addLamp(dm, tree, 2);
    QCOMPARE(a->value(Field::name).toString(), QStringLiteral("Lamp 1"));

    // b back from a restart: its fetch waits 3 s, and meanwhile its record
    // points at a's address by some other path. What is read there is a's,
    // and b's record keeps its own settings.
    StdoutCapture out;
    b->setState(DeviceStates::REBOOTING);
    dm.look_for(b, 1.0);
    b->set_last_update(std::nullopt);
    dm.found_device(lampReply(2));
    b->setValue(Field::ip, lampIp(1));
    QTRY_VERIFY_WITH_TIMEOUT(out.contains(QStringLiteral("Not merged: the documents read at %1 are of the lamp with "
                                                         "MAC %2, not %3")
                                              .arg(lampIp(1), LampRecord(1).mac(), LampRecord(2).mac())),
                             8000);
    dm.found_device(lampReply(2));
    QTRY_COMPARE_WITH_TIMEOUT(b->get_status_text(), QStringLiteral("OK"), 8000);
    QVERIFY(b->value(Field::name).toString().isEmpty());
    QCOMPARE(b->value(Field::ip).toString(), lampIp(2));
    dm.abort_scan();
}

void TestDeviceManager::secondSourceIsAddressConflict_data()
{
    QTest::addColumn<bool>("spoofFirst");
    // A host answering in a lamp's name before the lamp itself (before the
    // tool's first scan), or after it.
    QTest::newRow("host first") << true;
    QTest::newRow("lamp first") << false;
}

void TestDeviceManager::secondSourceIsAddressConflict()
{
    QFETCH(bool, spoofFirst);
    const auto lampServer1 = lampServer(1);
    const QString hostIp = QStringLiteral("127.0.0.99");
    LampHttpServer host(hostIp, 80);
    host.serve(QStringLiteral("diag.xml"),
               LampHttpServer::ok("<diagnostic><cpuFW>2.0.1</cpuFW><systemStatus>OK</systemStatus></diagnostic>"));
    Record spoof = lampReply(1);
    for (const QString &field : { Field::ip, Field::ip_eth_disco, Field::ip_enet })
        spoof.set(field, hostIp);

    FakeTree tree;
    DeviceManager dm(&tree);
    shorten(dm);
    StdoutCapture out;
    dm.found_device(spoofFirst ? spoof : lampReply(1));
    QCOMPARE(dm.devices().size(), 1);
    const DevicePtr lamp = dm.devices().first();
    QTRY_COMPARE_WITH_TIMEOUT(tree.appended.size(), 1, 5000);
    dm.found_device(spoofFirst ? lampReply(1) : spoof);
    QCOMPARE(dm.devices().size(), 1);
    QVERIFY(lamp->address_conflict());
    QCOMPARE(lamp->get_status_text(), QStringLiteral("address conflict"));
    QCOMPARE(lamp->conflict_sources(), (QStringList { lampIp(1), hostIp }));
    QVERIFY(out.contains(QStringLiteral("Address conflict: <M7Device")));
    const QString kept = spoofFirst ? hostIp : lampIp(1);
    QCOMPARE(lamp->value(Field::ip).toString(), kept);

    // Commands reach neither address, with a line saying why.
    host.clearRequests();
    lampServer1->clearRequests();
    auto *m7 = dynamic_cast<M7Device *>(lamp.get());
    m7->set_wifi_config(QStringLiteral("Barn"), QStringLiteral("secret"), QStringLiteral("WPA2"));
    m7->set_intensities({ 0, 500 });
    dm.reboot_devices({ lamp }, false);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             m7->set_network_config(false, QStringLiteral("127.0.0.50"), QStringLiteral("255.0.0.0"),
                                                    QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1"),
                                                    QStringLiteral("127.0.0.1")));
    QVERIFY(host.requests().filter(QStringLiteral(".cgi")).isEmpty());
    QVERIFY(lampServer1->requests().filter(QStringLiteral(".cgi")).isEmpty());
    QVERIFY(out.contains(QStringLiteral("held: address conflict, it answers from %1 and %2 (a scan settles it)")
                             .arg(lampIp(1), hostIp)));
    QCOMPARE(lamp->value(Field::wifi_ssid), QVariant());

    // A scan in which both answer settles nothing.
    QSignalSpy started(&dm, &DeviceManager::scan_started);
    QSignalSpy stopped(&dm, &DeviceManager::scan_stopped);
    dm.scan(0.0, true);
    QVERIFY(started.wait(1000));
    dm.found_device(lampReply(1));
    dm.found_device(spoof);
    QVERIFY(stopped.wait(5000));
    QVERIFY(lamp->address_conflict());

    // A scan in which the lamp alone answers: the record follows it, and
    // commands go there.
    dm.scan(0.0, true);
    QVERIFY(started.wait(1000));
    dm.found_device(lampReply(1));
    QVERIFY(stopped.wait(5000));
    QVERIFY(!lamp->address_conflict());
    QCOMPARE(lamp->value(Field::ip).toString(), lampIp(1));
    QVERIFY(out.contains(QStringLiteral("Address conflict settled: ")));
    m7->set_intensities({ 0, 500 });
    QCOMPARE(lampServer1->count(QStringLiteral("intensity.cgi")), 1);
    QVERIFY(host.requests().filter(QStringLiteral(".cgi")).isEmpty());
    dm.abort_scan();
}

int main(int argc, char **argv)
{
    g_isolated = TestNetns::enter(argc, argv,
                                  QStringLiteral("ip link add v0 type veth peer name v1; "
                                                 "ip addr add 10.77.0.1/24 dev v0; ip link set v0 up; "
                                                 "ip link set v1 up; ip route add default dev v0"));
    QCoreApplication app(argc, argv);
    TestDeviceManager test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_device_manager.moc"
