#include "http_service.h"

#include "http_connection.h"

#include <QTcpSocket>

HttpService::HttpService(Simulator *sim, QObject *parent)
    : QObject(parent)
    , sim(sim)
{
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = server.nextPendingConnection())
            new HttpConnection(s, this->sim, this);
    });
}

bool HttpService::start(QString *error)
{
    server.setMaxPendingConnections(1000);
    server.setListenBacklogSize(1024);
    if (!server.listen(QHostAddress::AnyIPv4, 80)) {
        *error = QStringLiteral("cannot listen on TCP 80: ") + server.errorString();
        return false;
    }
    return true;
}
