/*
 * Finds lamps by discovery, keeps them by id and fetches their details. A scan sends a discovery
 * and starts a timeout; each reply reaches found_device, which creates a lamp or has a known one
 * fetched on the thread pool. Results travel through response_queue to the response thread, which
 * updates the lamp and hands it on through _update_queue. Lamps that stay silent go to
 * _retry_devices, and short-lived timer threads run passes over them. dm_lock guards the lamp,
 * retry and lock tables, which several threads use, and is released before lengthy work such as
 * sending or fetching.
 */
#include "device_manager.h"

#include "device_creator.h"
#include "device_updater.h"
#include "exceptions.h"
#include "fetcher_runner.h"
#include "generic/controller/device_controller.h"
#include "generic/device_tree_sink.h"
#include "generic/infofetcher.h"
#include "m7/device.h"
#include "m7/manager.h"
#include "utils.h"

#include <QDateTime>
#include <QMetaObject>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <functional>

namespace {

// Counted from the last accepted reply, since _found_device restarts the timer.
constexpr int SCAN_TIMEOUT_MS = 3000;
constexpr int RETRY_INTERVAL_MS = 3000;
constexpr int RETRIES = 3;
// This and the next value are in seconds, unlike the intervals above.
constexpr double BROADCAST_INTERVAL = 20.0;
constexpr double REBOOT_FETCH_DELAY = 3.0;

double now()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Seconds as the console shows them: 1.0, 0.5, 2000.0.
QString secondsText(double value)
{
    QString text = QString::number(value);
    // 2000 prints as "2000" and gets ".0", while 1000000 prints as "1e+06" and stays as it is.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

QString fetcherText(const GenericInfoFetcher *fetcher)
{
    return QStringLiteral("<%1 %2>").arg(QString::fromLatin1(fetcher->metaObject()->className()), fetcher->ip());
}

} // namespace

// A one-shot timer whose callback runs on a short-lived thread of its own;
// cancelling it before it fires skips the callback.
class DeviceManager::RetryTimer final {
public:
    RetryTimer(int msecs, std::function<void()> callback)
    {
        m_thread.reset(QThread::create([this, msecs, callback = std::move(callback)] {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Returns true when cancelled and false when the time is up. The condition is also
            // checked before the first sleep, so a cancel that comes before the thread waits is
            // not lost.
            if (m_cv.wait_for(lock, std::chrono::milliseconds(msecs), [this] { return m_cancelled; }))
                return;
            // The callback runs unlocked, so cancel() does not block behind a long pass.
            lock.unlock();
            callback();
        }));
        m_thread->setObjectName(QStringLiteral("RetryPassThread"));
    }
    // Waits for the thread, because its function uses the members of this object. It must
    // therefore not run on the timer's own thread, which would wait for itself.
    ~RetryTimer()
    {
        cancel();
        m_thread->wait();
    }
    RetryTimer(const RetryTimer &) = delete;
    RetryTimer &operator=(const RetryTimer &) = delete;

    void start() { m_thread->start(); }
    void cancel()
    {
        // The flag changes under the mutex, so the wake-up cannot fall between the waiter's check
        // and its sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
        m_cv.notify_all();
    }
    bool finished() const { return m_thread->isFinished(); }
    void wait() { m_thread->wait(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_cancelled = false;
    std::unique_ptr<QThread> m_thread;
};

int DeviceManager::max_threads()
{
#ifdef Q_OS_MACOS
    return 50;
#else
    return 200;
#endif
}

DeviceManager::DeviceManager(DeviceTreeSink *tree, QObject *parent)
    : QObject(parent)
    , m_tree(tree)
{
    m7_ctrl = std::make_unique<M7ControllerManager>();
    connect(m7_ctrl.get(), &M7ControllerManager::device_info, this, &DeviceManager::found_device);

    scan_delay = new QTimer(this);
    scan_delay->setSingleShot(true);
    connect(scan_delay, &QTimer::timeout, this, &DeviceManager::_do_scan);
    scan_timeout = new QTimer(this);
    scan_timeout->setSingleShot(true);
    scan_timeout->setTimerType(Qt::PreciseTimer);
    scan_timeout->setInterval(SCAN_TIMEOUT_MS);
    connect(scan_timeout, &QTimer::timeout, this, [this] { _stop_scan(true); });

    _threadpool = QThreadPool::globalInstance();
    // This is the application's global pool, so the limit also holds for other users of it.
    _threadpool->setMaxThreadCount(max_threads());

    response_queue = std::make_unique<ResponseQueue>();
    _update_queue = std::make_unique<UpdateQueue>();
    m_deviceCreator = new DeviceCreator(this);
    m_deviceUpdater = new DeviceUpdater(_update_queue.get(), this);

    // Connected before the threads start, so that no device of the first
    // scan can miss the creator.
    connect(this, &DeviceManager::_add_device_signal, m_deviceCreator, &DeviceCreator::add_device_slot,
            Qt::DirectConnection);
    // Queued, so the slot runs on the manager's thread. By then _create_device has entered the
    // lamp in m_devices, where adjust_groups_slot looks it up.
    connect(m_deviceCreator, &DeviceCreator::adjust_groups_signal, this, &DeviceManager::adjust_groups_slot,
            Qt::QueuedConnection);
    connect(m_deviceUpdater, &DeviceUpdater::cleanup_device_groups_signal, this, &DeviceManager::clean_groups_slot,
            Qt::QueuedConnection);
    connect(m_deviceUpdater, &DeviceUpdater::updater_append_device_signal, this, &DeviceManager::append_device_slot,
            Qt::QueuedConnection);

    DeviceCreator *creator = m_deviceCreator;
    DeviceUpdater *updater = m_deviceUpdater;
    // The thread uses a plain pointer; the creator is a child of the manager, and stop() joins the
    // thread before children are deleted.
    m_creatorThread.reset(QThread::create([creator] { creator->run(); }));
    m_creatorThread->setObjectName(QStringLiteral("SetupCreatorThread"));
    m_updaterThread.reset(QThread::create([updater] { updater->run(); }));
    m_updaterThread->setObjectName(QStringLiteral("SetupUpdaterThread"));
    m_responseThread.reset(QThread::create([this] { response_loop(); }));
    m_responseThread->setObjectName(QStringLiteral("InfoFetcherUpdater"));
    m_creatorThread->start();
    m_updaterThread->start();
    m_responseThread->start();
}

// The order matters: stop() joins the threads that use the queues and lamps, and only then are the
// fetchers and the lamp table taken down.
DeviceManager::~DeviceManager()
{
    stop();
    // Fetchers are children that point at the response queue; they go first.
    qDeleteAll(findChildren<GenericInfoFetcher *>(Qt::FindDirectChildrenOnly));
    QMutexLocker locker(&dm_lock());
    m_devices.clear();
}

bool DeviceManager::scanning() const
{
    return m_scanning;
}

// Starting a timer that is already running restarts it, so requests close together end in one
// scan, with the delay and force_all of the last.
void DeviceManager::scan(double delay, bool force_all)
{
    if (delay > 0)
        log("Scheduling scan", QStringLiteral("in %1s").arg(secondsText(delay)));
    else
        log("Scheduling scan", "now");
    m_scanning = true;
    _next_scan_force_all = force_all;
    log(QStringLiteral("Scan in %1s").arg(secondsText(delay)), "Schedule future scans: ");
    // The delay is named in seconds but the timer counts it in milliseconds.
    m_scanPending.store(true);
    scan_delay->start(qMax(0, qRound(delay)));
}

void DeviceManager::_do_scan()
{
    log("Doing scan");
    m_scanPending.store(false);
    QList<DevicePtr> chosen;
    {
        QMutexLocker locker(&dm_lock());
        // The retry list narrows a scan. With ten known lamps and two on the list, just those two
        // are prepared; an empty list or force_all takes all ten.
        if (!_retry_devices.isEmpty() && !_next_scan_force_all) {
            for (const int id : std::as_const(_retry_devices)) {
                if (const DevicePtr device = m_devices.value(id))
                    chosen << device;
            }
        } else {
            chosen = m_devices.values();
        }
    }
    for (const DevicePtr &device : std::as_const(chosen)) {
        const DeviceStates state = device->state();
        if (state == DeviceStates::BUSY)
            continue;
        // Lamps already SCANNING keep their retry count, so a scan requested by a retry pass does
        // not start the count anew. REBOOTING lamps keep their state, which the retry passes treat
        // differently.
        if (state != DeviceStates::SCANNING && state != DeviceStates::REBOOTING) {
            log(QStringLiteral(" - Setting up device: %1 - %2")
                    .arg(device->value(QStringLiteral("ip")).toString(), device->state_string()));
            device->setStateAndRetries(DeviceStates::SCANNING, RETRIES);
        }
    }
    // Sent after the states are set: while the retry list is not empty, _found_device drops
    // replies from known lamps that are neither SCANNING nor on the list.
    m7_ctrl->send_discovery();
    scan_timeout->setInterval(SCAN_TIMEOUT_MS);
    Q_EMIT scan_started();
    scan_timeout->start();
}

// Entry point for discovery replies. Exceptions from _found_device end here, because Qt does not
// support letting them leave a slot, and one bad reply must not stop the next.
void DeviceManager::found_device(const Record &record)
{
    if (m_stopped.load())
        return;
    try {
        _found_device(record);
    } catch (const InvalidDeviceException &e) {
        if (DeviceController *controller = m7_ctrl->controller())
            controller->invalid_device(e.message());
    } catch (const KTException &e) {
        log(e.message() + QLatin1Char(':'), record);
    } catch (...) {
        log_exc("Refused discovery reply:", record);
    }
}

void DeviceManager::_found_device(const Record &record)
{
    int id = 0;
    try {
        id = make_device_id(record);
    } catch (const std::exception &) {
        id = 0;
    }
    // Since 0 stands for failure, a record whose hash or MAC happens to give 0 is refused as well.
    if (id == 0)
        throw KTException(QStringLiteral("Could not generate device id"));

    DevicePtr device;
    {
        QMutexLocker locker(&dm_lock());
        device = m_devices.value(id);
    }
    if (device) {
        {
            QMutexLocker locker(&dm_lock());
            const auto lock = _locked_devices.constFind(id);
            if (lock != _locked_devices.constEnd()) {
                // With a lock until 100.0, a reply at 99.5 is ignored, and one at 100.5 removes
                // the entry and is handled.
                if (now() > *lock) {
                    log("Unlocking device:", device->toString());
                    _locked_devices.remove(id);
                } else {
                    log("Ignoring locked device:", device->toString());
                    return;
                }
            }
        }
        const DeviceStates state = device->state();
        {
            QMutexLocker locker(&dm_lock());
            const bool notWanted =
                state != DeviceStates::SCANNING && !_retry_devices.isEmpty() && !_retry_devices.contains(id);
            // A lamp in UPDATING already has a fetch under way or scheduled, so a further reply
            // must not start a second one. The reply still proves it is there, which takes it off
            // the retry list.
            if (state == DeviceStates::UPDATING || state == DeviceStates::BUSY || notWanted) {
                _retry_devices.remove(id);
                return;
            }
        }
        // A lamp that answers while rebooting gets a moment to bring its web
        // server up; a failed fetch then sends it back to the retries.
        if (state == DeviceStates::REBOOTING)
            device->setWasRebooting(true);
        if (device->ready_for_update())
            get_info_for_device(device, device->was_rebooting() ? REBOOT_FETCH_DELAY : 0.0);
    } else {
        _create_device(id, record);
    }
    // A reply at 2.5 s moves the end of the scan from 3 s to 5.5 s. Replies that returned early
    // above do not extend it.
    if (scan_timeout->isActive())
        scan_timeout->start();
}

void DeviceManager::_create_device(int id, const Record &record)
{
    const QVariant modelValue = record.value(QStringLiteral("model"));
    const QString model = modelValue.toString().toUpper();
    // Letter case does not matter, and all three models become an M7Device. Any other model throws
    // before the lamp is announced or registered.
    if (model != QLatin1String("M7") && model != QLatin1String("OV") && model != QLatin1String("WK")) {
        const QString modelText = modelValue.isValid() ? modelValue.toString() : QStringLiteral("None");
        throw InvalidDeviceException(
            QStringLiteral("Could not create instance of %1 device: %2").arg(modelText, record.toString()));
    }
    const DevicePtr device = makeDevicePtr(new M7Device(id, record));
    // The connection is direct, so the creator's slot runs inside this statement, before the lamp
    // gets its SEEN state and its place in m_devices.
    Q_EMIT _add_device_signal(device);
    device->setState(DeviceStates::SEEN);
    {
        QMutexLocker locker(&dm_lock());
        m_devices.insert(id, device);
    }
    log(QStringLiteral("Created new %1 device: %2").arg(modelValue.toString(), device->toString()));
}

void DeviceManager::adjust_groups_slot(int device_id)
{
    const DevicePtr device = this->device(device_id);
    // The lamp may have been removed while the signal was queued.
    if (!device)
        return;
    if (device->ready_for_update())
        get_info_for_device(device, device->was_rebooting() ? REBOOT_FETCH_DELAY : 0.0);
}

void DeviceManager::get_info_for_device(const DevicePtr &device, double delay)
{
    if (device->state() == DeviceStates::BUSY)
        return;
    // Set before the delay begins, so that replies arriving during the wait are dropped instead of
    // scheduling another fetch.
    device->setState(DeviceStates::UPDATING);
    // Precise: a coarse timer may fire up to 5% early, and a rebooting lamp
    // needs its full 3 s before its web server answers.
    QTimer::singleShot(qMax(0, qRound(delay * 1000)), Qt::PreciseTimer, this,
                       [this, device] { _fetch_device_info(device); });
}

void DeviceManager::_fetch_device_info(const DevicePtr &device)
{
    // stop() may have run while the delay was counting.
    if (m_stopped.load())
        return;
    log("Updating device:", device->toString());
    GenericInfoFetcher *fetcher = nullptr;
    try {
        // The fetcher gets the manager as its parent argument; stop() and the destructor look for
        // fetchers among the manager's direct children.
        fetcher = device->get_info(response_queue.get(), this);
    } catch (...) {
        log_exc("Could not create a fetcher for", device->toString());
    }
    if (!fetcher) {
        // Left UPDATING, the lamp's replies would be dropped for good.
        device->setState(DeviceStates::MISSING);
        return;
    }
    const QString text = fetcherText(fetcher);
    log("try to start fetcher :", text);
    auto *runner = new FetcherRunner(fetcher);
    if (_threadpool->tryStart(runner)) {
        log("fetcher", text, "started");
        return;
    }
    // The pool takes ownership of a runner only when tryStart succeeds.
    delete runner;
    log("Threadpool busy, could not start", device->toString());
    // The upper bound is exclusive, so the wait is 2 to 10 s. Random waits spread out lamps that
    // were turned away together.
    const int seconds = int(QRandomGenerator::global()->bounded(2, 11));
    log("new attempt in", seconds, "sek");
    get_info_for_device(device, seconds);
}

// Ends a scan. After a timeout, with lamp 1 SEEN, lamp 2 SCANNING and lamp 3 REBOOTING, lamp 2
// becomes MISSING, lamp 3 keeps its state, and both go on the retry list. Without a timeout the
// states change the same way but nothing is added to the list.
void DeviceManager::_stop_scan(bool timeout)
{
    scan_timeout->stop();
    scan_delay->stop();
    m_scanPending.store(false);
    m_scanning = false;
    bool retrying = false;
    const QList<DevicePtr> all = devices();
    for (const DevicePtr &device : all) {
        const DeviceStates state = device->state();
        if (state == DeviceStates::BUSY || state == DeviceStates::SEEN || state == DeviceStates::UPDATING)
            continue;
        if (state != DeviceStates::REBOOTING)
            device->setState(DeviceStates::MISSING);
        if (timeout) {
            QMutexLocker locker(&dm_lock());
            _retry_devices.insert(device->id());
        }
    }
    {
        QMutexLocker locker(&dm_lock());
        retrying = !_retry_devices.isEmpty();
    }
    if (retrying)
        schedule_retry_pass();
    Q_EMIT scan_stopped();
}

void DeviceManager::abort_scan()
{
    {
        QMutexLocker locker(&dm_lock());
        // Cleared before _stop_scan, which would otherwise find the lamps and schedule another
        // pass.
        _retry_devices.clear();
    }
    _stop_scan(false);
    cancel_last_retry_pass();
}

void DeviceManager::schedule_retry_pass()
{
    std::lock_guard<std::mutex> lock(m_retryTimersMutex);
    // Checked under the mutex that stop() takes after setting the flag. A timer is therefore
    // either in the list in time to be cancelled there or never made.
    if (m_stopped.load())
        return;
    // Forget the timers whose threads are over.
    for (auto it = m_retryTimers.begin(); it != m_retryTimers.end();) {
        // Destroying a timer waits for its thread, so only finished ones are erased. The timer
        // whose pass is calling this function is still running and stays.
        if ((*it)->finished())
            it = m_retryTimers.erase(it);
        else
            ++it;
    }
    auto timer = std::make_shared<RetryTimer>(RETRY_INTERVAL_MS, [this] {
        // Two chains may be running; their passes take turns.
        std::lock_guard<std::mutex> pass(m_passMutex);
        if (m_stopped.load())
            return;
        try {
            handle_retrying_devices();
        } catch (...) {
            log_exc("Retry pass failed");
        }
    });
    // Listed before it starts, so that stop() and join_retry_timers can find it.
    m_retryTimers.append(timer);
    m_lastRetryTimer = timer;
    timer->start();
}

void DeviceManager::cancel_last_retry_pass()
{
    std::lock_guard<std::mutex> lock(m_retryTimersMutex);
    // Gives null once the timer has been erased, and then there is nothing to cancel.
    if (const auto timer = m_lastRetryTimer.lock())
        timer->cancel();
}

void DeviceManager::join_retry_timers(bool all)
{
    for (;;) {
        QList<std::shared_ptr<RetryTimer>> timers;
        {
            std::lock_guard<std::mutex> lock(m_retryTimersMutex);
            // The list is taken out and the mutex released before waiting, because a pass being
            // waited for may need it in schedule_retry_pass. The outer loop picks up timers added
            // meanwhile.
            timers.swap(m_retryTimers);
        }
        if (timers.isEmpty())
            return;
        for (const auto &timer : std::as_const(timers)) {
            if (all)
                timer->cancel();
            timer->wait();
        }
    }
}

// One retry pass, run on a timer thread. Each lamp that is neither BUSY nor REBOOTING spends one
// retry; with 3 left it takes part in three passes and is skipped in the fourth. The chain goes on
// only while a pass handles at least one lamp beyond those for which it requests a scan.
void DeviceManager::handle_retrying_devices()
{
    log("Handling retrying lamps");
    QList<DevicePtr> retrying;
    {
        QMutexLocker locker(&dm_lock());
        // Copied under the lock, so the passes do not hold it while they send. Ids whose lamp has
        // been removed are skipped.
        for (const int id : std::as_const(_retry_devices)) {
            if (const DevicePtr device = m_devices.value(id))
                retrying << device;
        }
    }
    if (retrying.isEmpty()) {
        log(" - No missing lamps");
        return;
    }
    QStringList missing;
    for (const DevicePtr &device : std::as_const(retrying))
        missing << QStringLiteral("%1 - %2").arg(device->value(QStringLiteral("ip")).toString(),
                                                 device->state_string());
    log(QStringLiteral(" - Current missing: ") + missing.join(QStringLiteral(", ")));

    int processed = 0;
    for (const DevicePtr &device : std::as_const(retrying)) {
        const DeviceStates state = device->state();
        if (state == DeviceStates::BUSY)
            continue;
        // Rebooting lamps are asked until they are back.
        if (state != DeviceStates::REBOOTING) {
            const int retries = device->retries();
            if (retries <= 0)
                continue;
            device->setRetries(retries - 1);
        }
        // SCANNING without a pending scan leads to a new scan instead of a single resend. The lamp
        // is not counted as processed, so it does not keep this chain alive.
        if (state == DeviceStates::SCANNING && !m_scanPending.load()) {
            // The scan timers live on the GUI thread.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Checked again because stop() may run before this queued call does.
                    if (!m_stopped.load())
                        scan();
                },
                Qt::QueuedConnection);
            continue;
        }
        ++processed;
        try {
            m7_ctrl->controller()->resend_discovery(device->value(QStringLiteral("ip")).toString());
        } catch (const std::exception &e) {
            log(QStringLiteral(" - Could not resend discovery : %1").arg(QString::fromUtf8(e.what())));
        }
    }

    log(" - Restart missing lamps");
    bool broadcast = false;
    {
        QMutexLocker locker(&dm_lock());
        const double current = now();
        // Passes come about every 3 s but broadcast more rarely: after one at 100.0, a pass at
        // 118.0 does not, and one at 121.0 does. Check and update share one lock, so the interval
        // is claimed once.
        if (current - _last_scan_at > BROADCAST_INTERVAL) {
            _last_scan_at = current;
            broadcast = true;
        }
    }
    if (broadcast && !m_scanPending.load())
        m7_ctrl->send_discovery();

    if (processed > 0)
        schedule_retry_pass();
    else
        log(" - No processed devices, stop retrying");
}

void DeviceManager::look_for(const DevicePtr &device, double delay, bool lock_device)
{
    log("Add device", device->value(QStringLiteral("ip")).toString(), "to retrying devices");
    {
        QMutexLocker locker(&dm_lock());
        _retry_devices.insert(device->id());
    }
    if (lock_device) {
        {
            QMutexLocker locker(&dm_lock());
            const double until = now() + delay;
            // A lock is never shortened. If it lasts until 110.0, a call at 105.0 with a delay of
            // 1.0 leaves it at that.
            if (_locked_devices.value(device->id(), 0.0) < until)
                _locked_devices.insert(device->id(), until);
        }
        log("Locking device:", device->toString());
    }
    // A REBOOTING lamp keeps its state, so that retry passes go on asking without spending retries
    // and its first reply gets the 3 s wait.
    if (device->state() != DeviceStates::REBOOTING)
        device->setStateAndRetries(DeviceStates::SCANNING, RETRIES);
    scan(delay);
}

void DeviceManager::reboot_devices(const QList<DevicePtr> &devices, bool safe)
{
    for (const DevicePtr &device : devices) {
        if (auto *m7 = dynamic_cast<M7Device *>(device.get()))
            m7->reboot(true, safe);
        look_for(device, 1.0);
    }
}

void DeviceManager::_update_device(int id, bool succeeded, const Record &record)
{
    const DevicePtr device = this->device(id);
    // The lamp may have been removed during its fetch; response_loop catches the exception and the
    // result is dropped.
    if (!device)
        throw std::out_of_range("device not registered");
    if (succeeded) {
        {
            QMutexLocker locker(&dm_lock());
            _retry_devices.remove(id);
        }
        device->set_seen();
    }
    device->set_device_info(record);
    if (succeeded) {
        device->setWasRebooting(false);
    } else {
        // So that the next reply fetches at once.
        device->setLastUpdate(std::nullopt);
        // The flag stays set after a failed fetch, so the next reply again waits 3 s before
        // fetching. The lamp goes back on the retry list, with a pass of its own scheduled.
        if (device->was_rebooting()) {
            device->setStateAndRetries(DeviceStates::REBOOTING, RETRIES);
            {
                QMutexLocker locker(&dm_lock());
                _retry_devices.insert(id);
            }
            schedule_retry_pass();
        } else {
            device->setState(DeviceStates::SEEN);
        }
    }
    // Queued after failed fetches too. The group is read after set_device_info, so it is the one
    // the lamp holds once this result is stored.
    _update_queue->put(DeviceUpdate { device, device->value(QStringLiteral("group_id")) });
    log("Updated device:", device->toString());
}

// Body of the response thread. Results are handled one at a time until the stop marker is taken,
// so two results never update a lamp at once from here.
void DeviceManager::response_loop()
{
    for (;;) {
        ResponseItem item = response_queue->take();
        if (std::holds_alternative<StopMarker>(item))
            break;
        const FetchResult &result = std::get<FetchResult>(item);
        try {
            _update_device(result.deviceId, result.succeeded, result.record);
        } catch (...) {
            // Dropped without a word; the next result goes on.
        }
    }
}

void DeviceManager::append_device_slot(const DevicePtr &device)
{
    if (!m_tree)
        return;
    try {
        m_tree->appendDevice(device);
    } catch (...) {
        log_exc("Could not add to the tree:", device->toString());
    }
}

void DeviceManager::clean_groups_slot()
{
    if (!m_tree)
        return;
    try {
        m_tree->cleanupDeviceGroups();
    } catch (...) {
        log_exc("Could not clean up the groups");
    }
}

QList<DevicePtr> DeviceManager::get_unseen() const
{
    QList<DevicePtr> unseen;
    for (const DevicePtr &device : devices()) {
        const DeviceStates state = device->state();
        // BUSY lamps count as unseen here, although remove_unseen keeps them.
        if (state != DeviceStates::SEEN && state != DeviceStates::UPDATING)
            unseen << device;
    }
    return unseen;
}

void DeviceManager::remove_unseen()
{
    // devices() returns a copy, so removing entries inside the loop is possible. The lock is taken
    // anew for each lamp, after its state has been read.
    for (const DevicePtr &device : devices()) {
        const DeviceStates state = device->state();
        if (state == DeviceStates::SEEN || state == DeviceStates::BUSY || state == DeviceStates::UPDATING)
            continue;
        QMutexLocker locker(&dm_lock());
        _retry_devices.remove(device->id());
        _locked_devices.remove(device->id());
        m_devices.remove(device->id());
    }
}

void DeviceManager::remove_device(const DevicePtr &device)
{
    if (!device)
        return;
    QMutexLocker locker(&dm_lock());
    m_devices.remove(device->id());
}

QList<DevicePtr> DeviceManager::devices() const
{
    QMutexLocker locker(&dm_lock());
    return m_devices.values();
}

DevicePtr DeviceManager::device(int id) const
{
    QMutexLocker locker(&dm_lock());
    return m_devices.value(id);
}

void DeviceManager::stop()
{
    // The exchange lets only the first call through, so the destructor can call stop() again after
    // an explicit stop.
    if (m_stopped.exchange(true))
        return;
    response_queue->put(StopMarker {});
    abort_scan();
    {
        // No pass may start from here on; the pending ones are skipped.
        std::lock_guard<std::mutex> lock(m_retryTimersMutex);
        for (const auto &timer : std::as_const(m_retryTimers))
            timer->cancel();
    }
    m_deviceCreator->stop();
    m_deviceUpdater->stop();
    log("Stopping threadpool");
    // Closing must not wait for lamps that do not answer through all their attempts.
    for (GenericInfoFetcher *fetcher : findChildren<GenericInfoFetcher *>(Qt::FindDirectChildrenOnly))
        fetcher->cancel();
    // Waits for every task in the application's global pool, not just the fetchers, which is why
    // these are cancelled first.
    _threadpool->waitForDone();
    m7_ctrl->stop();
    for (const DevicePtr &device : devices())
        device->stop_info_thread(false);
    // They end on their own at their markers; joined so nothing outlives us.
    m_creatorThread->wait();
    m_updaterThread->wait();
    // Joined without holding m_retryTimersMutex, which this thread may need in
    // schedule_retry_pass.
    m_responseThread->wait();
    join_retry_timers(true);
}
