#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class HttpsGet;
class Lamp;
class Simulator;

// An OV lamp's pull update: the information file, the firmware image and the
// web files named by the information file, fetched from the tool's file
// server. The status lasts at least the configured OTA time, so that a poller
// sees it in progress.
class OtaJob final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OtaJob)

public:
    OtaJob(Lamp *lamp, Simulator *sim, QString server, quint16 port, QString type, quint32 source);
    ~OtaJob() override;
    void start();
    void abort();
    QString status() const { return state; }
    int progress() const;
    // Firmware version named by the information file or found in the image.
    QString version() const { return foundVersion; }

signals:
    void finished();

private:
    void fetchNext();
    void fetched();
    void fail(const QString &why);
    void succeed();
    void log(const QString &event, QJsonObject fields);

    Lamp *lamp;
    Simulator *sim;
    QString server;
    quint16 port;
    QString type;
    quint32 source;
    QString state = QStringLiteral("OTA_STATUS_NOT_RUNNING");
    QStringList queue;
    int steps = 1;
    int stepsDone = 0;
    double stepFraction = 0;
    bool infoSeen = false;
    qint64 pulled = 0; // bytes received over all fetches, reply heads included
    QString foundVersion;
    HttpsGet *current = nullptr;
    QElapsedTimer clock;
    QTimer due;
};
