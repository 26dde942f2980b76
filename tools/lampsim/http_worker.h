#pragma once

#include <QObject>
#include <QTcpServer>

class Simulator;

// One web-server thread: accepts from its own listening socket on port 80
// (the kernel spreads connections over the workers' sockets) and serves them
// on its own event loop.
class HttpWorker final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpWorker)

public:
    explicit HttpWorker(Simulator *sim);
    // Runs in the worker's thread; takes over the listening descriptor.
    bool serve(qintptr listener);

private:
    Simulator *sim;
    QTcpServer server;
};
