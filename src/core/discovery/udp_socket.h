#pragma once

#include <QByteArray>
#include <QString>

// One IPv4 datagram socket, owned for the length of an operation and closed
// with the object. Every failure throws SocketError with the system's text.
class UdpSocket final {
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    int fd() const { return m_fd; }

    template<typename T> void setOption(int level, int name, T value)
    {
        setOptionBytes(level, name, &value, sizeof(value));
    }
    // Sends one datagram to the dotted IPv4 address `ip`.
    void sendTo(const QByteArray &data, const QString &ip, quint16 port);
    // Connects (no datagram is sent): the system picks the route and with it
    // the local address.
    void connectTo(quint32 ip, quint16 port);
    // The local address as dotted text.
    QString localAddress() const;

private:
    void setOptionBytes(int level, int name, const void *value, unsigned size);

    int m_fd = -1;
};
