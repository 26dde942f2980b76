#pragma once

#include "generic/device.h"
#include "logging.h"

#include <QObject>
#include <QString>

// One lamp's firmware update. Built on the GUI thread with its lamp and file,
// then moved to an upload worker thread; the upload manager wires the signals
// and emits _start, so start() runs on the worker thread. A task emits
// _upload_done exactly once, before _stopped.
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

    const DevicePtr &device() const { return m_device; }
    const QString &filename() const { return m_filename; }

Q_SIGNALS:
    void _start();
    void _progress(int total, int written, float percent, float speed);
    void _upload_done(bool successful, const QString &message);
    void _stopped();

protected Q_SLOTS:
    virtual void start() = 0;

private:
    DevicePtr m_device;
    QString m_filename;
};
