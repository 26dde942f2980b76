#pragma once

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class QProcess;

// Puts the lamps' addresses on the greenhouse interface and takes them off
// while a lamp is silent or restarting, so that a lamp that is away is away
// for the network too (connections time out instead of being refused).
// Without an interface it does nothing: the addresses are then the caller's.
class AddressManager final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AddressManager)

public:
    AddressManager(QString iface, QObject *parent);
    ~AddressManager() override;

    bool enabled() const { return !iface.isEmpty(); }
    // Start-up: adds all at once and waits for it.
    bool addNow(const QList<quint32> &addresses, QString *error);
    void add(quint32 address);
    void remove(quint32 address);
    // Shutdown: takes every address this process put there off again.
    void removeAllNow();

private:
    void send(const QByteArray &line);
    QString iface;
    QProcess *process = nullptr;
    QSet<quint32> present;
};
