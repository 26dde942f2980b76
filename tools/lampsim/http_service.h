#pragma once

#include <QObject>
#include <QTcpServer>

class Simulator;

// Port 80 for all lamps: one listening socket; each connection belongs to the
// lamp whose address it was made to.
class HttpService final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpService)

public:
    HttpService(Simulator *sim, QObject *parent);
    bool start(QString *error);

private:
    Simulator *sim;
    QTcpServer server;
};
