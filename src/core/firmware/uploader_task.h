#pragma once

#include "core/lamps/quorv_device.h"
#include "core/logging.h"

#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>

// One lamp's firmware update. Built on the GUI thread with its lamp and file,
// then moved to an upload worker thread; the upload manager wires the signals
// and emits _start, so start() runs on the worker thread. A task emits
// _upload_done exactly once, before _stopped. A stop request (cancel, or the
// tool closing) ends a blocking step within STOP_BOUND_MS; the task then
// reports CANCELLED and stops.
class UploaderTask : public QObject, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UploaderTask)

public:
    UploaderTask(DevicePtr device, QString filename, QObject *parent = nullptr)
        : QObject(parent)
        , m_device(std::move(device))
        , m_filename(std::move(filename))
    {
        connect(this, &UploaderTask::_start, this, &UploaderTask::start);
    }

    // What closing the tool may wait for a running step, and how often every
    // blocking wait looks at the stop request.
    static constexpr int STOP_BOUND_MS = 5000;
    static constexpr int STOP_SLICE_MS = 100;
    static inline const QString CANCELLED = QStringLiteral("Upload cancelled");

    const DevicePtr &device() const { return m_device; }
    const QString &filename() const { return m_filename; }

    // Any thread. The running step sees the request at its next wait; the
    // task's own thread then gets stopNow().
    void requestStop()
    {
        m_stop = true;
        QMetaObject::invokeMethod(
            this, [this] { stopNow(); }, Qt::QueuedConnection);
    }
    bool stopRequested() const
    {
        const QThread *thread = QThread::currentThread();
        return m_stop || (thread && thread->isInterruptionRequested());
    }
    // For blocking calls that take a cancel flag (HTTP, shell commands).
    const std::atomic<bool> *stopFlag() const { return &m_stop; }

Q_SIGNALS:
    void _start();
    void _progress(int total, int written, float percent, float speed);
    void _upload_done(bool successful, const QString &message);
    void _stopped();
    // How the lamp takes its firmware ("HTTP", "TCP"), once known.
    void routeChosen(const QString &route);

protected Q_SLOTS:
    virtual void start() = 0;

protected:
    // On the task's thread after a stop request, between steps: a task still
    // running reports CANCELLED and stops.
    virtual void stopNow() { }

private:
    std::atomic<bool> m_stop { false };
    DevicePtr m_device;
    QString m_filename;
};
