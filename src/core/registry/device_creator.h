#pragma once

#include "core/lamps/quorv_device.h"
#include "core/logging.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QWaitCondition>
#include <atomic>

// Takes newly created devices to their first information fetch. Lives on the
// GUI thread; `run` is the loop of its own worker thread.
class DeviceCreator final : public QObject, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceCreator)

public:
    explicit DeviceCreator(QObject *parent = nullptr);

    static constexpr int SLEEP_MS = 1000;

    // The loop: hands waiting devices over, newest first, then sleeps
    // SLEEP_MS.
    void run();
    // Any thread; the loop ends within one sleep.
    void stop();
    bool running() const { return m_running.load(); }
    // Any thread: the loop's sleep from now on, for tests that do not wait a
    // second for every lamp.
    void setSleepMs(int ms);

public Q_SLOTS:
    void add_device_slot(const DevicePtr &device);

Q_SIGNALS:
    void adjust_groups_signal(int device_id);

private:
    QMutex m_mutex;
    QWaitCondition m_wake;
    QList<DevicePtr> devices_to_add;
    std::atomic<bool> m_running { true };
    int m_sleepMs = SLEEP_MS; // under m_mutex
};
