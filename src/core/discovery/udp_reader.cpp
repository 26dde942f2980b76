#include "core/discovery/udp_reader.h"

#include "core/utils.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QThread>
#include <QUdpSocket>
#include <memory>
#include <sys/socket.h>

namespace {

// Asks for a large receive buffer and returns what the system granted. On
// Linux the plain request is capped by net.core.rmem_max; the forced form
// goes past it when the process may (it fails quietly otherwise).
int enlargeReceiveBuffer(qintptr fd, int wanted)
{
    setsockopt(int(fd), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
    int granted = 0;
    socklen_t len = sizeof(granted);
    getsockopt(int(fd), SOL_SOCKET, SO_RCVBUF, &granted, &len);
#ifdef SO_RCVBUFFORCE
    if (granted < wanted) {
        setsockopt(int(fd), SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof(wanted));
        len = sizeof(granted);
        getsockopt(int(fd), SOL_SOCKET, SO_RCVBUF, &granted, &len);
    }
#endif
    return granted;
}

QString senderText(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : address.toString();
}

} // namespace

UdpReader::UdpReader(quint16 port, QObject *parent)
    : QObject(parent)
    , m_port(port)
    , m_delivery(std::make_unique<QObject>())
{
    // Connected first, so it runs just before the receiver's own slot.
    connect(
        this, &UdpReader::result_return, m_delivery.get(),
        [this](const QByteArray &datagram, const QString &, quint16) {
            m_queuedDatagrams.fetch_sub(1);
            m_queuedBytes.fetch_sub(datagram.size());
        },
        Qt::QueuedConnection);
}

UdpReader::~UdpReader() = default;

void UdpReader::handOver(const QByteArray &datagram, const QString &ip, quint16 port)
{
    if (m_queuedDatagrams.load() >= MAX_QUEUED_DATAGRAMS || m_queuedBytes.load() + datagram.size() > MAX_QUEUED_BYTES) {
        ++m_dropped;
        return;
    }
    m_queuedDatagrams.fetch_add(1);
    m_queuedBytes.fetch_add(datagram.size());
    Q_EMIT result_return(datagram, ip, port);
}

void UdpReader::keepWaiting(qint64 bytes)
{
    m_queuedDatagrams.fetch_add(1);
    m_queuedBytes.fetch_add(bytes);
}

void UdpReader::doneWaiting(qint64 bytes)
{
    m_queuedDatagrams.fetch_sub(1);
    m_queuedBytes.fetch_sub(bytes);
}

// At most one line per poll interval, with the count since the last one.
void UdpReader::reportDropped(bool force)
{
    if (m_dropped == 0)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (!force && now - m_lastDropReport < qint64(UDP_TIMEOUT * 1000))
        return;
    log(QStringLiteral("Dropped %1 datagrams: %2 still waiting to be handled")
            .arg(m_dropped)
            .arg(m_queuedDatagrams.load()));
    m_dropped = 0;
    m_lastDropReport = now;
}

void UdpReader::run()
{
    const int waitMs = int(UDP_TIMEOUT * 1000);
    std::unique_ptr<QUdpSocket> socket;
    while (m_running.load()) {
        if (!socket) {
            try {
                socket = get_udp_read_socket(QString(), m_port);
                const int granted = enlargeReceiveBuffer(socket->socketDescriptor(), RECEIVE_BUFFER);
                log(QStringLiteral("Listening on port %1, receive buffer asked %2 bytes, granted %3")
                        .arg(m_port)
                        .arg(RECEIVE_BUFFER)
                        .arg(granted));
            } catch (...) {
                log_exc(QStringLiteral("Could not open the receive socket on port %1").arg(m_port));
                socket.reset();
                // Try again after one poll interval, still answering `stop` in time.
                QElapsedTimer waited;
                waited.start();
                while (m_running.load() && waited.elapsed() < waitMs)
                    QThread::msleep(100);
                continue;
            }
        }
        if (!socket->waitForReadyRead(waitMs)) {
            // A socket in error returns at once; do not spin on it.
            if (socket->error() != QAbstractSocket::SocketTimeoutError)
                QThread::msleep(100);
            continue;
        }
        // Drain everything that is queued: the kernel buffer is what keeps a
        // burst of replies, so it is emptied before anything else happens.
        // A flood never ends the drain by itself, so it looks at the flag too.
        while (m_running.load() && socket->hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket->receiveDatagram(65535);
            if (!datagram.isValid())
                break;
            handOver(datagram.data(), senderText(datagram.senderAddress()), quint16(qMax(0, datagram.senderPort())));
            reportDropped(false);
        }
        reportDropped(false);
    }
    reportDropped(true);
    // Closed on this thread, which owns it.
    socket.reset();
}
