/*
 * Listens on the control port and each data port, and gives every accepted socket its own session
 * object, which receives the simulator and this service.
 */
#include "update_service.h"

#include "data_session.h"
#include "shell_session.h"

#include <QTcpSocket>

UpdateService::UpdateService(Simulator *sim, QObject *parent)
    : QObject(parent)
    , sim(sim)
{
    connect(&control, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several pending connections, so drain the queue until null.
        while (QTcpSocket *s = control.nextPendingConnection())
            new ShellSession(s, this->sim, this);
    });
}

bool UpdateService::start(const QList<int> &dataPorts, QString *error)
{
    control.setListenBacklogSize(1024);
    if (!control.listen(QHostAddress::AnyIPv4, kControlPort)) {
        *error = QStringLiteral("cannot listen on TCP %1: %2").arg(kControlPort).arg(control.errorString());
        return false;
    }
    for (int port : dataPorts) {
        auto server = std::make_unique<QTcpServer>();
        QTcpServer *s = server.get();
        // The raw pointer stays valid after the move into data, since only ownership moves, not
        // the server.
        connect(s, &QTcpServer::newConnection, this, [this, s] {
            while (QTcpSocket *c = s->nextPendingConnection())
                new DataSession(c, this->sim, this);
        });
        // On failure this server dies on return, while ports opened earlier keep listening.
        if (!s->listen(QHostAddress::AnyIPv4, quint16(port))) {
            *error = QStringLiteral("cannot listen on TCP %1: %2").arg(port).arg(s->errorString());
            return false;
        }
        data.push_back(std::move(server));
    }
    return true;
}
