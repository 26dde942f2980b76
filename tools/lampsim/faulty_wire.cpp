/*
 * Writes replies to a socket while acting out a lamp's faults. send() chooses between a plain
 * write, a write up to the cut offset and drip(), which sends timed pieces; a cut ends in cut() on
 * either path. Pauses are timers tied to the socket, so they stop when it is deleted.
 */
#include "faulty_wire.h"

#include "fleet.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <sys/socket.h>

namespace FaultyWire {

namespace {

constexpr int kDripPiece = 8;

// limit is the number of bytes left before the cut, -1 for none. A limit of 10 sends 8, then 2,
// and the next call finds 0 and cuts.
void drip(QPointer<QTcpSocket> socket, QByteArray rest, qint64 limit, const Faults &faults)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (limit == 0) {
        cut(socket, faults);
        return;
    }
    const qint64 piece = limit > 0 ? std::min<qint64>(kDripPiece, limit) : kDripPiece;
    socket->write(rest.left(piece));
    rest.remove(0, piece);
    if (limit > 0)
        limit -= piece;
    if (rest.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    // The lambda holds its own copy of faults, as the caller's object may have changed or gone by
    // then.
    QTimer::singleShot(faults.dripMs, socket, [socket, rest, limit, faults] { drip(socket, rest, limit, faults); });
}

} // namespace

void trickle(QTcpSocket *socket, const QByteArray &first, int intervalMs)
{
    auto *timer = new QTimer(socket);
    auto sent = std::make_shared<qint64>(0);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, first, sent] {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        socket->write(*sent < first.size() ? first.mid(*sent, 1) : QByteArray("."));
        ++*sent;
    });
    timer->start(intervalMs);
}

void reset(QTcpSocket *socket)
{
    // Has to be set while the descriptor is still open, so before abort().
    const linger hard { 1, 0 };
    if (socket->socketDescriptor() >= 0)
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket->abort();
}

void cut(QTcpSocket *socket, const Faults &faults)
{
    if (faults.cutHow == QLatin1String("reset")) {
        // abort() throws away Qt's unsent data, so the bytes before the cut are handed to the
        // kernel first.
        socket->flush();
        reset(socket);
    } else if (faults.cutHow == QLatin1String("stall")) {
        // Whatever comes is read and dropped; the connection stays until the peer gives up.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    } else {
        socket->disconnectFromHost();
    }
}

void send(QTcpSocket *socket, const QByteArray &out, const Faults &faults)
{
    // An offset at or past the end is no cut: 100 on a 100 byte reply sends it whole.
    const qint64 limit = faults.replyCutAt >= 0 && faults.replyCutAt < out.size() ? faults.replyCutAt : -1;
    if (faults.dripMs > 0) {
        drip(socket, out, limit, faults);
        return;
    }
    if (limit < 0) {
        socket->write(out);
        socket->disconnectFromHost();
        return;
    }
    socket->write(out.left(limit));
    cut(socket, faults);
}

} // namespace FaultyWire
