/*
 * Answers discovery requests and applies network settings for the simulator's lamps through one
 * UDP socket. Each datagram is journalled, checked for its marker and matched to the lamp
 * interfaces that would hear it; command 0x00 then schedules a reply per reachable interface, and
 * command 0x04 hands the parsed XML to the lamps that the MAC selects. Replies go out through
 * sendFrom, which sets the source address by hand so that they come from the lamp's own address.
 * Nothing is received until start has succeeded.
 */
#include "discovery_service.h"

#include "journal.h"
#include "lamp.h"
#include "simulator.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QPointer>
#include <QTimer>
#include <QXmlStreamReader>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

QString hostPort(const QHostAddress &a, int port)
{
    return a.toString() + QLatin1Char(':') + QString::number(port);
}

// Child elements of the root as name -> trimmed text.
QHash<QString, QString> networkDocument(const QByteArray &payload, bool *good)
{
    // Text counts only directly inside a child of the root. An empty element adds no entry, so it
    // looks the same as a missing one. A different root stops the loop with no values and no
    // parser error, which leaves good true; the caller's test for IPAddress rejects that case.
    QHash<QString, QString> values;
    QXmlStreamReader xml(payload);
    int depth = 0;
    QString name;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            ++depth;
            if (depth == 1 && xml.name() != QLatin1String("QuorvDevice"))
                break;
            if (depth == 2)
                name = xml.name().toString();
        } else if (xml.isCharacters() && depth == 2) {
            // The reader may deliver one text in several pieces, hence the append.
            values[name] += xml.text().toString();
        } else if (xml.isEndElement()) {
            --depth;
        }
    }
    *good = !xml.hasError();
    for (auto it = values.begin(); it != values.end(); ++it)
        *it = it->trimmed();
    return values;
}

} // namespace

DiscoveryService::DiscoveryService(Simulator *sim, QObject *parent)
    : QObject(parent)
    , sim(sim)
    , random(QRandomGenerator::securelySeeded())
{
}

bool DiscoveryService::start(QString *error)
{
    if (!socket.bind(QHostAddress::AnyIPv4, kPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        *error = QStringLiteral("cannot bind UDP %1: %2").arg(kPort).arg(socket.errorString());
        return false;
    }
    // A broadcast burst to a thousand lamps must not be lost in the socket.
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * 1024 * 1024);
    connect(&socket, &QUdpSocket::readyRead, this, &DiscoveryService::onReadyRead);
    return true;
}

void DiscoveryService::onReadyRead()
{
    // Reads until the socket is empty, since Qt may not signal again while older datagrams are
    // still waiting.
    while (socket.hasPendingDatagrams())
        handle(socket.receiveDatagram(65536));
}

void DiscoveryService::handle(const QNetworkDatagram &datagram)
{
    const QByteArray data = datagram.data();
    const quint32 destination = datagram.destinationAddress().toIPv4Address();
    const quint32 from = datagram.senderAddress().toIPv4Address();
    Lamp *own = sim->lampAt(destination);

    QJsonObject entry { { QStringLiteral("dir"), QStringLiteral("in") },
                        { QStringLiteral("from"), hostPort(datagram.senderAddress(), datagram.senderPort()) },
                        { QStringLiteral("to"), hostPort(datagram.destinationAddress(), datagram.destinationPort()) },
                        { QStringLiteral("len"), data.size() },
                        { QStringLiteral("hex"), QString::fromLatin1(data.left(4096).toHex()) } };
    const bool ours = data.size() >= 16 && data.startsWith("ABC321");
    if (!ours) {
        entry.insert(QStringLiteral("ours"), false);
        sim->journal().write(QStringLiteral("udp"), own ? own->label() : QString(), entry);
        return;
    }
    const quint8 cmd = quint8(data[12]);
    // The length is little-endian: 0x2c then 0x01 gives 300. It counts the payload after the 16
    // header bytes.
    const int declared = quint8(data[14]) | (quint8(data[15]) << 8);
    const QByteArray mac = data.mid(6, 6);
    const QByteArray payload = data.mid(16);
    entry.insert(QStringLiteral("cmd"), cmd);
    entry.insert(QStringLiteral("mac"), QString::fromLatin1(mac.toHex(':').toUpper()));
    entry.insert(QStringLiteral("declared"), declared);
    if (!payload.isEmpty())
        entry.insert(QStringLiteral("payload"), QString::fromUtf8(payload));

    // Who hears it: the lamp owning the destination, or for a broadcast every
    // lamp interface on that broadcast domain.
    QList<QPair<Lamp *, quint32>> hearers;
    if (own) {
        hearers.append({ own, destination });
    } else {
        // A lamp is listed once for each of its addresses that hears the broadcast, so it can
        // appear here more than once.
        for (const auto &lamp : sim->lamps()) {
            for (quint32 a : lamp->addresses()) {
                if (lamp->hearsBroadcast(a, destination))
                    hearers.append({ lamp.get(), a });
            }
        }
    }
    entry.insert(QStringLiteral("broadcast"), own == nullptr);
    entry.insert(QStringLiteral("heard_by"), int(hearers.size()));
    sim->journal().write(QStringLiteral("udp"), own ? own->label() : QString(), entry);

    if (cmd == 0x00) {
        for (const auto &[lamp, via] : hearers) {
            if (!lamp->reachableVia(via))
                continue;
            const int spread = sim->options().replySpreadMs;
            // The upper end of bounded is excluded: slowMs 100 and a spread of 50 give 100 to 149
            // ms. A spread of 0 skips the random part.
            const int delay = lamp->state().faults.slowMs + (spread > 0 ? int(random.bounded(spread)) : 0);
            QTimer::singleShot(delay, this, [this, lamp, via, from] { reply(lamp, via, from); });
        }
    } else if (cmd == 0x04) {
        // A wrong length drops the settings datagram for every hearer; discovery requests are not
        // checked for this.
        if (declared != payload.size()) {
            sim->journal().write(
                QStringLiteral("udp"), own ? own->label() : QString(),
                { { QStringLiteral("dir"), QStringLiteral("dropped") },
                  { QStringLiteral("reason"),
                    QStringLiteral("length field %1, payload %2").arg(declared).arg(payload.size()) } });
            return;
        }
        bool good = false;
        const auto doc = networkDocument(payload, &good);
        QList<Lamp *> done;
        for (const auto &[lamp, via] : hearers) {
            // The done list keeps a lamp that heard the broadcast on two interfaces from being set
            // up twice. It is filled only after the other tests, so an unreachable first interface
            // does not rule out the second.
            if (done.contains(lamp) || !lamp->reachableVia(via) || !lamp->addressedBy(mac))
                continue;
            done << lamp;
            if (!good || !doc.contains(QStringLiteral("IPAddress"))) {
                sim->journal().write(QStringLiteral("udp"), lamp->label(),
                                     { { QStringLiteral("dir"), QStringLiteral("dropped") },
                                       { QStringLiteral("reason"), QStringLiteral("network document unreadable") } });
                continue;
            }
            // Any other text, or no DHCP element, means off. Absent fields reach the lamp as empty
            // strings.
            const QString dhcp = doc.value(QStringLiteral("DHCP")).toLower();
            lamp->applyNetwork(
                dhcp == QLatin1String("true") || dhcp == QLatin1String("on") || dhcp == QLatin1String("1"),
                doc.value(QStringLiteral("IPAddress")), doc.value(QStringLiteral("NetMask")),
                doc.value(QStringLiteral("Gateway")), doc.value(QStringLiteral("DNS1")),
                doc.value(QStringLiteral("DNS2")), QStringLiteral("udp ") + QHostAddress(via).toString(), nullptr);
        }
    }
}

void DiscoveryService::reply(Lamp *lamp, quint32 via, quint32 to)
{
    // Asked again because the lamp may have become unreachable during the delay.
    if (!lamp->reachableVia(via))
        return;
    // The reply goes to kPort, not to the port the request came from. The journal entry reads
    // bytes 14 and 15 of it, so discoveryReply has to return at least 16 bytes.
    const QByteArray d = lamp->discoveryReply(via);
    QString error;
    const bool sent = sendFrom(via, to, d, &error);
    QJsonObject entry { { QStringLiteral("dir"), QStringLiteral("out") },
                        { QStringLiteral("from"), hostPort(QHostAddress(via), kPort) },
                        { QStringLiteral("to"), hostPort(QHostAddress(to), kPort) },
                        { QStringLiteral("cmd"), 6 },
                        { QStringLiteral("len"), d.size() },
                        { QStringLiteral("declared"), quint8(d[14]) | (quint8(d[15]) << 8) },
                        { QStringLiteral("serial"), lamp->serial() } };
    if (!sent)
        entry.insert(QStringLiteral("error"), error);
    sim->journal().write(QStringLiteral("udp"), QHostAddress(via).toString(), entry);
}

bool DiscoveryService::sendFrom(quint32 source, quint32 destination, const QByteArray &data, QString *error)
{
    // Qt fills in the wrong field of IP_PKTINFO for the source address on
    // Linux, so the datagram is sent on the same socket by hand.
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    // Both addresses arrive in host byte order and are converted here and below.
    to.sin_addr.s_addr = htonl(destination);
    iovec iov { const_cast<char *>(data.constData()), size_t(data.size()) };
    // The socket API needs this buffer aligned like a cmsghdr and padded, which CMSG_SPACE allows
    // for.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] {};
    msghdr msg {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR reads msg_controllen and yields null if it is too small, so the buffer has to
    // be attached first.
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // Zeroed, so that no interface index is set and routing chooses the interface.
    in_pktinfo info {};
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    if (::sendmsg(int(socket.socketDescriptor()), &msg, 0) < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}
