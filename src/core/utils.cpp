/*
 * Small helpers for device ids, flags and sockets. They share no state; failures come back as
 * exceptions, except in parse_bool and udp_port_taken, which answer false.
 */
#include "core/utils.h"

#include "core/exceptions.h"
#include "core/record_fields.h"

#include <QHash>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUdpSocket>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Keeps ids between 0 and 16777214, which fits an int.
constexpr quint64 ID_MODULUS = 0xFFFFFF;
// Ids only need to agree within one run; a fixed seed keeps them independent of QHash's random seed.
constexpr size_t ID_HASH_SEED = 0;
constexpr int CONNECT_TIMEOUT_MS = 1000;

} // namespace

int make_device_id(const Record &record)
{
    if (record.contains(Field::hardware_id)) {
        const QVariant hardwareId = record.value(Field::hardware_id);
        if (!hardwareId.isValid())
            throw std::invalid_argument("The record's hardware_id has no value");
        // Lower-casing gives "AB12" and "ab12" the same id.
        const size_t hash = qHash(hardwareId.toString().toLower(), ID_HASH_SEED);
        return int(quint64(hash) % ID_MODULUS);
    }
    // A record with neither field reads as "0" and gets id 0. The MAC 00:00:01:00:00:05 is
    // 16777221 as a number and gives 6.
    QString mac = record.value(QStringLiteral("mac_disco"), QStringLiteral("0")).toString();
    mac.remove(QLatin1Char(':'));
    bool ok = false;
    const quint64 number = mac.trimmed().toULongLong(&ok, 16);
    if (!ok)
        throw std::invalid_argument(("Not a hexadecimal MAC address: " + mac).toStdString());
    return int(number % ID_MODULUS);
}

bool parse_bool(const QVariant &value)
{
    if (!value.isValid())
        return false;
    const QString text = value.toString().toLower();
    return text == QLatin1String("true") || text == QLatin1String("on") || text == QLatin1String("1");
}

std::unique_ptr<QUdpSocket> get_udp_read_socket(const QString &ip, quint16 port)
{
    QHostAddress address(QHostAddress::AnyIPv4);
    // An empty ip leaves the any-IPv4 address set above.
    if (!ip.isEmpty() && !address.setAddress(ip))
        throw SocketError(QStringLiteral("Not an address: ") + ip);
    auto socket = std::make_unique<QUdpSocket>();
    if (!socket->bind(address, port, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint))
        throw SocketError(socket->errorString());
    return socket;
}

std::unique_ptr<QTcpSocket> simple_connect_to_device(const QString &ip, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(ip, port);
    // Blocks the calling thread for up to the whole timeout.
    if (!socket->waitForConnected(CONNECT_TIMEOUT_MS)) {
        // Read before the abort, so that the error thrown is the one from connecting.
        const QString reason = socket->errorString();
        socket->abort();
        throw SocketError(reason);
    }
    return socket;
}

bool udp_port_taken(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Without a test socket the port is reported as free.
    if (fd < 0)
        return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Only EADDRINUSE counts as taken; other bind errors give false. errno is read before close,
    // which may change it.
    const bool taken =
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}
