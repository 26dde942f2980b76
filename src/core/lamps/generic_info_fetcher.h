#pragma once

#include "core/lamps/quorv_device.h"
#include "core/logging.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>
#include <atomic>

class ResponseQueue;

// Reads one device's documents on a pool thread and queues the resulting
// record for the device manager. Holds the device for the length of the fetch.
class GenericInfoFetcher : public QObject, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GenericInfoFetcher)

public:
    // Throws std::invalid_argument("The IP is not defined for this device")
    // when the device record has no address.
    GenericInfoFetcher(DevicePtr device, ResponseQueue *responseQueue, QObject *parent);
    ~GenericInfoFetcher() override;

    QString ip() const { return m_ip; }
    // The device while it is held: from construction until run() has returned.
    DevicePtr device() const;
    // Runs the fetch once, then logs "Finished fetching info".
    void run();
    // A fetch in progress is never interrupted; with `wait` the caller blocks
    // until it has returned (not when called from the fetch itself).
    void stop(bool wait);
    // Asks a fetch to end early (the tool is closing): a request under way is
    // aborted within a fraction of a second, and the fetch queues no result.
    void cancel();
    bool cancelled() const { return m_cancelled.load(); }
    // The flag cancel() sets, for the lamp client to poll during a request.
    const std::atomic<bool> *cancelFlag() const { return &m_cancelled; }

Q_SIGNALS:
    void working(bool flag);
    void error(const QString &title, const QString &text);
    void finished();

protected:
    QString log_pre() const override { return QStringLiteral("[ife ") + m_ip + QLatin1Char(']'); }
    virtual void send_query() = 0;
    ResponseQueue *responseQueue() const { return m_responseQueue; }
    // Waits `seconds`, measured on the clock; false when cancelled meanwhile.
    bool pause(int seconds);

private:
    mutable QMutex m_mutex;
    QWaitCondition m_runEnded;
    DevicePtr m_device;
    ResponseQueue *m_responseQueue = nullptr;
    QString m_ip;
    bool m_running = false;
    Qt::HANDLE m_runThread = nullptr;
    std::atomic<bool> m_cancelled = false;
    QWaitCondition m_cancelWait;
};
