/*
 * Wraps one IPv4 datagram socket from creation to close, turning failed system calls into
 * SocketError. connectTo comes before localAddress when the caller wants the address the system
 * would use towards a given remote; on a socket neither bound nor connected, localAddress gives
 * 0.0.0.0.
 */
#include "core/discovery/udp_socket.h"

#include "core/exceptions.h"
#include "core/http/system_error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

UdpSocket::UdpSocket()
    : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    // A throw here means the destructor never runs, so close is not called on a negative
    // descriptor.
    if (m_fd < 0)
        throw SocketError(systemErrorText(errno));
}

UdpSocket::~UdpSocket()
{
    ::close(m_fd);
}

void UdpSocket::setOptionBytes(int level, int name, const void *value, unsigned size)
{
    if (::setsockopt(m_fd, level, name, value, socklen_t(size)) != 0)
        throw SocketError(systemErrorText(errno));
}

void UdpSocket::sendTo(const QByteArray &data, const QString &ip, quint16 port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton returns 0 for malformed text without setting errno, so this failure carries its
    // own message.
    if (::inet_pton(AF_INET, ip.toLatin1().constData(), &address.sin_addr) != 1)
        throw SocketError(QStringLiteral("Invalid IPv4 address: '%1'").arg(ip));
    const ssize_t sent = ::sendto(m_fd, data.constData(), size_t(data.size()), 0,
                                  reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    if (sent < 0)
        throw SocketError(systemErrorText(errno));
}

void UdpSocket::connectTo(quint32 ip, quint16 port)
{
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(ip);
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&remote), sizeof(remote)) != 0)
        throw SocketError(systemErrorText(errno));
}

QString UdpSocket::localAddress() const
{
    sockaddr_in local {};
    socklen_t length = sizeof(local);
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        throw SocketError(systemErrorText(errno));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
    return QString::fromLatin1(text);
}
