// Discovery replies to records, and the reader/controller threads. The parts
// that open the discovery port run in a private network namespace.

#include "core/discovery/abc321_protocol.h"
#include "core/discovery/m7_controller_manager.h"
#include "core/discovery/m7_device_controller.h"
#include "core/discovery/udp_reader.h"
#include "netns.h"
#include "stdout_capture.h"
#include "thread_signal_spy.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSignalSpy>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Set once in main() before the tests run. Tests that open the discovery port check it first and
// skip when it is false, while the parsing tests run either way.
bool isolated = false;

// A reply datagram whose `QuorvDevice` document has these child elements.
QByteArray reply(const QString &elements, int command = 6)
{
    // Command 6 marks a reply in these tests; passing 0 builds the same document as a request,
    // which the controller must pass over.
    return Abc321Protocol::make_udp_package(
        command, QString(), QStringLiteral("<QuorvDevice>") + elements + QStringLiteral("</QuorvDevice>"));
}

// The baseline lamp that the rows vary one element at a time. Its MAC starts with 64:1A:22, which
// selects the wired path, and it has no DeviceType, so the expected model is M7.
const QString WIRED_ELEMENTS =
    QStringLiteral("<MACAddress>64:1A:22:00:00:01</MACAddress><DHCP>false</DHCP><IPAddress>10.0.0.5</IPAddress>"
                   "<NetMask>255.255.0.0</NetMask><Gateway>10.0.0.1</Gateway><DNS1>8.8.8.8</DNS1><DNS2>1.1.1.1</DNS2>"
                   "<SerialNr>SN-1</SerialNr><FwVersion>1.2.3</FwVersion>");

// Takes the text by value, so the shared baseline stays as it is. If the element is not in the
// text nothing matches and the text comes back unchanged, so a misspelt name would quietly test
// the baseline.
QString withElement(QString elements, const QString &name, const QString &value)
{
    const QRegularExpression re(QStringLiteral("<%1>[^<]*</%1>").arg(name));
    // Both arguments are filled in one pass, so a %1 inside the value is left alone. A backslash
    // followed by a digit would still be read as a capture reference by replace().
    return elements.replace(re, QStringLiteral("<%1>%2</%1>").arg(name, value));
}

// Takes the tags out too, whereas withElement() with an empty value leaves an empty pair behind.
// The rows use both forms, as a missing element and an empty one reach the parser differently.
QString withoutElement(QString elements, const QString &name)
{
    return elements.remove(QRegularExpression(QStringLiteral("<%1>[^<]*</%1>").arg(name)));
}

// An invalid QVariant. Setting a field to it is not the same expectation as remove(), which takes
// the field itself out of the record.
const QVariant ABSENT;
// The order counts: DNS1 first, then DNS2.
const QVariant DNS = QStringList { QStringLiteral("8.8.8.8"), QStringLiteral("1.1.1.1") };

// For a wired lamp one address fills ip, ip_eth_disco and ip_enet, and one MAC fills both MAC
// fields. A row that changes the MAC must therefore set two fields.
Record wiredRecord(const QString &ip)
{
    return Record { { "model", "M7" },
                    { "mac_eth_disco", "64:1A:22:00:00:01" },
                    { "use_dhcp", false },
                    { "ip", ip },
                    { "netmask", "255.255.0.0" },
                    { "gateway", "10.0.0.1" },
                    { "hardware_id", "SN-1" },
                    { "fw_ver", "1.2.3" },
                    { "dns", DNS },
                    { "ip_eth_disco", ip },
                    { "ip_enet", ip },
                    { "mac_enet", "64:1A:22:00:00:01" } };
}

} // namespace

// Lets an optional record be a test table column, which addColumn() and QFETCH can only handle for
// a registered type. It has to stand at global scope and before the first use.
Q_DECLARE_METATYPE(std::optional<Record>)

class TestDiscoveryController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the private slots in the order declared here. A slot ending in _data is not a
    // test itself but fills the table for the slot whose name it extends.
    void replyToRecord_data();
    void replyToRecord();
    void deviceTypeLine_data();
    void deviceTypeLine();
    void gotDataLine();
    void invalidDeviceLine();
    void addressIsNoLamps_data();
    void addressIsNoLamps();

    // From here on the tests need the namespace and skip without it.
    void readerHandsOverEveryDatagram();
    void readerBoundsWhatWaits();
    void stopDuringFlood();
    void managerRelaysRepliesAndIgnoresOwnRequests();
    void managerHandsOverInSlices_data();
    void managerHandsOverInSlices();
    void readerCountsWhatWaitsElsewhere();
    void stopEndsReaderWithinTimeout();
};

void TestDiscoveryController::replyToRecord_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("source");
    // An empty optional means that the datagram must produce no record at all.
    QTest::addColumn<std::optional<Record>>("expected");

    QTest::newRow("wired") << reply(WIRED_ELEMENTS) << "10.0.0.5" << std::optional(wiredRecord("10.0.0.5"));

    // The prefix is compared on the upper-cased text, the MAC kept as sent.
    Record lowerWired = wiredRecord("10.0.0.5");
    // 64:1a:22 still selects the wired path, but the record must show the lower-case letters as
    // they came.
    lowerWired.set("mac_eth_disco", "64:1a:22:01:02:03");
    lowerWired.set("mac_enet", "64:1a:22:01:02:03");
    QTest::newRow("wired, lower-case MAC") << reply(withElement(WIRED_ELEMENTS, "MACAddress", "64:1a:22:01:02:03"))
                                           << "10.0.0.5" << std::optional(lowerWired);

    Record zeroWired = wiredRecord("10.0.0.9");
    // Written out in full with ip_wifi between dns and ip_eth_disco. Records are compared through
    // toString(), so whatever that text shows of the fields has to agree, not just single values.
    zeroWired = Record { { "model", "M7" },
                         { "mac_eth_disco", "64:1A:22:00:00:01" },
                         { "use_dhcp", false },
                         { "ip", "10.0.0.9" },
                         { "netmask", "255.255.0.0" },
                         { "gateway", "10.0.0.1" },
                         { "hardware_id", "SN-1" },
                         { "fw_ver", "1.2.3" },
                         { "dns", DNS },
                         { "ip_wifi", "10.0.0.9" },
                         { "ip_eth_disco", "10.0.0.9" },
                         { "ip_enet", "10.0.0.9" },
                         { "mac_enet", "64:1A:22:00:00:01" } };
    QTest::newRow("wired, no address yet: the sender's")
        << reply(withElement(WIRED_ELEMENTS, "IPAddress", "0.0.0.0")) << "10.0.0.9" << std::optional(zeroWired);

    // A dash-separated MAC differs in its first eight characters: wireless.
    const Record wireless { { "model", "M7" },
                            { "use_dhcp", false },
                            { "ip", "10.0.0.5" },
                            { "netmask", "255.255.0.0" },
                            { "gateway", "10.0.0.1" },
                            { "hardware_id", "SN-1" },
                            { "fw_ver", "1.2.3" },
                            { "dns", DNS },
                            { "mac_wifi_disco", "64-1A-22-01-02-03" },
                            { "mac_wifi", "64-1A-22-01-02-03" },
                            { "ip_wifi", "10.0.0.9" },
                            { "ip_wifi_disco", "10.0.0.9" } };
    QTest::newRow("wireless from another address")
        << reply(withElement(WIRED_ELEMENTS, "MACAddress", "64-1A-22-01-02-03")) << "10.0.0.9"
        << std::optional(wireless);

    Record unknownSource = wireless;
    unknownSource.set("ip_wifi", "10.0.0.5");
    unknownSource.set("ip_wifi_disco", "10.0.0.5");
    QTest::newRow("wireless, sender not known: its own address")
        << reply(withElement(WIRED_ELEMENTS, "MACAddress", "64-1A-22-01-02-03")) << "" << std::optional(unknownSource);

    Record noSerial = wiredRecord("10.0.0.5");
    noSerial.set("hardware_id", ABSENT);
    QTest::newRow("no serial: kept, absent")
        << reply(withoutElement(WIRED_ELEMENTS, "SerialNr")) << "10.0.0.5" << std::optional(noSerial);

    // Present but empty: an absent value, so no id can be formed from it.
    QTest::newRow("empty serial: absent")
        << reply(withElement(WIRED_ELEMENTS, "SerialNr", "")) << "10.0.0.5" << std::optional(noSerial);

    Record emptyDns = wiredRecord("10.0.0.5");
    // An empty DNS2 costs only the dns field, even though DNS1 is good. A missing DNS1 element,
    // further down, costs the whole reply.
    emptyDns.remove("dns");
    QTest::newRow("empty DNS2: no dns") << reply(withElement(WIRED_ELEMENTS, "DNS2", "")) << "10.0.0.5"
                                        << std::optional(emptyDns);

    Record dhcpOn = wiredRecord("10.0.0.5");
    dhcpOn.set("use_dhcp", true);
    QTest::newRow("DHCP On") << reply(withElement(WIRED_ELEMENTS, "DHCP", "On")) << "10.0.0.5" << std::optional(dhcpOn);
    // "yes" does not count as switched on, so the expected record is the baseline with use_dhcp
    // false.
    QTest::newRow("DHCP yes") << reply(withElement(WIRED_ELEMENTS, "DHCP", "yes")) << "10.0.0.5"
                              << std::optional(wiredRecord("10.0.0.5"));

    Record ov = wiredRecord("10.0.0.5");
    ov.set("model", "OV");
    QTest::newRow("OV") << reply(WIRED_ELEMENTS + "<DeviceType>OV</DeviceType>") << "10.0.0.5" << std::optional(ov);

    // A wired interface answers from its own address; another one in the reply is not believed.
    QTest::newRow("wired, address not the sender's: the sender's")
        << reply(withElement(WIRED_ELEMENTS, "IPAddress", "10.0.0.7")) << "10.0.0.5"
        << std::optional(wiredRecord("10.0.0.5"));

    const std::optional<Record> none;
    QTest::newRow("no DNS1") << reply(withoutElement(WIRED_ELEMENTS, "DNS1")) << "10.0.0.5" << none;
    QTest::newRow("no MACAddress") << reply(withoutElement(WIRED_ELEMENTS, "MACAddress")) << "10.0.0.5" << none;
    QTest::newRow("request, not reply") << reply(WIRED_ELEMENTS, 0) << "10.0.0.5" << none;
    // The package is well formed and has the reply command, so the root element is what must get
    // it refused.
    QTest::newRow("other root") << Abc321Protocol::make_udp_package(6, QString(),
                                                                    "<Other><IPAddress>1</IPAddress></Other>")
                                << "10.0.0.5" << none;
    QByteArray tooLong = reply(WIRED_ELEMENTS);
    // Appended after the package was built, so the datagram is one byte longer than the length it
    // was built with.
    tooLong.append('x');
    QTest::newRow("length mismatch") << tooLong << "10.0.0.5" << none;
    QTest::newRow("not ours") << QByteArray("hello, world, this is long") << "10.0.0.5" << none;
}

void TestDiscoveryController::replyToRecord()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, source);
    QFETCH(std::optional<Record>, expected);

    M7DeviceController controller;
    QSignalSpy records(&controller, &DeviceController::got_device_info);
    // pm() is called directly, without a reader or thread, and must emit before it returns because
    // the spy is read straight afterwards. An unknown sender is passed as an empty address with
    // port 0.
    controller.pm(datagram, source, source.isEmpty() ? 0 : 50632);
    // Leaves here because there is no expected record to dereference below.
    if (!expected) {
        QCOMPARE(records.count(), 0);
        return;
    }
    // Checked before at(0), which would fail on an empty spy.
    QCOMPARE(records.count(), 1);
    const Record got = records.at(0).at(0).value<Record>();
    QCOMPARE(got.toString(), expected->toString());
}

// The log line is expected when a DeviceType element is present and the result is M7, whether
// named or as the fallback for X9. Without the element M7 is used silently, and WK is taken as it
// stands.
void TestDiscoveryController::deviceTypeLine_data()
{
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("logged");
    QTest::newRow("M7 named") << "<DeviceType>M7</DeviceType>"
                              << "M7" << true;
    QTest::newRow("unknown") << "<DeviceType>X9</DeviceType>"
                             << "M7" << true;
    QTest::newRow("none") << ""
                          << "M7" << false;
    QTest::newRow("WK") << "<DeviceType>WK</DeviceType>"
                        << "WK" << false;
}

void TestDiscoveryController::deviceTypeLine()
{
    QFETCH(QString, element);
    QFETCH(QString, model);
    QFETCH(bool, logged);

    M7DeviceController controller;
    QSignalSpy records(&controller, &DeviceController::got_device_info);
    StdoutCapture out;
    controller.pm(reply(WIRED_ELEMENTS + element), "10.0.0.5", 50632);
    QCOMPARE(records.count(), 1);
    QCOMPARE(records.at(0).at(0).value<Record>().value("model").toString(), model);
    // Compares with the flag in both directions, so an unexpected log line fails the row just as a
    // missing one does.
    QCOMPARE(out.contains("[m7 ctrl] DeviceType tag not found in response, defaulting to model: M7"), logged);
}

void TestDiscoveryController::gotDataLine()
{
    M7DeviceController controller;
    StdoutCapture out;
    // Four bytes that are no package still have to be logged with sender and port. The manager
    // test relies on this line to see that its own requests arrived although they give no record.
    controller.pm(QByteArray("junk"), "10.1.2.3", 4567);
    QVERIFY(out.lines().contains("Got data from 10.1.2.3:4567"));
}

void TestDiscoveryController::addressIsNoLamps_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("source");
    // The address text goes into URLs: only a lamp's dotted address may.
    QTest::newRow("port and path") << "10.213.0.21:81/x?"
                                   << "10.213.0.21";
    QTest::newRow("loopback with a port") << "127.0.0.1:8443"
                                          << "10.0.0.5";
    QTest::newRow("broadcast") << "255.255.255.255"
                               << "10.0.0.5";
    QTest::newRow("multicast") << "239.1.2.3"
                               << "10.0.0.5";
    QTest::newRow("host name") << "lamp.local"
                               << "10.0.0.5";
    // The zero address asks for the sender's as a substitute, and there is none.
    QTest::newRow("no address, sender not known") << "0.0.0.0"
                                                  << "";
    // The substitute goes through the same check as a stated address, so a loopback sender is
    // refused too.
    QTest::newRow("no address, loopback sender") << "0.0.0.0"
                                                 << "127.0.0.1";
    QTest::newRow("wireless from loopback") << "10.0.0.5"
                                            << "127.0.0.1";
}

void TestDiscoveryController::addressIsNoLamps()
{
    QFETCH(QString, address);
    QFETCH(QString, source);
    // The first MAC has the wired prefix and the second has not, so each row is tried on both
    // paths. A fresh controller, spy and capture per pass keep the results apart.
    for (const QString &mac : { QStringLiteral("64:1A:22:00:00:01"), QStringLiteral("00:11:22:00:00:01") }) {
        M7DeviceController controller;
        QSignalSpy records(&controller, &DeviceController::got_device_info);
        StdoutCapture out;
        controller.pm(reply(withElement(withElement(WIRED_ELEMENTS, "IPAddress", address), "MACAddress", mac)), source,
                      source.isEmpty() ? 0 : 50632);
        QCOMPARE(records.count(), 0);
        QVERIFY2(out.lines().contains("[m7 ctrl] Invalid M7 device"), qPrintable(mac));
    }
}

void TestDiscoveryController::invalidDeviceLine()
{
    M7DeviceController controller;
    StdoutCapture out;
    controller.invalid_device("no MAC");
    QVERIFY(out.lines().contains("[m7 ctrl] Invalid M7 device"));
    QVERIFY(out.contains("no MAC"));
}

void TestDiscoveryController::readerHandsOverEveryDatagram()
{
    if (!isolated)
        QSKIP("needs a private network namespace");
    // A burst far above the system's default buffer: the reader must keep up.
    constexpr int burst = 3000;
    UdpReader reader;
    QThread thread;
    reader.moveToThread(&thread);
    // started is emitted in the new thread, so a direct connection makes run() execute there and
    // not in the test's thread.
    connect(&thread, &QThread::started, &reader, &UdpReader::run, Qt::DirectConnection);
    ThreadSignalSpy datagrams(&reader, &UdpReader::result_return);
    StdoutCapture out;
    thread.start();
    // UDP does not repeat a lost datagram, so nothing may be sent until the reader reports its
    // buffer. The capture begins before the thread starts so that this line cannot be missed.
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("granted"), 5000);

    QUdpSocket sender;
    const QByteArray payload = reply(WIRED_ELEMENTS);
    for (int i = 0; i < burst; ++i)
        QCOMPARE(sender.writeDatagram(payload, QHostAddress::LocalHost, UdpReader::UDP_READ), payload.size());
    // The exact count is required: a single datagram lost in the kernel or dropped by the reader
    // leaves it below 3000 and the wait runs out.
    QTRY_COMPARE_WITH_TIMEOUT(datagrams.count(), burst, 10000);
    QCOMPARE(datagrams.at(0).at(0).toByteArray(), payload);
    QCOMPARE(datagrams.at(0).at(1).toString(), QStringLiteral("127.0.0.1"));
    // The socket was never bound explicitly; the system gave it a port at the first write, so the
    // port can only be read after sending.
    QCOMPARE(datagrams.at(0).at(2).value<quint16>(), sender.localPort());

    // stop() ends the reader's work and quit() the thread's event loop. The thread must have
    // finished before the locals go, as destroying a running QThread aborts the program.
    reader.stop();
    thread.quit();
    QVERIFY(thread.wait(5000));
}

void TestDiscoveryController::readerBoundsWhatWaits()
{
    if (!isolated)
        QSKIP("needs a private network namespace");
    // The GUI thread (here: this one) handles nothing while 600 large
    // datagrams arrive; only what fits the bound is queued for it.
    constexpr int burst = 600;
    constexpr int size = 60000;
    UdpReader reader;
    QThread thread;
    reader.moveToThread(&thread);
    connect(&thread, &QThread::started, &reader, &UdpReader::run, Qt::DirectConnection);
    int delivered = 0;
    // Queued to this thread, so the lambda runs only when this thread processes events. The plain
    // int needs no lock for the same reason.
    connect(
        &reader, &UdpReader::result_return, this, [&](const QByteArray &, const QString &, quint16) { ++delivered; },
        Qt::QueuedConnection);
    StdoutCapture out;
    thread.start();
    // Plain sleeping instead of QTRY_ or qWait(), which would process events, empty the queue and
    // keep the bound from being reached.
    for (int i = 0; i < 100 && !out.contains("granted"); ++i)
        QThread::msleep(50);

    QUdpSocket sender;
    const QByteArray payload(size, 'x');
    for (int i = 0; i < burst; ++i) {
        QVERIFY(sender.writeDatagram(payload, QHostAddress::LocalHost, UdpReader::UDP_READ) == size);
        // A pause after datagrams 50, 100 and so on, so at most 3,000,000 payload bytes are sent
        // between pauses.
        if (i % 50 == 49)
            QThread::msleep(20); // lets the reader keep the kernel buffer from overflowing
    }
    for (int i = 0; i < 100 && !out.contains("Dropped"); ++i)
        QThread::msleep(50);
    reader.stop();
    thread.quit();
    QVERIFY(thread.wait(5000));
    // The reader has ended, so this one pass delivers what was queued and the count is final.
    QCoreApplication::processEvents();

    // Rounded down, since a datagram that fits only in part must not be queued.
    const int bound = int(UdpReader::MAX_QUEUED_BYTES / size);
    QVERIFY2(delivered > 0 && delivered <= bound, qPrintable(QString::number(delivered)));
    const QRegularExpression dropLine(QStringLiteral("\\[UdpReader\\] Dropped (\\d+) datagrams: \\d+ still waiting"));
    int dropped = 0;
    // The reader may report its drops in several lines, each with its own number, so the numbers
    // are added up.
    for (const QString &line : out.lines()) {
        const QRegularExpressionMatch match = dropLine.match(line);
        if (match.hasMatch())
            dropped += match.captured(1).toInt();
    }
    // Leaves room for 50 datagrams that no drop line accounts for. With a bound of 100, for
    // example, at least 600 - 100 - 50 = 450 would have to be reported.
    QVERIFY2(dropped >= burst - bound - 50, qPrintable(QString::number(dropped)));
}

// With three senders there is nearly always another datagram ready, so the reader must notice
// stop() between datagrams and not only when its socket falls quiet.
void TestDiscoveryController::stopDuringFlood()
{
    if (!isolated)
        QSKIP("needs a private network namespace");
    UdpReader reader;
    QThread thread;
    reader.moveToThread(&thread);
    connect(&thread, &QThread::started, &reader, &UdpReader::run, Qt::DirectConnection);
    StdoutCapture out;
    thread.start();
    for (int i = 0; i < 100 && !out.contains("granted"); ++i)
        QThread::msleep(50);

    std::atomic<bool> flooding = true;
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&flooding] {
            // Created inside the thread, because a Qt socket belongs to the thread that makes it.
            QUdpSocket sender;
            const QByteArray payload(1000, 'x');
            // Ends on its own after 8 s, whatever the reader does.
            QElapsedTimer clock;
            clock.start();
            while (flooding.load() && clock.elapsed() < 8000)
                sender.writeDatagram(payload, QHostAddress::LocalHost, UdpReader::UDP_READ);
        });
    }
    QThread::msleep(500);
    QElapsedTimer clock;
    clock.start();
    reader.stop();
    thread.quit();
    // Longer than the senders' 8 s. A reader that ends only once the flood does would still finish
    // here, after about 7.5 s, and then fail on the elapsed time instead of hanging.
    const bool ended = thread.wait(9000);
    const qint64 elapsed = clock.elapsed();
    // The senders are stopped and joined before any check. A failing QVERIFY returns at once, and
    // destroying a std::thread that is still joinable terminates the program.
    flooding = false;
    for (std::thread &sender : senders)
        sender.join();
    QVERIFY(ended);
    QVERIFY2(elapsed < 2600, qPrintable(QString::number(elapsed)));
}

void TestDiscoveryController::managerRelaysRepliesAndIgnoresOwnRequests()
{
    if (!isolated)
        QSKIP("needs a private network namespace");
    // Comes before the manager, whose constructor already starts the thread and so prints the
    // lines waited for below.
    StdoutCapture out;
    M7ControllerManager manager;
    QSignalSpy records(&manager, &M7ControllerManager::device_info);
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("[M7ControllerManager] Thread started"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("granted"), 5000);

    // Our own broadcast comes back to the listening port and is passed over.
    manager.send_discovery();
    // One call to send_discovery() is expected to log three sends, and each must come back from
    // the namespace's own address before the record count means anything.
    QTRY_COMPARE_WITH_TIMEOUT(out.text().count(QStringLiteral("Sending discovery")), 3, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(out.text().count(QStringLiteral("Got data from 10.77.0.1:")) >= 3, 5000);
    QCOMPARE(records.count(), 0);

    // A lamp on the namespace's own network (loopback is no lamp's address).
    QUdpSocket lamp;
    // Binding fixes the source address of the reply; port 0 lets the system choose the port.
    QVERIFY(lamp.bind(QHostAddress(QStringLiteral("10.77.0.1")), 0));
    lamp.writeDatagram(reply(withElement(WIRED_ELEMENTS, "IPAddress", "0.0.0.0")),
                       QHostAddress(QStringLiteral("10.77.0.1")), UdpReader::UDP_READ);
    QTRY_COMPARE_WITH_TIMEOUT(records.count(), 1, 5000);
    QCOMPARE(records.at(0).at(0).value<Record>().value("ip").toString(), QStringLiteral("10.77.0.1"));

    manager.stop();
    // Checked without waiting: the line must be out by the time stop() returns.
    QVERIFY(out.contains("[M7ControllerManager] Thread stopped"));
}

void TestDiscoveryController::managerHandsOverInSlices_data()
{
    QTest::addColumn<int>("sliceMs");
    QTest::addColumn<int>("burst");
    // A slice of 0 ms handles one datagram per turn of the event loop.
    QTest::newRow("one per turn") << 0 << 6;
    QTest::newRow("a thousand lamps' burst") << int(DeviceControllerManager::SLICE_MS) << 3000;
}

void TestDiscoveryController::managerHandsOverInSlices()
{
    if (!isolated)
        QSKIP("needs a private network namespace");
    QFETCH(int, sliceMs);
    QFETCH(int, burst);
    M7ControllerManager manager(nullptr, 50733);
    manager.setSliceMs(sliceMs);
    QSignalSpy records(&manager, &M7ControllerManager::device_info);
    StdoutCapture out;
    const auto serial = [](int i) { return QStringLiteral("SN-%1").arg(i); };
    // Datagrams go straight into pass_result(), so the network cannot lose or reorder them. Serial
    // and port both carry the index, which lets the order be checked in the records and in the
    // log.
    const auto feed = [&](int i) {
        manager.pass_result(reply(withElement(WIRED_ELEMENTS, "SerialNr", serial(i))), QStringLiteral("10.0.0.9"),
                            quint16(i + 1));
    };

    // The last datagram is held back, to be fed while others may still be waiting.
    for (int i = 0; i < burst - 1; ++i)
        feed(i);
    const qsizetype waiting = manager.waitingDatagrams();
    // Nothing may be lost: what has been fed is either a record already or still waiting.
    QCOMPARE(records.count() + waiting, burst - 1);
    // With a 0 ms slice the first datagram is handled within the call and the rest wait: of five
    // fed, one is done and 6 - 2 = 4 remain.
    if (sliceMs == 0)
        QCOMPARE(waiting, burst - 2);
    // What else the event loop holds runs between the slices.
    qsizetype recordsAtMarker = -1;
    // Queued behind what the event loop already holds, so it notes how many records exist when its
    // turn comes.
    QMetaObject::invokeMethod(
        this, [&] { recordsAtMarker = records.count(); }, Qt::QueuedConnection);
    QCoreApplication::processEvents();
    // One that comes while others wait goes behind them.
    feed(burst - 1);
    // The turn limit makes a manager that stops handing over fail the count below instead of
    // looping forever.
    for (int turn = 0; turn < 100000 && records.count() < burst; ++turn)
        QCoreApplication::processEvents();

    QCOMPARE(records.count(), burst);
    QCOMPARE(manager.waitingDatagrams(), 0);
    for (int i = 0; i < burst; ++i)
        QCOMPARE(records.at(i).at(0).value<Record>().value("hardware_id").toString(), serial(i));
    QStringList gotData;
    for (const QString &line : out.lines()) {
        if (line.startsWith(QStringLiteral("Got data from ")))
            gotData << line;
    }
    QCOMPARE(gotData.size(), burst);
    for (int i = 0; i < burst; ++i)
        QCOMPARE(gotData.at(i), QStringLiteral("Got data from 10.0.0.9:%1").arg(i + 1));
    // Checked only if something waited, as a fast machine may get through the whole burst within
    // its slices. A marker still at -1 would mean that the queued call never ran.
    if (waiting > 0)
        QVERIFY2(recordsAtMarker >= 0 && recordsAtMarker < burst, qPrintable(QString::number(recordsAtMarker)));
}

void TestDiscoveryController::readerCountsWhatWaitsElsewhere()
{
    if (!isolated)
        QSKIP("needs a private network namespace");
    // A receiver that keeps datagrams waiting fills the bound as the event
    // queue would.
    UdpReader reader;
    QThread thread;
    reader.moveToThread(&thread);
    connect(&thread, &QThread::started, &reader, &UdpReader::run, Qt::DirectConnection);
    int delivered = 0;
    connect(
        &reader, &UdpReader::result_return, this, [&](const QByteArray &, const QString &, quint16) { ++delivered; },
        Qt::QueuedConnection);
    StdoutCapture out;
    thread.start();
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("granted"), 5000);

    // Declares the whole bound as taken, so there is no room even for one small reply. The call
    // itself counts as one waiting datagram, hence "1 still waiting" in the drop line.
    reader.keepWaiting(UdpReader::MAX_QUEUED_BYTES);
    QUdpSocket sender;
    const QByteArray payload = reply(WIRED_ELEMENTS);
    QCOMPARE(sender.writeDatagram(payload, QHostAddress::LocalHost, UdpReader::UDP_READ), payload.size());
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("[UdpReader] Dropped 1 datagrams: 1 still waiting"), 5000);
    // Gives a wrongly queued datagram the chance to arrive, without which the zero below would
    // prove nothing.
    QCoreApplication::processEvents();
    QCOMPARE(delivered, 0);

    // Hands back the same number of bytes that keepWaiting() took. The next datagram getting
    // through shows that the drop was not permanent.
    reader.doneWaiting(UdpReader::MAX_QUEUED_BYTES);
    QCOMPARE(sender.writeDatagram(payload, QHostAddress::LocalHost, UdpReader::UDP_READ), payload.size());
    QTRY_COMPARE_WITH_TIMEOUT(delivered, 1, 5000);

    reader.stop();
    thread.quit();
    QVERIFY(thread.wait(5000));
}

// The counterpart to the flood test: no datagrams come, so the reader has to leave an idle wait.
// The same limit of 2.6 s applies, here to the manager's stop() as a whole.
void TestDiscoveryController::stopEndsReaderWithinTimeout()
{
    if (!isolated)
        QSKIP("needs a private network namespace");
    M7ControllerManager manager;
    // Let the reader settle into its wait.
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    manager.stop();
    QVERIFY2(clock.elapsed() < 2600, qPrintable(QString::number(clock.elapsed())));
}

int main(int argc, char **argv)
{
    // One veth end with an address, so that broadcasts have a way out and
    // come back to the listening port.
    isolated = TestNetns::enter(argc, argv,
                                QStringLiteral("ip link add v0 type veth peer name v1; "
                                               "ip addr add 10.77.0.1/24 dev v0; ip link set v0 up; "
                                               "ip link set v1 up; ip route add default dev v0"));
    // Queued connections, timers and the QTRY_ waits need an application object with an event
    // loop.
    QCoreApplication app(argc, argv);
    TestDiscoveryController test;
    // The exit code is the number of failed tests, so 0 means that none failed, even if some were
    // skipped.
    return QTest::qExec(&test, argc, argv);
}

#include "test_discovery_controller.moc"
