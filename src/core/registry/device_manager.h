#pragma once

#include "core/discovery/turn_slice.h"
#include "core/lamps/quorv_device.h"
#include "core/lamps/response_queue.h"
#include "core/logging.h"
#include "core/thread_stopper.h"

#include <QHash>
#include <QList>
#include <QMultiMap>
#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <atomic>
#include <memory>
#include <optional>

class DeviceCreator;
class DeviceTreeSink;
class DeviceUpdater;
class M7ControllerManager;
class QThread;
class QThreadPool;
class QTimer;
class RetryPasses;
class UpdateQueue;

// The registry of every lamp found and the scheduler that keeps it current:
// scans, retries of missing lamps, locks and information fetches. Lives on the
// GUI thread; its pipeline and retry passes run on worker threads.
class DeviceManager final : public QObject, public Logging {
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
    // The id of the registered lamp that holds `ip` as one of its addresses
    // (the one the tool uses, or a wired or wireless one from discovery or its
    // documents); 0 when none does.
    int deviceWithAddress(const QString &ip) const;
    // The registered lamps whose records hold the address now, by id.
    QList<DevicePtr> devicesNoting(const QString &address) const;
    // The addresses deviceWithAddress looks at, working address first; empty ones left out.
    static QStringList addressesOf(const Record &record);
    void stop();

    // The pipeline's updater; the group control deletes keys of its `added`
    // map (DeviceUpdater::remove_group) after moving lamps between groups.
    DeviceUpdater *device_updater() const { return m_deviceUpdater; }

    // Process-wide pool limit for information fetches.
    static int max_threads();
    // How long one turn of the GUI thread's loop starts fetches that are due
    // at once: a thousand new lamps come due together after a scan. Half of
    // the 8 ms a turn may give to a burst; the replies have the other half.
    static constexpr int FETCH_SLICE_MS = 4;
    void setFetchSliceMs(int ms) { m_fetchSlice.setMs(ms); }

    // The scan window: how long a scan listens, and how long each reply keeps
    // it open. Two sources of one lamp heard within it answer at once.
    static constexpr int SCAN_TIMEOUT_MS = 3000;
    // A lamp that was rebooting is fetched this many seconds after it answers,
    // once its web server is up.
    static constexpr double REBOOT_FETCH_DELAY = 3.0;
    // Tests shorten these, the retry passes' interval and the creator's
    // sleep, so as not to sit through them. GUI thread.
    int scanTimeoutMs() const { return m_scanTimeoutMs; }
    void setScanTimeoutMs(int ms);
    double rebootFetchDelay() const { return m_rebootFetchDelay; }
    void setRebootFetchDelay(double seconds) { m_rebootFetchDelay = seconds; }
    int retryIntervalMs() const;
    void setRetryIntervalMs(int ms);
    // How long the creator sleeps between hand-overs of new lamps.
    void setCreatorSleepMs(int ms);

public Q_SLOTS:
    void found_device(const Record &record);

Q_SIGNALS:
    void scan_started();
    void scan_stopped();
    void _add_device_signal(const DevicePtr &device);
    // A lamp's documents were read (or not) and merged into its record; on
    // the response worker: connect queued.
    void deviceFetched(const DevicePtr &device, bool succeeded);

private Q_SLOTS:
    void _do_scan();
    void adjust_groups_slot(int device_id);
    void append_device_slot(const DevicePtr &device);
    void clean_groups_slot();
    void appendPending();

private:
    void _found_device(const Record &record);
    void _create_device(int id, const Record &record);
    void _stop_scan(bool timeout);
    void get_info_for_device(const DevicePtr &device, double delay = 0.0);
    // For a lamp that answers before it may be fetched again.
    void fetchWhenDue(const DevicePtr &device, double delay);
    void _fetch_device_info(const DevicePtr &device);
    void armDelayedFetches();
    void runDueFetches();
    void startFetchesNow();
    // Response worker.
    void _update_device(int id, bool succeeded, const Record &record);
    void response_loop();
    // The id the record's lamp has, or gets: a lamp whose serial hashes to
    // the id of another lamp gets the next free id. 0 when none can be formed.
    // Under dm_lock.
    int deviceIdFor(const Record &record, DevicePtr *known);
    // Drops the device from the registry, if it is the one registered.
    void unregister(const DevicePtr &device);
    // Records where a reply for a known lamp came from; a second source for
    // the same interface answering at the same time is an address conflict.
    void noteSource(const DevicePtr &device, const Record &reply);
    // The network fields only discovery gives, from a known lamp's reply: the
    // record follows its lamp.
    void refreshFromReply(const DevicePtr &device, const Record &reply);
    // No other record keeps `address` once `holder`'s lamp answers there.
    void releaseAddress(const DevicePtr &holder, const QString &address);
    // At the end of a scan: a conflicted lamp heard from one source alone follows it.
    void settleConflicts();
    // Why a fetch result is another lamp's documents, or empty.
    static QString foreignDocuments(const DevicePtr &device, const Record &record);
    // Retry worker.
    void handle_retrying_devices();

    // Registry, retry set, lock table, _last_scan_at and the updater's `added`.
    mutable QRecursiveMutex dm_lock;
    DeviceTreeSink *m_tree = nullptr;
    QList<DevicePtr> m_pendingAppends;
    // Documented members keep their names; where an accessor carries the
    // documented name (devices(), scanning(), device_updater()), the member
    // behind it is our own m_camelCase.
    std::unique_ptr<M7ControllerManager> m7_ctrl;
    QHash<int, DevicePtr> m_devices;
    // Lower-case serial to the id its lamp was registered under.
    QHash<QString, int> m_idBySerial;
    QHash<int, double> _locked_devices;
    double _last_scan_at = 0;

    // Start of the current or latest scan, in QuorvDevice::monotonicMsecs(); GUI thread.
    qint64 m_scanStartedMs = 0;
    // Which interface a conflicted lamp's sources answer on (true: wired); GUI thread.
    QHash<int, bool> m_conflictWired;
    bool m_scanning = false;
    bool _next_scan_force_all = false;
    int m_scanTimeoutMs = SCAN_TIMEOUT_MS;
    double m_rebootFetchDelay = REBOOT_FETCH_DELAY;
    QTimer *scan_delay = nullptr;
    QTimer *scan_timeout = nullptr;
    // Fetches waiting for their delay (pool full, a lamp back from a reboot)
    // by due time in QuorvDevice::monotonicMsecs(); one timer for them all.
    QMultiMap<qint64, DevicePtr> m_delayedFetches;
    QTimer *m_delayedFetchTimer = nullptr;
    // Fetches asked for without a delay, in order, started in slices.
    QList<DevicePtr> m_fetchesNow;
    TurnSlice m_fetchSlice { this, [this] { startFetchesNow(); }, FETCH_SLICE_MS };
    // Mirrors scan_delay being active, for the retry worker.
    std::atomic<bool> m_scanPending { false };
    std::atomic<bool> m_stopped { false };

    QThreadPool *_threadpool = nullptr;
    std::unique_ptr<ResponseQueue> response_queue;
    std::unique_ptr<UpdateQueue> _update_queue;
    DeviceCreator *device_creator = nullptr;
    DeviceUpdater *m_deviceUpdater = nullptr;
    OwnedThread m_creatorThread;
    OwnedThread m_updaterThread;
    OwnedThread m_responseThread;

    // The retry set (`_retry_devices`) and the passes on their own thread.
    std::unique_ptr<RetryPasses> m_retryPasses;
};
