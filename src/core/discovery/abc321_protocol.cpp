/*
 * Builds, sends and takes apart the datagrams that find and configure lamps. Outgoing,
 * make_udp_package() checks its arguments and puts a 16-byte header before the payload, and
 * send_udp_package() delivers the bytes through a socket opened for that one call. Incoming, the
 * parse functions check the header first and return an empty result when it does not fit. The
 * shared state is one mutex-guarded cache of broadcast addresses, which also holds the test hooks.
 */
#include "core/discovery/abc321_protocol.h"

#include "core/discovery/udp_socket.h"
#include "core/discovery/xml_mapping.h"
#include "core/exceptions.h"
#include "core/logging.h"

#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <exception>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace {

constexpr qint64 BROADCAST_CACHE_MS = 60 * 1000;
const char MAGIC[] = "ABC321";
constexpr qsizetype MAGIC_SIZE = 6;
constexpr qsizetype HEADER_SIZE = 16;

struct BroadcastCache {
    QMutex mutex;
    QStringList addresses { QStringLiteral("255.255.255.255") };
    // Kept apart from refreshedAt, since a clock that starts near 0 would otherwise make a cache
    // that was never filled look fresh.
    bool refreshed = false;
    qint64 refreshedAt = 0;
    std::function<qint64()> clock;
    std::function<void(int)> inspector;
};

BroadcastCache &cache()
{
    static BroadcastCache instance;
    return instance;
}

qint64 steadyMsecs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool hasHeader(const QByteArray &message)
{
    // The size test lets the parsers read bytes 12, 14 and 15 without a check of their own.
    return message.size() >= HEADER_SIZE && message.startsWith(QByteArray::fromRawData(MAGIC, MAGIC_SIZE));
}

constexpr int NETWORK_CONFIG_COMMAND = 4;

// The six bytes of a MAC text with or without colons; nothing when it is not
// 12 hexadecimal digits.
std::optional<QByteArray> parsedMac(const QString &mac)
{
    QString digits = mac;
    digits.remove(QLatin1Char(':'));
    const bool allHex = std::all_of(digits.cbegin(), digits.cend(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    });
    // Checked before decoding, because fromHex() skips characters it does not know instead of
    // failing.
    if (digits.size() != 12 || !allHex)
        return std::nullopt;
    return QByteArray::fromHex(digits.toLatin1());
}

// One interface's own address: not all-zero, and not a group address (the
// all-lamps address FF FF FF FF FF FF among them: its lowest bit of the first
// byte is set too).
bool isSingleInterface(const QByteArray &bytes)
{
    // Needs at least one byte; both callers pass the six from parsedMac(). 01:00:5E:00:00:01 is
    // refused, as 0x01 & 0x01 is 1.
    return bytes != QByteArray(6, char(0)) && (static_cast<unsigned char>(bytes.at(0)) & 0x01) == 0;
}

QByteArray macBytes(int cmd, const QString &mac)
{
    if (mac.isEmpty()) {
        // A network configuration without a MAC would reconfigure every lamp that hears it.
        if (cmd == NETWORK_CONFIG_COMMAND)
            throw std::invalid_argument("A network configuration needs the lamp's own MAC address");
        return QByteArray(6, char(0xFF));
    }
    const std::optional<QByteArray> bytes = parsedMac(mac);
    if (!bytes)
        throw std::invalid_argument("MAC address must be 12 hexadecimal digits: " + mac.toStdString());
    // Whoever calls: a datagram for one lamp never goes to a group of them.
    if (!isSingleInterface(*bytes))
        throw std::invalid_argument("Not the MAC address of one lamp: " + mac.toStdString());
    return *bytes;
}

} // namespace

QByteArray Abc321Protocol::make_udp_package(int cmd, const QString &mac, const QString &data)
{
    if (cmd < 0 || cmd > 99)
        throw std::invalid_argument("Command number must be 0 to 99: " + std::to_string(cmd));
    // The limit counts UTF-8 bytes, not characters, as the length field has 16 bits.
    const QByteArray payload = data.toUtf8();
    if (payload.size() > 0xFFFF)
        throw std::invalid_argument("Payload too long for the length field: " + std::to_string(payload.size()));

    // Layout: magic in bytes 0 to 5, MAC in 6 to 11, command in 12, a zero in 13, payload length
    // in 14 and 15 with the low byte first. Command 12 becomes 1 * 16 + 2 = 0x12, and a payload of
    // 300 bytes gives 0x2C 0x01.
    QByteArray package(MAGIC, MAGIC_SIZE);
    package += macBytes(cmd, mac);
    // Two decimal digits read as one hexadecimal byte.
    package += char((cmd / 10) * 16 + cmd % 10);
    package += char(0);
    package += char(payload.size() & 0xFF);
    package += char((payload.size() >> 8) & 0xFF);
    package += payload;
    return package;
}

void Abc321Protocol::send_udp_package(const QByteArray &data, const QString &ip)
{
    const bool broadcast = ip.isEmpty() || ip == QLatin1String("<broadcast>");
    UdpSocket socket;
    socket.setOption(SOL_SOCKET, SO_REUSEADDR, int(1));
    QStringList destinations;
    if (broadcast) {
        socket.setOption(SOL_SOCKET, SO_BROADCAST, int(1));
        destinations = get_my_broadcast_addresses();
    } else {
        // Keep multicast on the local segment.
        if (is_multicast_ip(ip))
            socket.setOption(IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(1));
        destinations << ip;
    }
    if (broadcast) {
        // One unreachable destination (255.255.255.255 without a default
        // route) must not keep the datagram from the subnets that work.
        std::exception_ptr lastFailure;
        bool anySent = false;
        for (const QString &destination : std::as_const(destinations)) {
            try {
                socket.sendTo(data, destination, UDP_PORT);
                anySent = true;
            } catch (const SocketError &error) {
                Logging::plain(
                    QStringLiteral("Broadcast to %1 failed: %2").arg(destination, QString::fromUtf8(error.what())));
                lastFailure = std::current_exception();
            }
        }
        // A partial success returns normally with its failures only logged; the caller gets the
        // last error when no address took the datagram.
        if (!anySent && lastFailure)
            std::rethrow_exception(lastFailure);
    } else {
        socket.sendTo(data, destinations.first(), UDP_PORT);
    }

    std::function<void(int)> inspector;
    {
        QMutexLocker locker(&cache().mutex);
        // Copied out so that it runs without the lock: an inspector that replaces itself through
        // the setter would otherwise deadlock.
        inspector = cache().inspector;
    }
    if (inspector)
        inspector(socket.fd());
}

void Abc321Protocol::send_discovery(const QString &target, int count)
{
    // An error thrown by one send ends the burst, and a count of 0 or less sends nothing. Even
    // with a target the datagram carries the all-lamps MAC.
    for (int i = 0; i < count; ++i) {
        if (target.isEmpty())
            Logging::plain(QStringLiteral("Sending discovery"));
        else
            Logging::plain(QStringLiteral("Sending discovery to ") + target);
        send_udp_package(make_udp_package(0), target);
    }
}

QStringList Abc321Protocol::get_my_broadcast_addresses()
{
    BroadcastCache &c = cache();
    // Held through the refresh, so a second thread waits and then takes the new list instead of
    // scanning the interfaces too.
    QMutexLocker locker(&c.mutex);
    const qint64 now = c.clock ? c.clock() : steadyMsecs();
    // At an age of 59999 ms the list is reused, at 60000 ms it is built again.
    if (c.refreshed && now - c.refreshedAt < BROADCAST_CACHE_MS) {
        Logging::plain(QStringLiteral("BCast:"), c.addresses);
        return c.addresses;
    }

    QStringList addresses { QStringLiteral("255.255.255.255") };
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol || entry.broadcast().isNull())
                continue;
            const QString address = entry.broadcast().toString();
            // Interfaces on one subnet share a broadcast address; listing it once avoids sending
            // it the same datagram twice.
            if (!address.startsWith(QLatin1String("127.")) && !addresses.contains(address))
                addresses << address;
        }
    }
    c.addresses = addresses;
    c.refreshed = true;
    c.refreshedAt = now;
    Logging::plain(QStringLiteral("BCast:"), addresses);
    return addresses;
}

bool Abc321Protocol::is_lamp_mac(const QString &mac)
{
    const std::optional<QByteArray> bytes = parsedMac(mac);
    return bytes && isSingleInterface(*bytes);
}

bool Abc321Protocol::is_lamp_address(const QString &ip)
{
    // Limiting the characters first also rules out an embedded null, which would end the C string
    // early and let inet_pton() judge only the part before it.
    const bool dotted = !ip.isEmpty() && std::all_of(ip.cbegin(), ip.cend(), [](QChar c) {
        return c == QLatin1Char('.') || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    });
    in_addr address {};
    if (!dotted || ::inet_pton(AF_INET, ip.toLatin1().constData(), &address) != 1)
        return false;
    const quint32 value = ntohl(address.s_addr);
    const quint32 first = value >> 24;
    return value != 0 && first != 127 && value != 0xFFFFFFFFu && !(first >= 224 && first <= 239);
}

bool Abc321Protocol::is_multicast_ip(const QString &ip)
{
    in_addr address {};
    if (::inet_pton(AF_INET, ip.toLatin1().constData(), &address) != 1)
        return false;
    const quint32 first = ntohl(address.s_addr) >> 24;
    return first >= 224 && first <= 239;
}

std::optional<int> Abc321Protocol::parse_command(const QByteArray &message)
{
    if (!hasHeader(message))
        return std::nullopt;
    // The byte is returned as it stands: commands 0 to 9 read back unchanged, while 12, sent as
    // 0x12, comes back as 18.
    return int(static_cast<unsigned char>(message.at(12)));
}

std::optional<QByteArray> Abc321Protocol::parse_payload(const QByteArray &message)
{
    if (!hasHeader(message))
        return std::nullopt;
    const int declared =
        int(static_cast<unsigned char>(message.at(15))) * 256 + int(static_cast<unsigned char>(message.at(14)));
    const QByteArray payload = message.mid(HEADER_SIZE);
    // Both a cut-off datagram and one with extra bytes are refused. A bare header that declares 0
    // yields an empty payload, which is not the same as none.
    if (payload.size() != declared) {
        Logging::plain(QStringLiteral("Payload doesn't match message length, message length: %1, actual length: %2")
                           .arg(declared)
                           .arg(payload.size()));
        return std::nullopt;
    }
    return payload;
}

Record Abc321Protocol::parse_xml_payload(const QByteArray &message)
{
    const std::optional<QByteArray> payload = parse_payload(message);
    std::optional<Record> mapping;
    if (payload)
        mapping = xml_to_mapping(*payload);
    // A refused datagram and XML that does not parse both end here, so the empty record does not
    // tell them apart.
    if (!mapping) {
        Logging::plain(QStringLiteral("Payload XML Parse failed"));
        return {};
    }
    return *mapping;
}

void Abc321Protocol::resetBroadcastCacheForTests()
{
    // The clock and the inspector stay installed; passing an empty function to their setters
    // removes them.
    QMutexLocker locker(&cache().mutex);
    cache().addresses = QStringList { QStringLiteral("255.255.255.255") };
    cache().refreshed = false;
    cache().refreshedAt = 0;
}

void Abc321Protocol::setClockForTests(std::function<qint64()> msecsNow)
{
    QMutexLocker locker(&cache().mutex);
    cache().clock = std::move(msecsNow);
}

void Abc321Protocol::setSocketInspectorForTests(std::function<void(int fd)> inspect)
{
    QMutexLocker locker(&cache().mutex);
    cache().inspector = std::move(inspect);
}
