#pragma once

#include <QObject>
#include <QRandomGenerator>
#include <QUdpSocket>

class Lamp;
class Simulator;
class QNetworkDatagram;

// UDP 50632 for all lamps: one socket, dispatch by the datagram's destination
// address; replies leave from the answering lamp's own address.
class DiscoveryService final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DiscoveryService)

public:
    static constexpr quint16 kPort = 50632;

    DiscoveryService(Simulator *sim, QObject *parent);
    bool start(QString *error);

private:
    void onReadyRead();
    void handle(const QNetworkDatagram &datagram);
    void reply(Lamp *lamp, quint32 via, quint32 to);
    bool sendFrom(quint32 source, quint32 destination, const QByteArray &data, QString *error);

    Simulator *sim;
    QUdpSocket socket;
    QRandomGenerator random;
};
