#pragma once

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QTimer>

class Lamp;
class Simulator;
class QTcpSocket;

// One connection to a lamp's command shell (port 50630). Commands end with a
// line break (CR, LF or both); a command sent without one is taken after a
// short pause. Replies end with the prompt ">"; "bye" and "reboot" close.
class ShellSession final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ShellSession)

public:
    ShellSession(QTcpSocket *socket, Simulator *sim, QObject *parent);

private:
    void onReadyRead();
    void takeLines(bool flushPartial);
    void runNext();
    void execute(const QString &command);
    void send(const QByteArray &text, bool close = false);
    void journal(const QString &command, const QByteArray &reply);

    QTcpSocket *socket;
    Simulator *sim;
    Lamp *lamp = nullptr;
    QByteArray buffer;
    QStringList pending;
    bool busy = false;
    bool driversDone = false;
    bool closing = false;
    QTimer partial;
};
