/*
 * Accepts local socket connections and passes each line that holds a JSON object to
 * Simulator::control, writing its result back as one compact line. The work is driven by signals,
 * so start must succeed before clients can connect, and answers on a connection keep the order of
 * its requests.
 */
#include "control_service.h"

#include "simulator.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

ControlService::ControlService(Simulator *sim, QObject *parent)
    : QObject(parent)
    , sim(sim)
{
    connect(&server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *s = server.nextPendingConnection()) {
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                // One signal may cover several lines or half of one; an unfinished line stays
                // buffered until the rest arrives.
                while (s->canReadLine()) {
                    const QByteArray line = s->readLine().trimmed();
                    if (line.isEmpty())
                        continue;
                    QJsonParseError pe;
                    const QJsonDocument doc = QJsonDocument::fromJson(line, &pe);
                    QJsonObject answer;
                    if (!doc.isObject())
                        answer = { { QStringLiteral("ok"), false },
                                   { QStringLiteral("error"),
                                     QStringLiteral("not a JSON object: ") + pe.errorString() } };
                    else
                        answer = this->sim->control(doc.object());
                    s->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
                }
            });
        }
    });
}

ControlService::~ControlService()
{
    server.close();
    if (!path.isEmpty())
        QFile::remove(path);
}

bool ControlService::start(const QString &socketPath, QString *error)
{
    // A socket file left behind by an earlier run would make listen fail.
    QLocalServer::removeServer(socketPath);
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(socketPath)) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(socketPath, server.errorString());
        return false;
    }
    // Set only after listening succeeded, so the destructor removes no file when start failed.
    path = socketPath;
    return true;
}
