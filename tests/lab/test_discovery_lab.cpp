// Discovery, fetching and retries against the simulated greenhouse (lampsim's
// default fleet), asserted on the registry and on lampsim's journal.

#include "core/discovery/abc321_protocol.h"
#include "core/lamps/m7_utils.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "discovery_journal.h"
#include "fake_tree.h"
#include "stdout_capture.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>
#include <algorithm>
#include <memory>

namespace {

bool g_inLab = false;

QString net()
{
    return qEnvironmentVariable("LAB_NET", QStringLiteral("10.77"));
}

QString addr(const char *suffix)
{
    return net() + QLatin1String(suffix);
}

// The default fleet: twelve lamps, fourteen addresses.
constexpr int kFleet = 12;
const char *const kBroken = ".1.61"; // documents made unreadable in initTestCase

DevicePtr byIp(const DeviceManager &dm, const QString &ip)
{
    for (const DevicePtr &device : dm.devices()) {
        if (device->value(Field::ip).toString() == ip)
            return device;
    }
    return nullptr;
}

DevicePtr bySerial(const DeviceManager &dm, const QString &serial)
{
    for (const DevicePtr &device : dm.devices()) {
        if (device->value(Field::hardware_id).toString() == serial)
            return device;
    }
    return nullptr;
}

// HTTP requests lampsim served for one lamp address after `since`.
QStringList httpPaths(const QString &lamp, qint64 since = 0)
{
    QStringList paths;
    for (const QJsonObject &e : DiscoveryLab::entries({ { "kind", "http" }, { "lamp", lamp } }, since))
        paths << e.value("path").toString();
    return paths;
}

// Watches the console for the tool's targeted requests to `ip` until `done`
// holds or `limitMs` passes; returns when (ms on our clock) each was seen.
// A lamp that is away has no address in the greenhouse, so lampsim never
// sees these requests: the tool's own lines are the record.
template<typename Done> QList<qint64> watchTargeted(const StdoutCapture &out, const QString &ip, Done done, int limitMs)
{
    const QString line = QStringLiteral("Sending discovery to ") + ip + QLatin1Char('\n');
    QList<qint64> times;
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs) {
        QTest::qWait(20);
        const int count = int(out.text().count(line));
        while (times.size() < count)
            times << clock.elapsed();
    }
    return times;
}

// Times of the first datagram of each burst (datagrams closer than 1 s belong together).
QList<qint64> bursts(const QList<qint64> &times)
{
    QList<qint64> starts;
    for (const qint64 t : times) {
        if (starts.isEmpty() || t - starts.last() > 1000)
            starts << t;
    }
    return starts;
}

} // namespace

class TestDiscoveryLab : public QObject {
    Q_OBJECT

private:
    // Scans and waits until every lamp of the fleet has been fetched once.
    void firstScan(DeviceManager &dm, FakeTree &tree, int expected = kFleet);

private Q_SLOTS:
    void initTestCase();
    void firstScanFindsTheFleet();
    void silentLampGoesMissingAfterThreeRetries();
    void rebootingLampAskedUntilBackAndFetchedLater();
    void lockedLampIgnoredUntilLockEnds();
    void lookedForRightAfterFetchFetchedWhenDue();
    void abortEndsScanWithoutRetries();
    void replyWithoutUsableIdIsRefused();
    void stopDuringScanRetriesAndFetches();
};

void TestDiscoveryLab::initTestCase()
{
    if (!g_inLab)
        QSKIP("needs the lamp lab (root, network namespaces, lampsim)");
    QVERIFY(LampLab::control({ { "cmd", "ping" } }).value("ok").toBool());
    // The fleet's dead web server would hold every fetch for its time-outs;
    // documents that do not parse fail the same way, but quickly.
    QVERIFY(DiscoveryLab::faults(addr(kBroken), { { "http_silent", false }, { "malformed", QJsonArray { "*" } } }));
}

void TestDiscoveryLab::firstScan(DeviceManager &dm, FakeTree &tree, int expected)
{
    // A lamp restarted by an earlier case may still be away.
    const auto allOnline = [] {
        const QJsonArray lamps = LampLab::control({ { "cmd", "list" } }).value("lamps").toArray();
        return !lamps.isEmpty()
            && std::all_of(lamps.begin(), lamps.end(), [](const QJsonValue &l) { return l["online"].toBool(); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allOnline(), 30000);
    dm.scan();
    QTRY_COMPARE_WITH_TIMEOUT(tree.ids().size(), expected, 20000);
    for (const DevicePtr &device : dm.devices())
        QTRY_COMPARE_WITH_TIMEOUT(device->state(), DeviceStates::SEEN, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!dm.scanning(), 5000);
}

void TestDiscoveryLab::firstScanFindsTheFleet()
{
    const qint64 since = DiscoveryLab::mark("first scan");
    // Capturing before the reader thread starts, which logs the buffer size.
    StdoutCapture out;
    FakeTree tree;
    DeviceManager dm(&tree);
    firstScan(dm, tree);

    QCOMPARE(dm.devices().size(), kFleet);
    // Each lamp put into the tree once.
    QCOMPARE(tree.appended.size(), kFleet);

    // Every lamp answered the first burst.
    QSet<QString> answered;
    for (const QJsonObject &e : DiscoveryLab::entries({ { "kind", "udp" }, { "dir", "out" }, { "cmd", 6 } }, since))
        answered << e.value("serial").toString();
    QCOMPARE(answered.size(), kFleet);
    QVERIFY(out.contains("granted"));

    // A wired group master, from diag.xml and status.xml.
    const DevicePtr north1 = bySerial(dm, "QV7-10001");
    QVERIFY(north1);
    QCOMPARE(north1->value(Field::ip).toString(), addr(".1.11"));
    QCOMPARE(north1->value(Field::mac_eth_disco).toString(), QStringLiteral("64:1A:22:00:10:01"));
    QCOMPARE(north1->value(Field::model).toString(), QStringLiteral("M7"));
    QCOMPARE(north1->value(Field::name).toString(), QStringLiteral("North 1"));
    QCOMPARE(north1->value(Field::group_name).toString(), QStringLiteral("North"));
    QCOMPARE(north1->value(Field::mode).toString().toLower(), QStringLiteral("master"));
    QCOMPARE(north1->value(Field::group_id).toLongLong(), group_ip_to_id("239.10.0.1"));
    QVERIFY(httpPaths(addr(".1.11"), since).contains("/diag.xml"));
    QVERIFY(httpPaths(addr(".1.11"), since).contains("/status.xml"));

    // A follower of the same group.
    const DevicePtr north2 = bySerial(dm, "QV7-10002");
    QVERIFY(north2);
    QCOMPARE(north2->value(Field::group_id).toLongLong(), group_ip_to_id("239.10.0.1"));
    QCOMPARE(north2->value(Field::master_ip).toString(), QStringLiteral("239.10.0.1"));

    // The wireless-only lamp.
    const DevicePtr cart = bySerial(dm, "QV7-50001");
    QVERIFY(cart);
    QCOMPARE(cart->value(Field::ip).toString(), addr(".2.51"));
    QCOMPARE(cart->value(Field::mac_wifi_disco).toString(), QStringLiteral("3C:71:BF:00:50:01"));
    QCOMPARE(cart->value(Field::ip_wifi_disco).toString(), addr(".2.51"));
    QVERIFY(!cart->value(Field::mac_eth_disco).isValid());
    QCOMPARE(cart->value(Field::name).toString(), QStringLiteral("Mobile cart"));

    // OV: sid.json and its Wi-Fi list, never the M7 documents.
    const DevicePtr ov = bySerial(dm, "OVX-40001");
    QVERIFY(ov);
    QCOMPARE(ov->value(Field::model).toString(), QStringLiteral("OV"));
    QCOMPARE(ov->value(Field::name).toString(), QStringLiteral("Propagation"));
    QVERIFY(!ov->value(Field::fw_ver).toString().isEmpty());
    // lampsim files a lamp's requests under its wired address.
    const QString ovIp = addr(".1.41");
    QVERIFY(httpPaths(ovIp, since).contains("/sid.json"));
    QVERIFY(httpPaths(ovIp, since).contains("/api/wifi/list"));
    QVERIFY(!httpPaths(ovIp, since).contains("/diag.xml"));
    QVERIFY(!ov->value(Field::wifi_aps).toList().isEmpty());

    // WK: sid.json alone.
    const DevicePtr wk = bySerial(dm, "WK-20003");
    QVERIFY(wk);
    QCOMPARE(wk->value(Field::model).toString(), QStringLiteral("WK"));
    QCOMPARE(wk->value(Field::name).toString(), QStringLiteral("South 3"));
    QCOMPARE(wk->value(Field::group_name).toString(), QStringLiteral("South"));
    const QStringList wkPaths = httpPaths(addr(".1.23"), since);
    QCOMPARE(QSet<QString>(wkPaths.begin(), wkPaths.end()), QSet<QString> { "/sid.json" });

    // Unreadable documents: three attempts, then the failure item.
    const DevicePtr broken = byIp(dm, addr(kBroken));
    QVERIFY(broken);
    QCOMPARE(broken->get_status_text(), QStringLiteral("Unavailable"));
    QCOMPARE(httpPaths(addr(kBroken), since).count("/diag.xml"), 3);
    QVERIFY(out.contains(QStringLiteral("[m7-ife %1] Could not connect to device").arg(addr(kBroken))));
    QVERIFY(!broken->last_update().has_value());
}

void TestDiscoveryLab::silentLampGoesMissingAfterThreeRetries()
{
    const QString benchA = addr(".1.31");
    FakeTree tree;
    DeviceManager dm(&tree);
    firstScan(dm, tree);
    const DevicePtr lamp = byIp(dm, benchA);
    QVERIFY(lamp);

    // A lamp fetched less than 10 seconds ago that answers a scan is not
    // fetched again and ends the scan missing; wait, so that only the silent
    // lamp is retried.
    for (const DevicePtr &device : dm.devices())
        QTRY_VERIFY_WITH_TIMEOUT(device->ready_for_update(), 12000);
    QVERIFY(DiscoveryLab::faults(benchA, { { "silent", true } }));
    const qint64 since = DiscoveryLab::mark("silent lamp");
    StdoutCapture out;
    dm.scan();
    QStringList texts { lamp->get_status_text() };
    const QList<qint64> asked = watchTargeted(
        out, benchA,
        [&] {
            const QString text = lamp->get_status_text();
            if (texts.last() != text)
                texts << text;
            return out.contains(" - No processed devices, stop retrying");
        },
        25000);
    QVERIFY(DiscoveryLab::faults(benchA, { { "silent", false } }));
    QCOMPARE(texts,
             (QStringList { "OK", "Scanning", "Retries left: 3", "Retries left: 2", "Retries left: 1", "Missing" }));
    QCOMPARE(lamp->state(), DeviceStates::MISSING);

    // Asked directly three times, a burst of three every 3 seconds.
    QCOMPARE(asked.size(), 9);
    const QList<qint64> starts = bursts(asked);
    QCOMPARE(starts.size(), 3);
    for (int i = 1; i < starts.size(); ++i)
        QVERIFY2(qAbs(starts[i] - starts[i - 1] - 3000) < 600, qPrintable(QString::number(starts[i] - starts[i - 1])));
    // It never answered; nobody else was missing, so no other lamp was asked directly.
    QVERIFY(DiscoveryLab::entries({ { "kind", "udp" }, { "dir", "out" }, { "lamp", benchA } }, since).isEmpty());
    QVERIFY(DiscoveryLab::entries({ { "kind", "udp" }, { "dir", "in" }, { "cmd", 0 }, { "broadcast", false } }, since)
                .isEmpty());
    QVERIFY(!out.text().contains(
        QRegularExpression("Sending discovery to (?!" + QRegularExpression::escape(benchA) + ")")));
}

void TestDiscoveryLab::rebootingLampAskedUntilBackAndFetchedLater()
{
    const QString benchB = addr(".1.32");
    FakeTree tree;
    DeviceManager dm(&tree);
    firstScan(dm, tree);
    const DevicePtr lamp = byIp(dm, benchB);
    QVERIFY(lamp);
    // The answer must find the lamp ready for a new fetch.
    QTRY_VERIFY_WITH_TIMEOUT(lamp->ready_for_update(), 12000);

    const qint64 since = DiscoveryLab::mark("reboot");
    StdoutCapture out;
    dm.reboot_devices({ lamp }, false);
    QCOMPARE(lamp->state(), DeviceStates::REBOOTING);
    const QList<qint64> asked = watchTargeted(
        out, benchB, [&] { return lamp->state() == DeviceStates::SEEN; }, 40000);
    QCOMPARE(lamp->state(), DeviceStates::SEEN);
    QTRY_VERIFY_WITH_TIMEOUT(httpPaths(benchB, since).contains("/diag.xml"), 5000);
    const QList<QJsonObject> reboots =
        DiscoveryLab::entries({ { "kind", "state" }, { "lamp", benchB }, { "event", "reboot" } }, since);
    QCOMPARE(reboots.size(), 1);
    QCOMPARE(reboots.first().value("type").toString(), QStringLiteral("new"));

    // Asked every 3 seconds while it was away (lampsim keeps it silent for
    // 15 s), far past the three retries of a missing lamp.
    const QList<qint64> starts = bursts(asked);
    QVERIFY2(starts.size() >= 4, qPrintable(QString::number(starts.size())));
    for (int i = 1; i < starts.size(); ++i)
        QVERIFY2(qAbs(starts[i] - starts[i - 1] - 3000) < 600, qPrintable(QString::number(starts[i] - starts[i - 1])));

    // Fetched 3 seconds after its first answer.
    const QList<QJsonObject> answers =
        DiscoveryLab::entries({ { "kind", "udp" }, { "dir", "out" }, { "cmd", 6 }, { "lamp", benchB } }, since);
    QVERIFY(!answers.isEmpty());
    qint64 fetchedAt = -1;
    for (const QJsonObject &e : DiscoveryLab::entries({ { "kind", "http" }, { "lamp", benchB } }, since)) {
        if (e.value("path").toString() == QLatin1String("/diag.xml")) {
            fetchedAt = DiscoveryLab::ms(e);
            break;
        }
    }
    const qint64 delay = fetchedAt - DiscoveryLab::ms(answers.first());
    QVERIFY2(delay >= 2900 && delay < 4000, qPrintable(QString::number(delay)));
    QCOMPARE(lamp->get_status_text(), QStringLiteral("OK"));
}

void TestDiscoveryLab::lockedLampIgnoredUntilLockEnds()
{
    const QString benchC = addr(".1.33");
    FakeTree tree;
    DeviceManager dm(&tree);
    firstScan(dm, tree);
    const DevicePtr lamp = byIp(dm, benchC);
    QVERIFY(lamp);
    QTRY_VERIFY_WITH_TIMEOUT(lamp->ready_for_update(), 12000);

    const qint64 since = DiscoveryLab::mark("lock");
    StdoutCapture out;
    dm.look_for(lamp, 5.0, true);
    QTRY_COMPARE_WITH_TIMEOUT(lamp->state(), DeviceStates::SEEN, 20000);

    const QString ignored = QStringLiteral("Ignoring locked device: <M7Device %1").arg(benchC);
    const QString unlocked = QStringLiteral("Unlocking device: <M7Device %1").arg(benchC);
    QVERIFY(out.text().count(ignored) >= 1);
    QCOMPARE(out.text().count(unlocked), 1);
    QVERIFY(out.text().lastIndexOf(ignored) < out.text().indexOf(unlocked));
    // No fetch while locked; one after it.
    qint64 fetchedAt = -1;
    for (const QJsonObject &e : DiscoveryLab::entries({ { "kind", "http" }, { "lamp", benchC } }, since)) {
        if (e.value("path").toString() == QLatin1String("/diag.xml")) {
            fetchedAt = DiscoveryLab::ms(e);
            break;
        }
    }
    QVERIFY2(fetchedAt - since >= 5000, qPrintable(QString::number(fetchedAt - since)));
}

void TestDiscoveryLab::lookedForRightAfterFetchFetchedWhenDue()
{
    const QString benchC = addr(".1.33");
    FakeTree tree;
    DeviceManager dm(&tree);
    firstScan(dm, tree);
    const DevicePtr lamp = byIp(dm, benchC);
    QVERIFY(lamp);
    const qint64 fetchedAt = lamp->last_update().value();

    // Handed back (a failed upload) well within the interval; it answers
    // every discovery.
    const qint64 since = DiscoveryLab::mark("look-for-early");
    dm.look_for(lamp, 5.0);
    QList<DeviceStates> states { lamp->state() };
    while (httpPaths(benchC, since).isEmpty() && QuorvDevice::monotonicMsecs() - fetchedAt < 16000) {
        QTest::qWait(20);
        if (states.last() != lamp->state())
            states << lamp->state();
    }
    const qint64 due = QuorvDevice::monotonicMsecs() - fetchedAt;
    QVERIFY2(due >= 10000 && due < 11500, qPrintable(QString::number(due)));
    QTRY_COMPARE_WITH_TIMEOUT(lamp->state(), DeviceStates::SEEN, 5000);
    QVERIFY(!states.contains(DeviceStates::MISSING));
    QVERIFY(httpPaths(benchC, since).contains(QStringLiteral("/diag.xml")));
}

void TestDiscoveryLab::abortEndsScanWithoutRetries()
{
    FakeTree tree;
    DeviceManager dm(&tree);
    firstScan(dm, tree);
    QSignalSpy started(&dm, &DeviceManager::scan_started);
    QSignalSpy stopped(&dm, &DeviceManager::scan_stopped);
    const qint64 since = DiscoveryLab::mark("abort");
    StdoutCapture out;
    dm.scan();
    QVERIFY(started.wait(2000));
    dm.abort_scan();
    QCOMPARE(stopped.count(), 1);
    QVERIFY(!dm.scanning());
    QTest::qWait(7000);
    QCOMPARE(stopped.count(), 1);
    QVERIFY(!out.contains("Handling retrying lamps"));
    QCOMPARE(DiscoveryLab::entries({ { "kind", "udp" }, { "dir", "in" }, { "cmd", 0 }, { "broadcast", false } }, since)
                 .size(),
             0);
}

void TestDiscoveryLab::replyWithoutUsableIdIsRefused()
{
    FakeTree tree;
    DeviceManager dm(&tree);
    firstScan(dm, tree);
    // lampsim's lamps always carry a serial: this reply, from a stranger in
    // the workstation's network, has an empty one.
    const QString stranger = net() + QStringLiteral(".0.1");
    const QByteArray reply = Abc321Protocol::make_udp_package(
        6, QString(),
        "<QuorvDevice><MACAddress>64:1A:22:0F:0F:0F</MACAddress><DHCP>false</DHCP><IPAddress>0.0.0.0</IPAddress>"
        "<NetMask>255.255.0.0</NetMask><Gateway></Gateway><DNS1></DNS1><DNS2></DNS2><SerialNr></SerialNr>"
        "<FwVersion>3.4.12</FwVersion></QuorvDevice>");
    StdoutCapture out;
    QUdpSocket sender;
    QVERIFY(sender.bind(QHostAddress(stranger), 0));
    QCOMPARE(sender.writeDatagram(reply, QHostAddress(stranger), Abc321Protocol::UDP_PORT), reply.size());
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("[DeviceManager] Could not generate device id:"), 5000);
    QVERIFY(out.contains(QStringLiteral("'ip': '%1'").arg(stranger)));
    QCOMPARE(dm.devices().size(), kFleet);
    QVERIFY(!byIp(dm, stranger));
}

void TestDiscoveryLab::stopDuringScanRetriesAndFetches()
{
    const QStringList slow { addr(".1.11"), addr(".1.12"), addr(".1.21"), addr(".1.41") };
    const QString away = addr(".1.31");
    FakeTree tree;
    auto dm = std::make_unique<DeviceManager>(&tree);
    firstScan(*dm, tree);
    for (const DevicePtr &device : dm->devices())
        QTRY_VERIFY_WITH_TIMEOUT(device->ready_for_update(), 12000);
    for (const QString &lamp : slow)
        QVERIFY(DiscoveryLab::faults(lamp, { { "slow_ms", 1500 } }));
    QVERIFY(DiscoveryLab::faults(away, { { "silent", true } }));

    StdoutCapture out;
    // A lamp that never comes back keeps the retry passes going ...
    dm->reboot_devices({ byIp(*dm, away) }, false);
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("Handling retrying lamps"), 10000);
    // ... while a scan of every lamp runs and the slow lamps' fetches are under way.
    dm->scan(0.0, true);
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("fetcher <InfoFetcher " + addr(".1.11") + "> started"), 5000);
    QVERIFY(dm->scanning());

    QElapsedTimer clock;
    clock.start();
    dm.reset();
    // Bounded by the slow lamps' fetches (three documents of 1.5 s each).
    QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(out.contains("[DeviceManager] Stopping threadpool"));
    QVERIFY(out.contains("[M7ControllerManager] Thread stopped"));
    const int passes = int(out.text().count("Handling retrying lamps"));
    QTest::qWait(3500);
    QCOMPARE(int(out.text().count("Handling retrying lamps")), passes);

    for (const QString &lamp : slow)
        QVERIFY(DiscoveryLab::faults(lamp, { { "slow_ms", 0 } }));
    QVERIFY(DiscoveryLab::faults(away, { { "silent", false } }));
}

int main(int argc, char **argv)
{
    // A long silence after a restart, so that several retry passes ask for the lamp.
    g_inLab = LampLab::enter(argc, argv, QStringLiteral("--reboot-seconds 15"));
    QCoreApplication app(argc, argv);
    TestDiscoveryLab test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_discovery_lab.moc"
