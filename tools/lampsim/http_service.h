#pragma once

#include <QList>
#include <QObject>

class HttpWorker;
class QThread;
class Simulator;

// Port 80 for all lamps: each connection belongs to the lamp whose address
// it was made to. Several worker threads serve, each on its own listening
// socket (SO_REUSEPORT), so that a thousand lamps are fetched at once without
// queueing behind each other.
class HttpService final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpService)

public:
    HttpService(Simulator *sim, QObject *parent);
    ~HttpService() override;
    // Binds the listening sockets; the workers start accepting once the
    // event loop runs (connections wait in the backlog until then).
    bool start(QString *error);

private:
    void startWorkers();
    void stopWorkers();

    Simulator *sim;
    QList<int> listeners;
    QList<QThread *> threads;
    QList<HttpWorker *> workers;
};
