#pragma once

#include <QList>
#include <QObject>
#include <QTcpServer>
#include <memory>
#include <vector>

class Simulator;

// The lamps' TCP update service: the command shell on 50630 and the data
// port(s) that take the firmware image. One listening socket per port.
class UpdateService final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateService)

public:
    static constexpr quint16 kControlPort = 50630;

    UpdateService(Simulator *sim, QObject *parent);
    bool start(const QList<int> &dataPorts, QString *error);

private:
    Simulator *sim;
    QTcpServer control;
    std::vector<std::unique_ptr<QTcpServer>> data;
};
