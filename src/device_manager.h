#pragma once

#include "generic/device.h"
#include "generic/response_queue.h"
#include "logging.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>

#include <memory>

class DeviceTreeSink;
class M7ControllerManager;
class QThreadPool;
class QTimer;

// The registry of every lamp found and the scheduler that keeps it current:
// scans, retries of missing lamps, locks and information fetches. Lives on the
// GUI thread; its pipeline and retry passes run on worker threads.
class DeviceManager final : public QObject, public Logging
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceManager)

public:
    // `tree` receives the devices once fetched (the lamp tree model).
    DeviceManager(DeviceTreeSink *tree, QObject *parent = nullptr);
    ~DeviceManager() override;

    bool scanning() const;
    // Requests a scan; `delay` is taken as milliseconds by the scan timer.
    void scan(double delay = 0.0, bool force_all = false);
    void abort_scan();
    void look_for(const DevicePtr &device, double delay = 1.0, bool lock_device = false);
    void reboot_devices(const QList<DevicePtr> &devices, bool safe);
    QList<DevicePtr> get_unseen() const;
    void remove_unseen();
    void remove_device(const DevicePtr &device);
    // A copy of the registry.
    QList<DevicePtr> devices() const;
    DevicePtr device(int id) const;
    void stop();

public Q_SLOTS:
    void found_device(const Record &record);

Q_SIGNALS:
    void scan_started();
    void scan_stopped();
};
