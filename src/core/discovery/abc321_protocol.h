#pragma once

#include "core/record.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// The "ABC321" discovery datagram: building, sending and parsing. Stateless
// apart from the process-wide broadcast address cache.
class Abc321Protocol final {
public:
    static constexpr quint16 UDP_PORT = 50632;

    Abc321Protocol() = delete;

    // A datagram for command `cmd` (0..99, BCD-encoded) to `mac` (hex text with
    // or without colons; empty for every lamp) with an optional XML payload.
    // Throws std::invalid_argument for a bad command, MAC or oversized payload;
    // a given MAC must be one lamp's (not all-zero, all-ones or multicast), and
    // a network configuration (command 4) must name one.
    static QByteArray make_udp_package(int cmd, const QString &mac = {}, const QString &data = {});
    // Sends to `ip`, or broadcasts when `ip` is empty or "<broadcast>". Socket
    // errors are thrown as SocketError.
    static void send_udp_package(const QByteArray &data, const QString &ip = {});
    // A burst of `count` discovery requests to `target`, or broadcast when empty.
    static void send_discovery(const QString &target = {}, int count = 3);
    // "255.255.255.255" and the interfaces' broadcast addresses, cached for 60 s.
    static QStringList get_my_broadcast_addresses();
    static bool is_multicast_ip(const QString &ip);
    // A MAC text (with or without colons) that names one interface: 12
    // hexadecimal digits, not all-zero, all-ones or multicast.
    static bool is_lamp_mac(const QString &mac);
    // A dotted IPv4 address a lamp can have: four decimal numbers and nothing
    // else (no port, no path), and not 0.0.0.0, loopback, broadcast or multicast.
    static bool is_lamp_address(const QString &ip);

    static std::optional<int> parse_command(const QByteArray &message);
    static std::optional<QByteArray> parse_payload(const QByteArray &message);
    // The payload as a nested mapping; empty when there is none or it does not parse.
    static Record parse_xml_payload(const QByteArray &message);

    // Test seams: forget the cached broadcast list; replace the monotonic clock
    // (milliseconds; empty restores the real one); look at every sending socket
    // (its descriptor) just before it is closed.
    static void resetBroadcastCacheForTests();
    static void setClockForTests(std::function<qint64()> msecsNow);
    static void setSocketInspectorForTests(std::function<void(int fd)> inspect);
};
