#pragma once

#include <QLocalServer>
#include <QObject>

class Simulator;

// Run-time control over a UNIX socket: one JSON request per line, one JSON
// answer per line. A filesystem socket works from every network namespace,
// so tests in the workstation namespace reach the simulator in the greenhouse.
class ControlService final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ControlService)

public:
    ControlService(Simulator *sim, QObject *parent);
    ~ControlService() override;
    bool start(const QString &path, QString *error);

private:
    Simulator *sim;
    QLocalServer server;
    QString path;
};
