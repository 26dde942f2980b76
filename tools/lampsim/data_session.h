#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QObject>
#include <QTimer>

class Lamp;
class Simulator;
class QTcpSocket;

// One firmware transfer on a lamp's data port: the lamp greets, takes the
// image (which ends with an Intel HEX end record, or when the sender pauses),
// answers with OK or ERROR lines and closes.
class DataSession final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DataSession)

public:
    DataSession(QTcpSocket *socket, Simulator *sim, QObject *parent);

private:
    void onReadyRead();
    void finish(const QString &end);

    QTcpSocket *socket;
    Simulator *sim;
    Lamp *lamp = nullptr;
    bool wrongGreeting = false;
    bool finished = false;
    qint64 bytes = 0;
    QByteArray head;
    QByteArray tail;
    QCryptographicHash hash { QCryptographicHash::Sha256 };
    QTimer idle;
};
