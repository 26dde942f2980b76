/*
 * Plays the lamp's side of one upload connection, from the greeting to the verdict. The
 * constructor decides whether the connection is refused, left unanswered or served; only a served
 * one gets onReadyRead() and the idle timer. onReadyRead() counts and hashes the data, applies the
 * faults that break a transfer off and looks for an end record. An end record, a pause or a
 * disconnect leads to finish(), which builds and sends the reply. The finished flag is shared by
 * these paths and lets only the first ending count.
 */
#include "data_session.h"

#include "faulty_wire.h"
#include "journal.h"
#include "lamp.h"
#include "simulator.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpSocket>

namespace {
// Only this much of the image is kept for Lamp::imageReceived(); the byte count and the hash cover
// all of it.
constexpr qint64 kImageHeadBytes = 65536;
// The Intel HEX end-of-file record ends an image; the second form is what an
// uploader sends to bring a confused lamp back to its prompt.
const QByteArray kEndRecords[] = { ":00000001FF", ":000000001FF" };
} // namespace

DataSession::DataSession(QTcpSocket *socket, Simulator *sim, QObject *parent)
    : QObject(parent)
    , socket(socket)
    , sim(sim)
{
    // As a child the socket goes together with the session, which deletes itself once the socket
    // disconnects.
    socket->setParent(this);
    // The address the peer connected to tells which lamp is meant.
    const quint32 local = socket->localAddress().toIPv4Address();
    lamp = sim->lampAt(local);
    // Connected ahead of the checks below, so that refused and unanswered sessions are cleaned up
    // as well.
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        if (!finished && lamp)
            finish(QStringLiteral("closed"));
        deleteLater();
    });
    const QString peer = socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
    QJsonObject entry { { QStringLiteral("port"), socket->localPort() },
                        { QStringLiteral("event"), QStringLiteral("connect") },
                        { QStringLiteral("from"), peer } };
    if (!lamp || !lamp->takesTcpUpdate() || lamp->state().dataPort != socket->localPort()) {
        entry.insert(QStringLiteral("refused"), true);
        sim->journal().write(QStringLiteral("tcp"), lamp ? lamp->label() : QHostAddress(local).toString(), entry);
        // Both are set before abort(), because the disconnected handler can run inside that call
        // and must not record a transfer.
        lamp = nullptr;
        finished = true;
        socket->abort();
        return;
    }
    // The connection is already open at this point, so the lamp's absence is played by discarding
    // what arrives and sending nothing.
    if (!lamp->reachableVia(local)) {
        entry.insert(QStringLiteral("answered"), false);
        sim->journal().write(QStringLiteral("tcp"), lamp->label(), entry);
        finished = true;
        connect(socket, &QTcpSocket::readyRead, this, [socket] { socket->readAll(); });
        return;
    }
    connect(lamp, &Lamp::connectionsLost, this, [this] { FaultyWire::reset(this->socket); });
    // Kept for finish() too: after a wrong greeting the upload is answered with ERROR whatever it
    // held.
    wrongGreeting = lamp->takeBadGreeting();
    entry.insert(QStringLiteral("greeting"), wrongGreeting ? QStringLiteral("wrong") : QStringLiteral("ok"));
    sim->journal().write(QStringLiteral("tcp"), lamp->label(), entry);
    idle.setSingleShot(true);
    // onReadyRead() starts this timer, and restarts it with each further chunk, so it measures the
    // pause since the last data.
    connect(&idle, &QTimer::timeout, this, [this] {
        if (bytes > 0)
            finish(QStringLiteral("idle"));
    });
    connect(socket, &QTcpSocket::readyRead, this, &DataSession::onReadyRead);
    const QByteArray greeting = wrongGreeting ? QByteArray("Lamp busy, try again\r\n")
                                              : QByteArray("CoreServer 3.1 ready for firmware update\r\n");
    // The peer may leave during the delay, hence the state check. With the session as context, the
    // call is dropped if the session is deleted first.
    QTimer::singleShot(lamp->state().faults.slowMs, this, [this, greeting] {
        if (this->socket->state() == QAbstractSocket::ConnectedState)
            this->socket->write(greeting);
    });
}

void DataSession::onReadyRead()
{
    // Read before the test of finished, so that data arriving after the end is drained and does
    // not pile up in the socket.
    const QByteArray chunk = socket->readAll();
    if (finished)
        return;
    bytes += chunk.size();
    hash.addData(chunk);
    // Tops head up to the limit: with 65000 bytes held, only 536 of a 1000 byte chunk are added.
    if (head.size() < kImageHeadBytes)
        head += chunk.left(kImageHeadBytes - head.size());
    // A negative value switches the fault off, and 0 fires on the first chunk. The chunk is
    // already counted, so the journal can show more bytes than the threshold.
    const qint64 vanish = lamp->state().faults.vanishAfter;
    if (vanish >= 0 && bytes >= vanish) {
        finished = true;
        idle.stop();
        sim->journal().write(QStringLiteral("tcp"), lamp->label(),
                             { { QStringLiteral("port"), socket->localPort() },
                               { QStringLiteral("event"), QStringLiteral("transfer") },
                               { QStringLiteral("bytes"), bytes },
                               { QStringLiteral("end"), QStringLiteral("vanished") } });
        // Nothing more is read, and nothing is said: the window closes.
        disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        // The one-byte limit stops Qt from emptying the kernel's buffer, which then fills up.
        socket->setReadBufferSize(1);
        lamp->vanish(QStringLiteral("tcp upload"));
        return;
    }
    // Same threshold rule as above. The idle timer may still fire afterwards, but finish() returns
    // at once because finished is set.
    const qint64 cut = lamp->state().faults.uploadCloseAfter;
    if (cut >= 0 && bytes >= cut) {
        finished = true;
        sim->journal().write(QStringLiteral("tcp"), lamp->label(),
                             { { QStringLiteral("port"), socket->localPort() },
                               { QStringLiteral("event"), QStringLiteral("transfer") },
                               { QStringLiteral("bytes"), bytes },
                               { QStringLiteral("end"), QStringLiteral("cut") } });
        // A stalled lamp keeps the connection and reads on without a word.
        if (lamp->state().faults.cutHow == QLatin1String("reset"))
            FaultyWire::reset(socket);
        else if (lamp->state().faults.cutHow != QLatin1String("stall"))
            socket->close();
        return;
    }
    // An end record can be split between chunks, so the last 16 bytes seen go in front; the
    // longest record has 12. With ":00000" ending one chunk and "001FF" starting the next, the
    // window holds the whole record.
    const QByteArray window = tail + chunk;
    for (const QByteArray &record : kEndRecords) {
        if (window.contains(record)) {
            finish(QStringLiteral("end record"));
            return;
        }
    }
    tail = window.right(16);
    idle.start(sim->options().uploadIdleMs);
}

// The text in end goes to the journal and also steers the outcome: "closed" gets neither a lamp
// result nor a reply, since the peer has gone.
void DataSession::finish(const QString &end)
{
    if (finished)
        return;
    finished = true;
    idle.stop();
    QJsonObject entry { { QStringLiteral("port"), socket->localPort() },
                        { QStringLiteral("event"), QStringLiteral("transfer") },
                        { QStringLiteral("bytes"), bytes },
                        { QStringLiteral("sha256"), QString::fromLatin1(hash.result().toHex()) },
                        { QStringLiteral("end"), end } };
    QByteArray reply;
    // An upload of nothing but the second end record is no image, so it is answered with ERROR and
    // not passed to the lamp.
    const bool onlyJunk = head.trimmed() == ":000000001FF";
    if (wrongGreeting || onlyJunk) {
        reply = "ERROR\ttransfer aborted\r\n";
    } else if (end != QLatin1String("closed")) {
        const ImageResult result = lamp->imageReceived(head, bytes);
        if (!result.error.isEmpty()) {
            reply = "ERROR\t" + result.error.toUtf8() + "\r\n";
        } else {
            for (const QString &ok : result.ok)
                reply += "OK\t" + ok.toUtf8() + "\r\n";
        }
        entry.insert(QStringLiteral("ok"), QJsonArray::fromStringList(result.ok));
        entry.insert(QStringLiteral("error"), result.error);
    }
    entry.insert(QStringLiteral("reply"), QString::fromUtf8(reply));
    sim->journal().write(QStringLiteral("tcp"), lamp->label(), entry);
    if (end == QLatin1String("closed"))
        return;
    QTimer::singleShot(lamp->state().faults.slowMs, this, [this, reply] {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        // send() ends the connection according to the faults, while trickle() goes on until the
        // peer leaves.
        if (lamp->state().faults.dataTrickleMs > 0)
            FaultyWire::trickle(socket, reply, lamp->state().faults.dataTrickleMs);
        else
            FaultyWire::send(socket, reply, lamp->state().faults);
    });
}
