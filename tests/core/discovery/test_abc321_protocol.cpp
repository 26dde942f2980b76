#include "core/discovery/abc321_protocol.h"
#include "core/exceptions.h"
#include "netns.h"
#include "stdout_capture.h"

#include <QProcess>
#include <QtTest>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool isolated = false;

// v0 and v1 are the two ends of one veth pair, both in this namespace, with
// addresses on the same subnet, so two interfaces report 192.168.1.255. v1
// also carries a 127.* address with a broadcast address, which must be skipped.
const char *const NETNS_SETUP = "ip link add v0 type veth peer name v1;"
                                "ip addr add 192.168.1.10/24 brd + dev v0;"
                                "ip addr add 192.168.1.11/24 brd + dev v1;"
                                "ip addr add 127.5.0.1/16 brd + dev v1;"
                                "ip link set v0 up; ip link set v1 up;"
                                "ip route add default dev v0;"
                                "ip route add unreachable 10.66.0.0/16";

const QByteArray DISCOVERY = QByteArray::fromHex("414243333231FFFFFFFFFFFF00000000");

bool runIp(const QStringList &args)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), args);
    return ip.waitForFinished(5000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

struct Datagram {
    QByteArray data;
    QString destination;
    int ttl = -1;
};

// A listening socket on the discovery port that reports, for each datagram,
// the destination address and time-to-live from its IP header.
class Receiver {
public:
    explicit Receiver(const char *group = nullptr)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        ::setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
        ::setsockopt(m_fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(Abc321Protocol::UDP_PORT);
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        if (group) {
            ip_mreq membership {};
            ::inet_pton(AF_INET, group, &membership.imr_multiaddr);
            ::inet_pton(AF_INET, "192.168.1.10", &membership.imr_interface);
            m_ok = m_ok && ::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0;
        }
    }
    ~Receiver() { ::close(m_fd); }

    bool ok() const { return m_ok; }

    // Everything that arrives until `quietMs` pass without a datagram (at most 200 datagrams).
    QList<Datagram> collect(int quietMs = 300)
    {
        QList<Datagram> received;
        for (int i = 0; i < 200; ++i) {
            pollfd ready { m_fd, POLLIN, 0 };
            if (::poll(&ready, 1, quietMs) <= 0)
                break;
            char buffer[70000];
            char control[256];
            iovec io { buffer, sizeof(buffer) };
            msghdr message {};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            const ssize_t size = ::recvmsg(m_fd, &message, 0);
            if (size < 0)
                break;
            Datagram datagram;
            datagram.data = QByteArray(buffer, size);
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info {};
                    std::memcpy(&info, CMSG_DATA(c), sizeof(info));
                    char text[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof(text));
                    datagram.destination = QString::fromLatin1(text);
                } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                    std::memcpy(&datagram.ttl, CMSG_DATA(c), sizeof(int));
                }
            }
            received << datagram;
        }
        return received;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// Destinations in the order they were first seen (a broadcast also comes back
// through the peer end of the veth pair).
QStringList distinctDestinations(const QList<Datagram> &datagrams)
{
    QStringList destinations;
    for (const Datagram &d : datagrams) {
        if (!destinations.contains(d.destination))
            destinations << d.destination;
    }
    return destinations;
}

struct SocketOptions {
    int broadcast = -1;
    int reuse = -1;
    int multicastTtl = -1;
};

SocketOptions optionsOf(int fd)
{
    SocketOptions options;
    socklen_t size = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &options.broadcast, &size);
    size = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &options.reuse, &size);
    unsigned char ttl = 0;
    size = sizeof(ttl);
    ::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &size);
    options.multicastTtl = ttl;
    return options;
}

int countLines(const StdoutCapture &capture, const QString &line)
{
    return int(capture.lines().count(line));
}

} // namespace

class TestAbc321Protocol : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void discoveryRequest();
    void layout_data();
    void layout();
    void payloadLength_data();
    void payloadLength();
    void refused_data();
    void refused();
    void multicastAddress_data();
    void multicastAddress();
    void lampMac_data();
    void lampMac();
    void parseCommand_data();
    void parseCommand();
    void parsePayload_data();
    void parsePayload();
    void parseXmlPayload();
    void parseXmlPayloadFailures_data();
    void parseXmlPayloadFailures();

    void broadcastAddresses();
    void broadcastCache();
    void broadcastSend_data();
    void broadcastSend();
    void burst_data();
    void burst();
    void broadcastBurst();
    void broadcastWithoutDefaultRoute();
    void broadcastWithoutAnyRoute();
    void multicastSend();
    void sendErrors_data();
    void sendErrors();

private:
    void requireNamespace();
};

void TestAbc321Protocol::requireNamespace()
{
    if (!isolated)
        QSKIP("needs a private network namespace (root and unshare)");
}

void TestAbc321Protocol::init()
{
    Abc321Protocol::resetBroadcastCacheForTests();
}

void TestAbc321Protocol::cleanup()
{
    Abc321Protocol::setClockForTests({});
    Abc321Protocol::setSocketInspectorForTests({});
}

void TestAbc321Protocol::discoveryRequest()
{
    QCOMPARE(Abc321Protocol::make_udp_package(0), DISCOVERY);
    QCOMPARE(Abc321Protocol::make_udp_package(0, {}, {}), DISCOVERY);
}

void TestAbc321Protocol::layout_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<QString>("mac");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray magic = "ABC321";
    QTest::newRow("MAC with colons") << 4 << "00:1A:2b:3C:4d:5E" << QString()
                                     << magic + QByteArray::fromHex("001A2B3C4D5E 04 00 0000");
    QTest::newRow("MAC without colons") << 4 << "001a2b3c4d5e" << QString()
                                        << magic + QByteArray::fromHex("001A2B3C4D5E 04 00 0000");
    QTest::newRow("reply command") << 6 << QString() << QString()
                                   << magic + QByteArray::fromHex("FFFFFFFFFFFF 06 00 0000");
    QTest::newRow("command 10 is BCD 10 hex")
        << 10 << QString() << QString() << magic + QByteArray::fromHex("FFFFFFFFFFFF 10 00 0000");
    QTest::newRow("command 12 is BCD 12 hex")
        << 12 << QString() << QString() << magic + QByteArray::fromHex("FFFFFFFFFFFF 12 00 0000");
    QTest::newRow("command 99") << 99 << QString() << QString()
                                << magic + QByteArray::fromHex("FFFFFFFFFFFF 99 00 0000");
    QTest::newRow("UTF-8 payload counted in bytes")
        << 4 << "001a2b3c4d5e" << QString::fromUtf8("<N>V\xC3\xA4xthus</N>")
        << magic + QByteArray::fromHex("001A2B3C4D5E 04 00 0F00") + QByteArray("<N>V\xC3\xA4xthus</N>");
}

void TestAbc321Protocol::layout()
{
    QFETCH(int, cmd);
    QFETCH(QString, mac);
    QFETCH(QString, payload);
    QFETCH(QByteArray, expected);
    QCOMPARE(Abc321Protocol::make_udp_package(cmd, mac, payload).toHex(' '), expected.toHex(' '));
}

void TestAbc321Protocol::payloadLength_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<int>("byteCount");
    QTest::newRow("120 bytes") << QString(120, QLatin1Char('x')) << 120;
    QTest::newRow("high byte used") << QString(300, QLatin1Char('x')) << 300;
    QTest::newRow("two-byte characters") << QString(200, QChar(0xE4)) << 400;
    QTest::newRow("largest") << QString(65535, QLatin1Char('x')) << 65535;
}

void TestAbc321Protocol::payloadLength()
{
    QFETCH(QString, payload);
    QFETCH(int, byteCount);
    const QByteArray package = Abc321Protocol::make_udp_package(4, QStringLiteral("00:11:22:33:44:55"), payload);
    QCOMPARE(package.size(), 16 + byteCount);
    QCOMPARE(quint8(package.at(14)), quint8(byteCount & 0xFF));
    QCOMPARE(quint8(package.at(15)), quint8(byteCount >> 8));
    QCOMPARE(package.mid(16), payload.toUtf8());
}

void TestAbc321Protocol::refused_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<QString>("mac");
    QTest::addColumn<QString>("payload");
    QTest::newRow("negative command") << -1 << QString() << QString();
    QTest::newRow("command 100") << 100 << QString() << QString();
    QTest::newRow("short MAC") << 4 << "00:11:22:33:44" << QString();
    QTest::newRow("long MAC") << 4 << "00112233445566" << QString();
    QTest::newRow("non-hex MAC") << 4 << "00:11:22:33:44:zz" << QString();
    QTest::newRow("dashes are not colons") << 4 << "00-11-22-33-44-55" << QString();
    QTest::newRow("65536 bytes") << 4 << "00:11:22:33:44:55" << QString(65536, QLatin1Char('x'));
    // 32768 characters, but 65536 bytes in UTF-8.
    QTest::newRow("65536 UTF-8 bytes") << 4 << "00:11:22:33:44:55" << QString(32768, QChar(0xE4));
    // A datagram for one lamp never addresses a group of them, however the MAC is written.
    QTest::newRow("all-ones MAC without colons") << 4 << "ffffffffffff" << QString();
    QTest::newRow("all-ones MAC with colons") << 4 << "FF:FF:FF:FF:FF:FF" << QString();
    QTest::newRow("all-ones MAC, other command") << 12 << "ffffffffffff" << QString();
    QTest::newRow("all-zero MAC") << 4 << "00:00:00:00:00:00" << QString();
    QTest::newRow("multicast MAC") << 4 << "01:00:5e:00:00:01" << QString();
    QTest::newRow("network configuration without MAC") << 4 << QString() << QString("<QuorvDevice/>");
}

void TestAbc321Protocol::refused()
{
    QFETCH(int, cmd);
    QFETCH(QString, mac);
    QFETCH(QString, payload);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, Abc321Protocol::make_udp_package(cmd, mac, payload));
}

void TestAbc321Protocol::multicastAddress_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("multicast");
    QTest::newRow("lowest") << "224.0.0.0" << true;
    QTest::newRow("group") << "239.1.2.3" << true;
    QTest::newRow("highest") << "239.255.255.255" << true;
    QTest::newRow("below") << "223.255.255.255" << false;
    QTest::newRow("above") << "240.0.0.0" << false;
    QTest::newRow("unicast") << "192.168.1.10" << false;
    QTest::newRow("broadcast") << "255.255.255.255" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("not an address") << "<broadcast>" << false;
}

void TestAbc321Protocol::multicastAddress()
{
    QFETCH(QString, ip);
    QFETCH(bool, multicast);
    QCOMPARE(Abc321Protocol::is_multicast_ip(ip), multicast);
}

void TestAbc321Protocol::lampMac_data()
{
    QTest::addColumn<QString>("mac");
    QTest::addColumn<bool>("lamp");
    QTest::newRow("wired lamp") << "64:1A:22:00:13:60" << true;
    QTest::newRow("without colons") << "641a22001360" << true;
    QTest::newRow("all-ones") << "ffffffffffff" << false;
    QTest::newRow("all-ones with colons") << "FF:FF:FF:FF:FF:FF" << false;
    QTest::newRow("all-zero") << "000000000000" << false;
    QTest::newRow("multicast") << "01:00:5E:7F:00:01" << false;
    QTest::newRow("IPv6 multicast") << "33:33:00:00:00:01" << false;
    QTest::newRow("short") << "64:1A:22:00:13" << false;
    QTest::newRow("empty") << "" << false;
}

void TestAbc321Protocol::lampMac()
{
    QFETCH(QString, mac);
    QFETCH(bool, lamp);
    QCOMPARE(Abc321Protocol::is_lamp_mac(mac), lamp);
}

void TestAbc321Protocol::parseCommand_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("command"); // -1: absent
    QTest::newRow("own request") << DISCOVERY << 0;
    QTest::newRow("reply") << QByteArray("ABC321") + QByteArray::fromHex("0011223344550600 0000") << 6;
    QTest::newRow("raw byte, not decoded")
        << QByteArray("ABC321") + QByteArray::fromHex("FFFFFFFFFFFF1200 0000") << 0x12;
    QTest::newRow("15 bytes") << DISCOVERY.left(15) << -1;
    QTest::newRow("other magic") << QByteArray("ABC322") + DISCOVERY.mid(6) << -1;
    QTest::newRow("empty") << QByteArray() << -1;
}

void TestAbc321Protocol::parseCommand()
{
    QFETCH(QByteArray, message);
    QFETCH(int, command);
    const std::optional<int> parsed = Abc321Protocol::parse_command(message);
    QCOMPARE(parsed.has_value(), command >= 0);
    if (parsed)
        QCOMPARE(*parsed, command);
}

void TestAbc321Protocol::parsePayload_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("line");

    const QByteArray head = QByteArray("ABC321") + QByteArray::fromHex("00112233445506 00");
    QTest::newRow("no payload") << DISCOVERY << true << QByteArray() << QString();
    QTest::newRow("exact") << head + QByteArray::fromHex("0A00") + "0123456789" << true << QByteArray("0123456789")
                           << QString();
    QTest::newRow("high byte") << head + QByteArray::fromHex("2C01") + QByteArray(300, 'x') << true
                               << QByteArray(300, 'x') << QString();
    QTest::newRow("trailing byte") << head + QByteArray::fromHex("0A00") + "0123456789!" << false << QByteArray()
                                   << "Payload doesn't match message length, message length: 10, actual length: 11";
    QTest::newRow("short") << head + QByteArray::fromHex("0A00") + "012345678" << false << QByteArray()
                           << "Payload doesn't match message length, message length: 10, actual length: 9";
    QTest::newRow("no header") << QByteArray("ABC32") << false << QByteArray() << QString();
}

void TestAbc321Protocol::parsePayload()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, valid);
    QFETCH(QByteArray, payload);
    QFETCH(QString, line);
    StdoutCapture capture;
    const std::optional<QByteArray> parsed = Abc321Protocol::parse_payload(message);
    QCOMPARE(parsed.has_value(), valid);
    if (parsed)
        QCOMPARE(*parsed, payload);
    QCOMPARE(capture.lines(), line.isEmpty() ? QStringList() : QStringList { line });
}

void TestAbc321Protocol::parseXmlPayload()
{
    const QString document = QString::fromUtf8("<QuorvDevice>\r\n<Name> Bench 1 </Name>\r\n<Serial>ab12</Serial>"
                                               "<Group>1</Group><Group>2</Group><Empty/>\r\n</QuorvDevice>");
    const QByteArray message = Abc321Protocol::make_udp_package(6, QStringLiteral("001122334455"), document);
    StdoutCapture capture;
    const Record parsed = Abc321Protocol::parse_xml_payload(message);
    QCOMPARE(
        parsed.toString(),
        QStringLiteral("{'QuorvDevice': {'Name': 'Bench 1', 'Serial': 'ab12', 'Group': ['1', '2'], 'Empty': None}}"));
    QVERIFY(capture.lines().isEmpty());

    // Bytes that are not UTF-8 are dropped, the rest still parses.
    QByteArray bad = QByteArray("<QuorvDevice><Name>Bench\xE9 1</Name></QuorvDevice>");
    QByteArray badMessage = Abc321Protocol::make_udp_package(6).left(14);
    badMessage += char(bad.size() & 0xFF);
    badMessage += char(bad.size() >> 8);
    badMessage += bad;
    QCOMPARE(Abc321Protocol::parse_xml_payload(badMessage).toString(),
             QStringLiteral("{'QuorvDevice': {'Name': 'Bench 1'}}"));
}

void TestAbc321Protocol::parseXmlPayloadFailures_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QStringList>("lines");
    const QByteArray reply =
        Abc321Protocol::make_udp_package(6, {}, QStringLiteral("<QuorvDevice><a>1</a></QuorvDevice>"));
    QTest::newRow("length mismatch")
        << reply + "x"
        << QStringList { QStringLiteral("Payload doesn't match message length, message length: 35, actual length: 36"),
                         QStringLiteral("Payload XML Parse failed") };
    QTest::newRow("not XML") << Abc321Protocol::make_udp_package(6, {},
                                                                 QStringLiteral("<QuorvDevice><a>1</QuorvDevice>"))
                             << QStringList { QStringLiteral("Payload XML Parse failed") };
    QTest::newRow("no payload") << DISCOVERY << QStringList { QStringLiteral("Payload XML Parse failed") };
    QTest::newRow("not ours") << QByteArray("hello") << QStringList { QStringLiteral("Payload XML Parse failed") };
}

void TestAbc321Protocol::parseXmlPayloadFailures()
{
    QFETCH(QByteArray, message);
    QFETCH(QStringList, lines);
    StdoutCapture capture;
    QVERIFY(Abc321Protocol::parse_xml_payload(message).isEmpty());
    QCOMPARE(capture.lines(), lines);
}

// Sending: everything below runs only inside the private namespace.

void TestAbc321Protocol::broadcastAddresses()
{
    requireNamespace();
    StdoutCapture capture;
    const QStringList expected { QStringLiteral("255.255.255.255"), QStringLiteral("192.168.1.255") };
    QCOMPARE(Abc321Protocol::get_my_broadcast_addresses(), expected);
    QCOMPARE(capture.lines(), QStringList { QStringLiteral("BCast: ['255.255.255.255', '192.168.1.255']") });
}

void TestAbc321Protocol::broadcastCache()
{
    requireNamespace();
    qint64 now = 5'000'000;
    Abc321Protocol::setClockForTests([&now] { return now; });
    const QStringList first { QStringLiteral("255.255.255.255"), QStringLiteral("192.168.1.255") };
    QCOMPARE(Abc321Protocol::get_my_broadcast_addresses(), first);

    QVERIFY(runIp({ "addr", "add", "10.9.0.1/16", "brd", "+", "dev", "v1" }));
    const auto removeAddress = qScopeGuard([] { runIp({ "addr", "del", "10.9.0.1/16", "dev", "v1" }); });

    {
        StdoutCapture capture;
        now += 30'000;
        QCOMPARE(Abc321Protocol::get_my_broadcast_addresses(), first);
        now += 29'900;
        QCOMPARE(Abc321Protocol::get_my_broadcast_addresses(), first);
        QCOMPARE(countLines(capture, QStringLiteral("BCast: ['255.255.255.255', '192.168.1.255']")), 2);
    }

    now = 5'000'000 + 61'000;
    const QStringList refreshed = first + QStringList { QStringLiteral("10.9.255.255") };
    QCOMPARE(Abc321Protocol::get_my_broadcast_addresses(), refreshed);
    // The refresh restarts the 60 seconds.
    runIp({ "addr", "del", "10.9.0.1/16", "dev", "v1" });
    now += 59'000;
    QCOMPARE(Abc321Protocol::get_my_broadcast_addresses(), refreshed);
    now += 1'000;
    QCOMPARE(Abc321Protocol::get_my_broadcast_addresses(), first);
}

void TestAbc321Protocol::broadcastSend_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("no target") << QString();
    QTest::newRow("<broadcast>") << "<broadcast>";
}

void TestAbc321Protocol::broadcastSend()
{
    requireNamespace();
    QFETCH(QString, target);
    Receiver receiver;
    QVERIFY(receiver.ok());
    SocketOptions options;
    Abc321Protocol::setSocketInspectorForTests([&options](int fd) { options = optionsOf(fd); });

    const QByteArray package =
        Abc321Protocol::make_udp_package(4, QStringLiteral("001122334455"), QStringLiteral("<x/>"));
    Abc321Protocol::send_udp_package(package, target);
    const QList<Datagram> received = receiver.collect();
    QCOMPARE(distinctDestinations(received),
             QStringList({ QStringLiteral("255.255.255.255"), QStringLiteral("192.168.1.255") }));
    for (const Datagram &d : received)
        QCOMPARE(d.data, package);
    QCOMPARE(options.broadcast, 1);
    QCOMPARE(options.reuse, 1);
}

void TestAbc321Protocol::burst_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("none") << 0;
    QTest::newRow("negative") << -2;
    QTest::newRow("one") << 1;
    QTest::newRow("default burst") << 3;
}

void TestAbc321Protocol::burst()
{
    requireNamespace();
    QFETCH(int, count);
    Receiver receiver;
    QVERIFY(receiver.ok());
    StdoutCapture capture;
    if (count == 3)
        Abc321Protocol::send_discovery(QStringLiteral("192.168.1.10"));
    else
        Abc321Protocol::send_discovery(QStringLiteral("192.168.1.10"), count);
    const int expected = qMax(count, 0);
    QCOMPARE(countLines(capture, QStringLiteral("Sending discovery to 192.168.1.10")), expected);

    const QList<Datagram> received = receiver.collect();
    QCOMPARE(received.size(), expected);
    for (const Datagram &d : received) {
        QCOMPARE(d.data, DISCOVERY);
        QCOMPARE(d.destination, QStringLiteral("192.168.1.10"));
    }
}

void TestAbc321Protocol::broadcastBurst()
{
    requireNamespace();
    Receiver receiver;
    QVERIFY(receiver.ok());
    StdoutCapture capture;
    Abc321Protocol::send_discovery();
    const QStringList lines = capture.lines();
    const QString bcast = QStringLiteral("BCast: ['255.255.255.255', '192.168.1.255']");
    QCOMPARE(lines,
             QStringList({ "Sending discovery", bcast, "Sending discovery", bcast, "Sending discovery", bcast }));
    const QList<Datagram> received = receiver.collect();
    QCOMPARE(distinctDestinations(received),
             QStringList({ QStringLiteral("255.255.255.255"), QStringLiteral("192.168.1.255") }));
    const auto toAll = std::count_if(received.cbegin(), received.cend(),
                                     [](const Datagram &d) { return d.destination == "255.255.255.255"; });
    // Each of the three requests arrives once per receiving interface.
    QCOMPARE(toAll % 3, 0);
    QVERIFY(toAll > 0);
}

void TestAbc321Protocol::broadcastWithoutDefaultRoute()
{
    requireNamespace();
    // Without a default route 255.255.255.255 is refused; the subnet's
    // broadcast address still works, and the burst goes out there.
    QVERIFY(runIp({ "route", "del", "default" }));
    const auto restoreRoute = qScopeGuard([] { runIp({ "route", "add", "default", "dev", "v0" }); });
    Receiver receiver;
    QVERIFY(receiver.ok());
    StdoutCapture capture;
    Abc321Protocol::send_discovery();
    const QStringList failures = capture.lines().filter(QStringLiteral("failed"));
    QCOMPARE(failures, QStringList(3, QStringLiteral("Broadcast to 255.255.255.255 failed: Network is unreachable")));
    const QList<Datagram> received = receiver.collect();
    QCOMPARE(distinctDestinations(received), QStringList { QStringLiteral("192.168.1.255") });
    QCOMPARE(received.size() % 3, 0);
    QVERIFY(!received.isEmpty());
}

void TestAbc321Protocol::broadcastWithoutAnyRoute()
{
    requireNamespace();
    // With no destination reachable at all the caller hears of it.
    QVERIFY(runIp({ "route", "del", "default" }));
    QVERIFY(runIp({ "link", "set", "v0", "down" }));
    QVERIFY(runIp({ "link", "set", "v1", "down" }));
    const auto restore = qScopeGuard([] {
        runIp({ "link", "set", "v0", "up" });
        runIp({ "link", "set", "v1", "up" });
        runIp({ "route", "add", "default", "dev", "v0" });
    });
    StdoutCapture capture;
    QVERIFY_THROWS_EXCEPTION(SocketError, Abc321Protocol::send_udp_package(DISCOVERY));
    QVERIFY(capture.lines().filter(QStringLiteral("failed")).size() >= 1);
}

void TestAbc321Protocol::multicastSend()
{
    requireNamespace();
    Receiver receiver("239.1.2.3");
    QVERIFY(receiver.ok());
    SocketOptions options;
    Abc321Protocol::setSocketInspectorForTests([&options](int fd) { options = optionsOf(fd); });

    Abc321Protocol::send_udp_package(DISCOVERY, QStringLiteral("239.1.2.3"));
    const QList<Datagram> received = receiver.collect();
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().destination, QStringLiteral("239.1.2.3"));
    QCOMPARE(received.first().ttl, 1);
    QCOMPARE(options.multicastTtl, 1);
    QCOMPARE(options.broadcast, 0);
    QCOMPARE(options.reuse, 1);

    // A plain unicast target gets neither option.
    Abc321Protocol::send_udp_package(DISCOVERY, QStringLiteral("192.168.1.10"));
    QCOMPARE(options.broadcast, 0);
    const QList<Datagram> direct = receiver.collect();
    QCOMPARE(direct.size(), 1);
    QVERIFY(direct.first().ttl > 1);
}

void TestAbc321Protocol::sendErrors_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("unreachable network") << "10.66.1.2";
    QTest::newRow("bad address") << "300.1.2.3";
    QTest::newRow("not an address") << "lamp.local";
}

void TestAbc321Protocol::sendErrors()
{
    requireNamespace();
    QFETCH(QString, target);
    QVERIFY_THROWS_EXCEPTION(SocketError, Abc321Protocol::send_udp_package(DISCOVERY, target));
    // The burst lets the error through to its caller too.
    QVERIFY_THROWS_EXCEPTION(SocketError, Abc321Protocol::send_discovery(target, 3));
}

int main(int argc, char **argv)
{
    isolated = TestNetns::enter(argc, argv, QString::fromLatin1(NETNS_SETUP));
    QCoreApplication app(argc, argv);
    TestAbc321Protocol test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_abc321_protocol.moc"
