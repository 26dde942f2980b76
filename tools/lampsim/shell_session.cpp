/*
 * Plays the lamp's command shell on one TCP connection. The address the client connected to
 * selects the lamp, which decides whether the connection is reset, ignored or served. Received
 * bytes gather in a buffer, takeLines() splits them into pending commands, and runNext() executes
 * these in order until one is busy or closes the connection. The session owns the socket and
 * deletes itself when it disconnects.
 */
#include "shell_session.h"

#include "faulty_wire.h"
#include "journal.h"
#include "lamp.h"
#include "simulator.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QTcpSocket>

namespace {
// Silence after which an unterminated command is taken as complete.
constexpr int kPartialCommandMs = 300;
// Used here for journal entries only; it must match UpdateService::kControlPort.
constexpr int kPort = 50630;
} // namespace

ShellSession::ShellSession(QTcpSocket *socket, Simulator *sim, QObject *parent)
    : QObject(parent)
    , socket(socket)
    , sim(sim)
{
    socket->setParent(this);
    const quint32 local = socket->localAddress().toIPv4Address();
    lamp = sim->lampAt(local);
    // Connected before the checks below, so a refused connection also cleans up its session.
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    const QString peer = socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
    QJsonObject entry { { QStringLiteral("port"), kPort },
                        { QStringLiteral("event"), QStringLiteral("connect") },
                        { QStringLiteral("from"), peer } };
    if (!lamp || !lamp->takesTcpUpdate()) {
        // No update service on this lamp: the connection is reset at once.
        entry.insert(QStringLiteral("refused"), true);
        sim->journal().write(QStringLiteral("tcp"), lamp ? lamp->label() : QHostAddress(local).toString(), entry);
        socket->abort();
        return;
    }
    // An unreachable lamp leaves the connection open but silent: input is read and dropped, and no
    // command handler is connected.
    if (!lamp->reachableVia(local)) {
        entry.insert(QStringLiteral("answered"), false);
        sim->journal().write(QStringLiteral("tcp"), lamp->label(), entry);
        connect(socket, &QTcpSocket::readyRead, this, [socket] { socket->readAll(); });
        return;
    }
    sim->journal().write(QStringLiteral("tcp"), lamp->label(), entry);
    connect(lamp, &Lamp::connectionsLost, this, [this] { FaultyWire::reset(this->socket); });
    partial.setSingleShot(true);
    connect(&partial, &QTimer::timeout, this, [this] { takeLines(true); });
    connect(socket, &QTcpSocket::readyRead, this, &ShellSession::onReadyRead);
}

void ShellSession::onReadyRead()
{
    buffer += socket->readAll();
    takeLines(false);
}

// Moves complete lines from buffer to pending; with flushPartial, the unterminated rest counts as
// a command too.
void ShellSession::takeLines(bool flushPartial)
{
    while (true) {
        int end = -1;
        for (int i = 0; i < buffer.size(); ++i) {
            if (buffer[i] == '\n' || buffer[i] == '\r') {
                end = i;
                break;
            }
        }
        if (end < 0)
            break;
        const QByteArray line = buffer.left(end);
        int skip = end + 1;
        // CR LF counts as one break. If the LF arrives in a later read, it yields an empty line,
        // which is dropped below.
        if (buffer[end] == '\r' && skip < buffer.size() && buffer[skip] == '\n')
            ++skip;
        buffer.remove(0, skip);
        if (!line.trimmed().isEmpty())
            pending << QString::fromUtf8(line).trimmed();
    }
    if (flushPartial && !buffer.trimmed().isEmpty()) {
        pending << QString::fromUtf8(buffer).trimmed();
        buffer.clear();
    }
    // Each call with an unfinished command restarts the pause, so a command typed slowly is not
    // split while its bytes keep coming.
    if (!buffer.isEmpty())
        partial.start(kPartialCommandMs);
    runNext();
}

// Commands received while busy stay in pending until the driver transfer ends and calls this
// again; once closing is set, the rest never run.
void ShellSession::runNext()
{
    while (!busy && !closing && !pending.isEmpty())
        execute(pending.takeFirst());
}

// The verb is matched without regard to case. Each command is journalled when it runs, even if its
// reply is delayed.
void ShellSession::execute(const QString &command)
{
    const QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString verb = words.value(0).toLower();
    if (verb == QLatin1String("uploadfirmware")) {
        const QByteArray reply = QByteArray::number(lamp->state().dataPort) + "\r\n>";
        journal(command, reply);
        send(reply);
    } else if (verb == QLatin1String("bye")) {
        journal(command, "bye");
        send("bye\r\n", true);
    } else if (verb == QLatin1String("sendfwtodrivers")) {
        if (!lamp->hasDriverImage()) {
            const QByteArray reply = "ERROR no driver firmware loaded\r\n>";
            journal(command, reply);
            send(reply);
            return;
        }
        journal(command, "OK sending firmware to drivers");
        if (lamp->state().faults.shellTrickleMs > 0) {
            // Neither "done" nor a prompt ever comes.
            busy = true;
            FaultyWire::trickle(socket, "OK sending firmware to drivers\r\n", lamp->state().faults.shellTrickleMs);
            return;
        }
        send("OK sending firmware to drivers\r\n");
        busy = true;
        // With this as context, the timer is dropped if the session is deleted first.
        QTimer::singleShot(sim->options().driverMs, this, [this] {
            busy = false;
            QByteArray reply;
            if (lamp->state().faults.driverFail) {
                reply = "ERROR driver 2 does not answer\r\n>";
            } else {
                // Kept per session, so updatedriverfw on a new connection needs its own transfer
                // first.
                driversDone = true;
                reply = "Drivers: transfer done\r\n>";
            }
            journal(QStringLiteral("(sendfwtodrivers finished)"), reply);
            send(reply);
            runNext();
        });
    } else if (verb == QLatin1String("updatedriverfw")) {
        const QByteArray reply = driversDone ? QByteArray("OK driver firmware updated\r\n>")
                                             : QByteArray("ERROR no driver firmware sent\r\n>");
        journal(command, reply);
        send(reply);
    } else if (verb == QLatin1String("reboot")) {
        // A missing or unknown word means "same": "reboot NEW" gives "new", "reboot now" gives
        // "same".
        QString type = words.value(1, QStringLiteral("same")).toLower();
        if (type != QLatin1String("new") && type != QLatin1String("safe"))
            type = QStringLiteral("same");
        journal(command, "Rebooting");
        send("Rebooting\r\n", true);
        // The reply waits slowMs in send(), so the delay is included here: with slowMs 500 the
        // reply is written after 500 ms and reboot() is given 600.
        lamp->reboot(type, 100 + lamp->state().faults.slowMs);
    } else {
        const QByteArray reply = "ERROR unknown command: " + command.toUtf8() + "\r\n>";
        journal(command, reply);
        send(reply);
    }
}

void ShellSession::send(const QByteArray &text, bool close)
{
    // Set at once rather than with the delayed write, so that runNext() starts no further command
    // in between.
    if (close)
        closing = true;
    // Captures text by value because the write may run after send() has returned; by then the peer
    // may be gone, hence the state check. disconnectFromHost() still sends what is queued before
    // it closes.
    auto write = [this, text, close] {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        socket->write(text);
        if (close)
            socket->disconnectFromHost();
    };
    const int delay = lamp->state().faults.slowMs;
    if (delay > 0)
        QTimer::singleShot(delay, this, write);
    else
        write();
}

void ShellSession::journal(const QString &command, const QByteArray &reply)
{
    sim->journal().write(QStringLiteral("tcp"), lamp->label(),
                         { { QStringLiteral("port"), kPort },
                           { QStringLiteral("event"), QStringLiteral("command") },
                           { QStringLiteral("command"), command },
                           { QStringLiteral("reply"), QString::fromUtf8(reply) } });
}
