/*
 * Takes over a listening descriptor and gives each pending socket its own HttpConnection, draining
 * the queue because one signal can cover several arrivals.
 */
#include "http_worker.h"

#include "http_connection.h"

#include <QTcpSocket>

HttpWorker::HttpWorker(Simulator *sim)
    : sim(sim)
    , server(this)
{
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = server.nextPendingConnection())
            new HttpConnection(s, this->sim, this);
    });
}

bool HttpWorker::serve(qintptr listener)
{
    server.setMaxPendingConnections(1000);
    return server.setSocketDescriptor(listener);
}
