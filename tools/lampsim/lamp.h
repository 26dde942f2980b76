#pragma once

#include "fleet.h"
#include "http_types.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <memory>

class OtaJob;
class Simulator;

// What the lamp made of a received firmware image.
struct ImageResult {
    QStringList ok; // OK entries ("Runtime", "Driver")
    QString error; // set when the lamp refuses the image
};

// One simulated lamp: its settings (what a factory reset brings back and what
// the documents show) and its run-time life (restarts, silence, OTA).
class Lamp final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Lamp)

public:
    Lamp(const LampConfig &config, Simulator *sim);
    ~Lamp() override;

    const LampConfig &state() const { return cur; }
    const QString &serial() const { return cur.serial; }
    // The address used for the lamp in journal lines: wired if it has one.
    QString label() const;
    QList<quint32> addresses() const;
    bool isWifiAddress(quint32 address) const;
    // Whether the lamp answers on this address right now.
    bool reachableVia(quint32 address) const;
    bool online() const { return up; }
    QString runningFirmware() const;
    qint64 uptimeSeconds() const;
    QDateTime clock() const;
    QString otaStatus() const;
    int otaProgress() const;

    // Discovery reply datagram leaving through the interface of `via`.
    QByteArray discoveryReply(quint32 via) const;
    // Whether a broadcast to `destination` reaches the interface of `via`.
    bool hearsBroadcast(quint32 via, quint32 destination) const;
    // Command 4: wired MAC (six bytes; all FF addresses every lamp).
    bool addressedBy(const QByteArray &mac) const;
    // Returns false (and the reason) when the settings cannot be taken.
    bool applyNetwork(bool dhcp, const QString &ip, const QString &mask, const QString &gateway, const QString &dns1,
                      const QString &dns2, const QString &via, QString *reason);

    HttpReply handle(const HttpRequest &request);
    // Version an image names with "FWVERSION=x.y.z" in its first 64 KiB; empty when none.
    static QString versionIn(const QByteArray &head);
    bool takesHttpUpload() const { return cur.update == QLatin1String("http"); }
    bool takesTcpUpdate() const { return cur.update == QLatin1String("tcp"); }
    // A received image: `head` is its first bytes (the version marker is looked for there).
    ImageResult imageReceived(const QByteArray &head, qint64 bytes);
    bool hasDriverImage() const { return driverImagePending; }
    // Whether the next update-service connection is to get a wrong greeting.
    bool takeBadGreeting();

    void reboot(const QString &type, int afterMs);
    // Run-time control: faults, state overlay.
    bool setFaults(const QJsonObject &faults, QString *error);
    // The lamp leaves the network in the middle of an update (vanish_after):
    // from now on it is silent, until that switch is cleared.
    void vanish(const QString &during);
    bool overlay(const QJsonObject &state, QString *error);
    QJsonObject describe(bool full) const;

    // Followers of the group take the master's light.
    void followLight(const QList<int> &intensities);

Q_SIGNALS:
    // A restart (not a Wi-Fi rejoin) with --restart-resets: the lamp's open
    // TCP connections are gone, as a real lamp forgets them.
    void connectionsLost();

private:
    HttpReply document(const QByteArray &path, const HttpRequest &request);
    HttpReply intensityCgi(const class CgiQuery &q);
    HttpReply scheduleCgi(const class CgiQuery &q);
    HttpReply configCgi(const class CgiQuery &q, const HttpRequest &request);
    HttpReply otaStart(const class CgiQuery &q);
    void touched();
    void goAway(int ms, const QString &why, bool wifiOnly = false);
    void comeBack();
    void reindex(const QList<quint32> &before);

    Simulator *sim;
    LampConfig initial;
    LampConfig cur;
    bool up = true;
    bool wifiAway = false; // Wi-Fi reconnecting after a change
    bool safeMode = false;
    bool applyOnBoot = false; // the next boot runs the pending firmware
    std::optional<QString> pendingFirmware;
    bool driverImagePending = false;
    int badGreetingsLeft = 0;
    qint64 uptimeBase = 0;
    QElapsedTimer sinceBoot;
    QTimer awayTimer;
    QTimer wifiTimer;
    std::unique_ptr<OtaJob> ota;
    QString otaFinal = QStringLiteral("OTA_STATUS_NOT_RUNNING");
};
