#pragma once

#include "fleet.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <memory>
#include <vector>

class AddressManager;
class ControlService;
class DiscoveryService;
class HttpService;
class Journal;
class Lamp;
class UpdateService;

// The greenhouse: every lamp, the address index that the single listening
// socket of each service dispatches by, and the run-time control.
class Simulator final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Simulator)

public:
    struct Options {
        int rebootMs = 3000; // silence after a restart or a network change
        int otaMs = 3000; // shortest time an OTA pull stays in progress
        int driverMs = 2000; // time the light drivers take to take their firmware
        int uploadIdleMs = 1500; // end of an update-service image without an end record
        int replySpreadMs = 100; // discovery replies are spread over this much time
        bool restartResets = false; // a restart resets the lamp's open TCP connections
        QString iface; // greenhouse interface holding the lamp addresses; empty: leave addresses alone
        QString controlPath; // UNIX socket for run-time control; empty: none
    };

    Simulator(const Options &options, Journal *journal, QObject *parent = nullptr);
    ~Simulator() override;

    bool load(const QList<LampConfig> &fleet, QString *error);
    bool start(QString *error);
    void stop();

    const Options &options() const { return opts; }
    Journal &journal() { return *log; }
    const std::vector<std::unique_ptr<Lamp>> &lamps() const { return all; }
    Lamp *lampAt(quint32 address) const { return byAddress.value(address); }
    int addressCount() const { return int(byAddress.size()); }

    // Called by lamps when their addresses or their reachability change.
    bool addressFree(quint32 address, const Lamp *except) const;
    void reindex(Lamp *lamp, const QList<quint32> &before);
    void reachabilityChanged(Lamp *lamp);
    // A master's light goes to the followers of its group.
    void masterLight(const Lamp *master);
    const Lamp *masterOf(const QString &group) const;

    // One control request (see README): {"cmd": ..., "lamp": ..., ...}.
    QJsonObject control(const QJsonObject &request);

signals:
    void quitRequested();

private:
    QList<Lamp *> select(const QJsonValue &selector, QString *error) const;

    Options opts;
    Journal *log;
    std::vector<std::unique_ptr<Lamp>> all;
    QHash<quint32, Lamp *> byAddress;
    AddressManager *addresses = nullptr;
    DiscoveryService *discovery = nullptr;
    HttpService *http = nullptr;
    UpdateService *update = nullptr;
    ControlService *controlService = nullptr;
    bool stopped = false;
};
