#include "core/registry/device_manager.h"

#include "core/discovery/device_controller.h"
#include "core/discovery/m7_controller_manager.h"
#include "core/exceptions.h"
#include "core/lamps/address_book.h"
#include "core/lamps/generic_info_fetcher.h"
#include "core/lamps/m7_device.h"
#include "core/record_fields.h"
#include "core/registry/device_creator.h"
#include "core/registry/device_updater.h"
#include "core/registry/fetcher_runner.h"
#include "core/registry/retry_passes.h"
#include "core/tree/device_tree_sink.h"
#include "core/utils.h"

#include <QDateTime>
#include <QMetaObject>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <climits>

namespace {

constexpr int RETRIES = 3;
// Ids are below 16777215 and never 0.
constexpr int ID_LIMIT = 0xFFFFFF;
constexpr double BROADCAST_INTERVAL = 20.0;
constexpr int FETCHES_PER_TURN = 50;

const QString *const ADDRESS_FIELDS[] = { &Field::ip, &Field::ip_eth_disco, &Field::ip_enet, &Field::ip_wifi,
                                          &Field::ip_wifi_disco };

bool wiredReply(const Record &reply)
{
    return reply.contains(Field::mac_eth_disco);
}

// The address a reply came from: the controller puts the sender there.
QString replySource(const Record &reply)
{
    return reply.value(wiredReply(reply) ? Field::ip_eth_disco : Field::ip_wifi_disco).toString();
}

QString macDigits(const QVariant &mac)
{
    QString digits = mac.toString().toUpper();
    digits.remove(QLatin1Char(':'));
    digits.remove(QLatin1Char('-'));
    return digits;
}

double now()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Seconds as the console shows them: 1.0, 0.5, 2000.0.
QString secondsText(double value)
{
    QString text = QString::number(value);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

QString fetcherText(const GenericInfoFetcher *fetcher)
{
    return QStringLiteral("<%1 %2>").arg(QString::fromLatin1(fetcher->metaObject()->className()), fetcher->ip());
}

} // namespace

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
    scan_timeout->setInterval(m_scanTimeoutMs);
    connect(scan_timeout, &QTimer::timeout, this, [this] { _stop_scan(true); });

    // Precise: a coarse timer may fire up to 5% early, and a rebooting lamp
    // needs its full 3 s before its web server answers.
    m_delayedFetchTimer = new QTimer(this);
    m_delayedFetchTimer->setSingleShot(true);
    m_delayedFetchTimer->setTimerType(Qt::PreciseTimer);
    connect(m_delayedFetchTimer, &QTimer::timeout, this, &DeviceManager::runDueFetches);

    _threadpool = QThreadPool::globalInstance();
    _threadpool->setMaxThreadCount(max_threads());

    response_queue = std::make_unique<ResponseQueue>();
    _update_queue = std::make_unique<UpdateQueue>();
    device_creator = new DeviceCreator(this);
    m_deviceUpdater = new DeviceUpdater(_update_queue.get(), dm_lock, this);
    m_retryPasses = std::make_unique<RetryPasses>(dm_lock, [this] {
        try {
            handle_retrying_devices();
        } catch (...) {
            log_exc("Retry pass failed");
        }
    });

    // Connected before the threads start, so that no device of the first
    // scan can miss the creator.
    connect(this, &DeviceManager::_add_device_signal, device_creator, &DeviceCreator::add_device_slot,
            Qt::DirectConnection);
    connect(device_creator, &DeviceCreator::adjust_groups_signal, this, &DeviceManager::adjust_groups_slot,
            Qt::QueuedConnection);
    connect(m_deviceUpdater, &DeviceUpdater::cleanup_device_groups_signal, this, &DeviceManager::clean_groups_slot,
            Qt::QueuedConnection);
    connect(m_deviceUpdater, &DeviceUpdater::updater_append_device_signal, this, &DeviceManager::append_device_slot,
            Qt::QueuedConnection);

    DeviceCreator *creator = device_creator;
    DeviceUpdater *updater = m_deviceUpdater;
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

DeviceManager::~DeviceManager()
{
    stop();
    // Fetchers are children that point at the response queue; they go first.
    qDeleteAll(findChildren<GenericInfoFetcher *>(Qt::FindDirectChildrenOnly));
    QMutexLocker locker(&dm_lock);
    m_devices.clear();
}

bool DeviceManager::scanning() const
{
    return m_scanning;
}

void DeviceManager::setScanTimeoutMs(int ms)
{
    m_scanTimeoutMs = ms;
    scan_timeout->setInterval(ms);
}

int DeviceManager::retryIntervalMs() const
{
    return m_retryPasses->intervalMs();
}

void DeviceManager::setRetryIntervalMs(int ms)
{
    m_retryPasses->setIntervalMs(ms);
}

void DeviceManager::setCreatorSleepMs(int ms)
{
    device_creator->setSleepMs(ms);
}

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
        QMutexLocker locker(&dm_lock);
        if (!m_retryPasses->isEmpty() && !_next_scan_force_all) {
            for (const int id : m_retryPasses->ids()) {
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
        if (state != DeviceStates::SCANNING && state != DeviceStates::REBOOTING) {
            log(QStringLiteral(" - Setting up device: %1 - %2")
                    .arg(device->value(Field::ip).toString(), device->state_string()));
            device->setStateAndRetries(DeviceStates::SCANNING, RETRIES);
        }
    }
    m_scanStartedMs = QuorvDevice::monotonicMsecs();
    m7_ctrl->send_discovery();
    scan_timeout->setInterval(m_scanTimeoutMs);
    Q_EMIT scan_started();
    scan_timeout->start();
}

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
    DevicePtr device;
    const int id = deviceIdFor(record, &device);
    if (id == 0)
        throw KTException(QStringLiteral("Could not generate device id"));

    if (device) {
        // Whatever becomes of the reply: two hosts answering for one lamp are
        // noticed in every state.
        noteSource(device, record);
        {
            QMutexLocker locker(&dm_lock);
            const auto lock = _locked_devices.constFind(id);
            if (lock != _locked_devices.constEnd()) {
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
        // An upload owns the address of a busy lamp until it is done.
        if (state != DeviceStates::BUSY && !device->address_conflict())
            refreshFromReply(device, record);
        {
            QMutexLocker locker(&dm_lock);
            const bool notWanted =
                state != DeviceStates::SCANNING && !m_retryPasses->isEmpty() && !m_retryPasses->contains(id);
            if (state == DeviceStates::UPDATING || state == DeviceStates::BUSY || notWanted) {
                m_retryPasses->remove(id);
                return;
            }
        }
        // A lamp that answers while rebooting gets a moment to bring its web
        // server up; a failed fetch then sends it back to the retries.
        if (state == DeviceStates::REBOOTING)
            device->set_was_rebooting(true);
        const double delay = device->was_rebooting() ? m_rebootFetchDelay : 0.0;
        if (device->ready_for_update())
            get_info_for_device(device, delay);
        else if (state != DeviceStates::SEEN)
            fetchWhenDue(device, delay);
    } else {
        _create_device(id, record);
    }
    // Two hosts answering for one lamp, one of them as often as it likes,
    // would keep the scan open for good.
    if (scan_timeout->isActive() && !(device && device->address_conflict()))
        scan_timeout->start();
}

int DeviceManager::deviceIdFor(const Record &record, DevicePtr *known)
{
    int id = 0;
    try {
        id = make_device_id(record);
    } catch (const std::exception &) {
        id = 0;
    }
    if (id == 0)
        return 0;
    if (!record.contains(Field::hardware_id)) {
        *known = device(id);
        return id;
    }
    // Serials that hash alike must not make two lamps one device: the serial
    // decides, and a second serial on a taken id moves on to a free one.
    const QString serial = record.value(Field::hardware_id).toString().toLower();
    QMutexLocker locker(&dm_lock);
    const auto it = m_idBySerial.constFind(serial);
    if (it != m_idBySerial.constEnd()) {
        *known = m_devices.value(*it);
        return *it;
    }
    const int hashed = id;
    while (m_devices.contains(id))
        id = id + 1 >= ID_LIMIT ? 1 : id + 1;
    if (id != hashed)
        log(QStringLiteral("Device id %1 is taken by another serial; %2 gets %3").arg(hashed).arg(serial).arg(id));
    known->reset();
    return id;
}

void DeviceManager::unregister(const DevicePtr &device)
{
    QMutexLocker locker(&dm_lock);
    const auto it = m_devices.constFind(device->id());
    // Only the registered object: another lamp may hold the id by now.
    if (it == m_devices.constEnd() || it->get() != device.get())
        return;
    m_devices.erase(it);
    const auto serial = m_idBySerial.constFind(device->value(Field::hardware_id).toString().toLower());
    if (serial != m_idBySerial.constEnd() && *serial == device->id())
        m_idBySerial.erase(serial);
}

void DeviceManager::_create_device(int id, const Record &record)
{
    const QVariant modelValue = record.value(Field::model);
    const QString model = modelValue.toString().toUpper();
    if (model != QLatin1String("M7") && model != QLatin1String("OV") && model != QLatin1String("WK")) {
        const QString modelText = modelValue.isValid() ? modelValue.toString() : QStringLiteral("None");
        throw InvalidDeviceException(
            QStringLiteral("Could not create instance of %1 device: %2").arg(modelText, record.toString()));
    }
    const DevicePtr device = makeDevicePtr(new M7Device(id, record));
    Q_EMIT _add_device_signal(device);
    device->setState(DeviceStates::SEEN);
    {
        QMutexLocker locker(&dm_lock);
        m_devices.insert(id, device);
        const QVariant serial = record.value(Field::hardware_id);
        if (serial.isValid())
            m_idBySerial.insert(serial.toString().toLower(), id);
    }
    log(QStringLiteral("Created new %1 device: %2").arg(modelValue.toString(), device->toString()));
    const QString source = replySource(record);
    if (!source.isEmpty()) {
        device->heard_from(wiredReply(record), source, record, QuorvDevice::monotonicMsecs());
        releaseAddress(device, source);
    }
}

void DeviceManager::noteSource(const DevicePtr &device, const Record &reply)
{
    const QString source = replySource(reply);
    if (source.isEmpty())
        return;
    const bool wired = wiredReply(reply);
    const qint64 at = QuorvDevice::monotonicMsecs();
    device->heard_from(wired, source, reply, at);
    // Answering at once: in the same scan, or within a scan window of each other.
    const QHash<QString, QuorvDevice::HeardSource> recent =
        device->heard_since(wired, std::min(at - m_scanTimeoutMs, m_scanStartedMs));
    if (recent.size() < 2)
        return;
    QStringList sources = device->conflict_sources();
    for (const QString &heard : recent.keys()) {
        if (!sources.contains(heard))
            sources << heard;
    }
    sources.sort();
    if (sources == device->conflict_sources())
        return;
    device->set_address_conflict(sources);
    m_conflictWired.insert(device->id(), wired);
    log("Address conflict:", device->toString(), "answers from", sources.join(QStringLiteral(" and ")));
}

void DeviceManager::refreshFromReply(const DevicePtr &device, const Record &reply)
{
    const QString source = replySource(reply);
    if (source.isEmpty())
        return;
    const bool wired = wiredReply(reply);
    const Record current = device->record();
    Record changes;
    const auto put = [&](const QString &field, const QVariant &value) {
        if (current.value(field) != value)
            changes.set(field, value);
    };
    if (wired) {
        put(Field::mac_eth_disco, reply.value(Field::mac_eth_disco));
        put(Field::mac_enet, reply.value(Field::mac_enet));
        put(Field::ip_eth_disco, source);
        put(Field::ip_enet, source);
        // The wired address is the working one whenever discovery sees it.
        put(Field::ip, source);
    } else {
        put(Field::mac_wifi_disco, reply.value(Field::mac_wifi_disco));
        put(Field::mac_wifi, reply.value(Field::mac_wifi));
        const QVariant oldWifi = current.value(Field::ip_wifi_disco);
        put(Field::ip_wifi, source);
        put(Field::ip_wifi_disco, source);
        // Talked to over Wi-Fi: follow the lamp to where it answers now.
        const QVariant ip = current.value(Field::ip);
        if (isEmptyValue(ip) || ip == oldWifi)
            put(Field::ip, source);
    }
    // The wired settings: a lamp with a wired interface reports them for it.
    if (wired || isEmptyValue(current.value(Field::mac_eth_disco))) {
        put(Field::use_dhcp, reply.value(Field::use_dhcp));
        put(Field::netmask, reply.value(Field::netmask));
        put(Field::gateway, reply.value(Field::gateway));
        put(Field::dns, reply.contains(Field::dns) ? reply.value(Field::dns) : QVariant());
    }
    if (changes.isEmpty())
        return;
    if (changes.contains(Field::ip))
        log("Lamp answers from", source, "now:", device->toString());
    device->setValues(changes);
    releaseAddress(device, source);
}

void DeviceManager::releaseAddress(const DevicePtr &holder, const QString &address)
{
    if (address.isEmpty())
        return;
    for (const DevicePtr &other : devicesNoting(address)) {
        if (other.get() == holder.get())
            continue;
        Record cleared;
        other->withData([&](const Data &data) {
            for (const QString *field : ADDRESS_FIELDS) {
                if (data.value(*field).toString() == address)
                    cleared.set(*field, QVariant());
            }
        });
        if (cleared.isEmpty())
            continue;
        // Its own lamp, wherever it is, gives it an address again when it answers.
        log(QStringLiteral("%1 answers from %2: the address is no longer %3's")
                .arg(holder->toString(), address, other->toString()));
        other->setValues(cleared);
    }
}

void DeviceManager::settleConflicts()
{
    for (const DevicePtr &device : devices()) {
        if (!device->address_conflict())
            continue;
        const bool wired = m_conflictWired.value(device->id(), true);
        const QHash<QString, QuorvDevice::HeardSource> heard = device->heard_since(wired, m_scanStartedMs);
        if (heard.size() != 1) {
            log("Address conflict remains:", device->toString());
            continue;
        }
        device->set_address_conflict({});
        m_conflictWired.remove(device->id());
        log("Address conflict settled:", device->toString(), "answers from", heard.begin().key(), "alone");
        refreshFromReply(device, heard.begin()->record);
    }
}

QString DeviceManager::foreignDocuments(const DevicePtr &device, const Record &record)
{
    const std::pair<const QString *, const QString *> pairs[] = { { &Field::mac_enet, &Field::mac_eth_disco },
                                                                  { &Field::mac_wifi, &Field::mac_wifi_disco } };
    for (const auto &[documentMac, discoveryMac] : pairs) {
        const QString got = macDigits(record.value(*documentMac));
        const QString expected = macDigits(device->value(*discoveryMac));
        if (!got.isEmpty() && !expected.isEmpty() && got != expected)
            return QStringLiteral("Not merged: the documents read at %1 are of the lamp with MAC %2, not %3")
                .arg(device->value(Field::ip).toString(), record.value(*documentMac).toString(),
                     device->value(*discoveryMac).toString());
    }
    return {};
}

void DeviceManager::adjust_groups_slot(int device_id)
{
    const DevicePtr device = this->device(device_id);
    if (!device)
        return;
    if (device->ready_for_update())
        get_info_for_device(device, device->was_rebooting() ? m_rebootFetchDelay : 0.0);
}

void DeviceManager::get_info_for_device(const DevicePtr &device, double delay)
{
    if (device->state() == DeviceStates::BUSY)
        return;
    device->setState(DeviceStates::UPDATING);
    if (delay <= 0) {
        // At the next turn of the event loop, or the turns after it when many
        // come due together.
        m_fetchesNow.append(device);
        if (m_fetchesNow.size() == 1)
            QMetaObject::invokeMethod(this, &DeviceManager::startFetchesNow, Qt::QueuedConnection);
        return;
    }
    // One timer for every waiting fetch: thousands of lamps finding the pool
    // full would otherwise fill the GUI thread's timer list, and every scan
    // window restart would pay for it.
    m_delayedFetches.insert(QuorvDevice::monotonicMsecs() + qRound64(delay * 1000), device);
    armDelayedFetches();
}

void DeviceManager::fetchWhenDue(const DevicePtr &device, double delay)
{
    // A lamp that answers a scan or a retry is not left to go missing for
    // having been fetched a moment ago: its fetch waits until the interval
    // has passed. A SEEN lamp answering again needs none.
    for (const DevicePtr &waiting : std::as_const(m_delayedFetches)) {
        if (waiting.get() == device.get()) {
            // A scan set it back to SCANNING meanwhile.
            device->setState(DeviceStates::UPDATING);
            return;
        }
    }
    // The running fetch's result sets its state; until then the lamp is
    // being updated, not missing (a fetch of a slow lamp outlasts a scan).
    // A fetcher that has let go of its device has delivered its result.
    if (const GenericInfoFetcher *running = device->currentFetcher(); running && running->device()) {
        device->setState(DeviceStates::UPDATING);
        return;
    }
    const std::optional<qint64> last = device->last_update();
    const qint64 wait = last ? *last + QuorvDevice::UPDATE_INTERVAL_MS + 1 - QuorvDevice::monotonicMsecs() : 0;
    get_info_for_device(device, std::max(delay, double(wait) / 1000.0));
}

void DeviceManager::armDelayedFetches()
{
    if (m_delayedFetches.isEmpty()) {
        m_delayedFetchTimer->stop();
        return;
    }
    const qint64 wait = m_delayedFetches.firstKey() - QuorvDevice::monotonicMsecs();
    m_delayedFetchTimer->start(int(std::clamp<qint64>(wait, 0, INT_MAX)));
}

void DeviceManager::runDueFetches()
{
    const qint64 now = QuorvDevice::monotonicMsecs();
    QList<DevicePtr> due;
    // A few at a time: thousands come due together when the pool was full,
    // and the window must answer between them. The rest follow next turn.
    while (!m_delayedFetches.isEmpty() && m_delayedFetches.firstKey() <= now && due.size() < FETCHES_PER_TURN) {
        const auto first = m_delayedFetches.begin();
        due << first.value();
        m_delayedFetches.erase(first);
    }
    for (const DevicePtr &device : std::as_const(due))
        _fetch_device_info(device);
    armDelayedFetches();
}

void DeviceManager::startFetchesNow()
{
    // The first of a slice always starts, whatever the budget.
    while (!m_fetchesNow.isEmpty() && m_fetchSlice.timeLeft())
        _fetch_device_info(m_fetchesNow.takeFirst());
}

void DeviceManager::_fetch_device_info(const DevicePtr &device)
{
    if (m_stopped.load())
        return;
    log("Updating device:", device->toString());
    GenericInfoFetcher *fetcher = nullptr;
    try {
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
    delete runner;
    log("Threadpool busy, could not start", device->toString());
    const int seconds = int(QRandomGenerator::global()->bounded(2, 11));
    log("new attempt in", seconds, "sek");
    get_info_for_device(device, seconds);
}

void DeviceManager::_stop_scan(bool timeout)
{
    scan_timeout->stop();
    scan_delay->stop();
    m_scanPending.store(false);
    m_scanning = false;
    const QList<DevicePtr> all = devices();
    for (const DevicePtr &device : all) {
        const DeviceStates state = device->state();
        if (state == DeviceStates::BUSY || state == DeviceStates::SEEN || state == DeviceStates::UPDATING)
            continue;
        if (state != DeviceStates::REBOOTING)
            device->setState(DeviceStates::MISSING);
        if (timeout)
            m_retryPasses->insert(device->id());
    }
    if (timeout)
        settleConflicts();
    if (!m_retryPasses->isEmpty())
        m_retryPasses->schedule();
    Q_EMIT scan_stopped();
}

void DeviceManager::abort_scan()
{
    m_retryPasses->clear();
    _stop_scan(false);
    m_retryPasses->cancelLast();
}

void DeviceManager::handle_retrying_devices()
{
    log("Handling retrying lamps");
    QList<DevicePtr> retrying;
    {
        QMutexLocker locker(&dm_lock);
        for (const int id : m_retryPasses->ids()) {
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
        missing << QStringLiteral("%1 - %2").arg(device->value(Field::ip).toString(), device->state_string());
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
        if (state == DeviceStates::SCANNING && !m_scanPending.load()) {
            // Pending from here on, so that this pass sends no burst of its
            // own on top of the scan's. The scan timers live on the GUI thread.
            m_scanPending.store(true);
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (!m_stopped.load())
                        scan();
                },
                Qt::QueuedConnection);
            continue;
        }
        ++processed;
        try {
            m7_ctrl->controller()->resend_discovery(device->value(Field::ip).toString());
        } catch (const std::exception &e) {
            log(QStringLiteral(" - Could not resend discovery : %1").arg(QString::fromUtf8(e.what())));
        }
    }

    log(" - Restart missing lamps");
    bool broadcast = false;
    {
        QMutexLocker locker(&dm_lock);
        const double current = now();
        if (current - _last_scan_at > BROADCAST_INTERVAL) {
            _last_scan_at = current;
            broadcast = true;
        }
    }
    if (broadcast && !m_scanPending.load())
        m7_ctrl->send_discovery();

    if (processed > 0)
        m_retryPasses->schedule();
    else
        log(" - No processed devices, stop retrying");
}

void DeviceManager::look_for(const DevicePtr &device, double delay, bool lock_device)
{
    log("Add device", device->value(Field::ip).toString(), "to retrying devices");
    // It may come back elsewhere (a new address, another network): its old
    // address no longer answering is a move, not a second host.
    if (!device->address_conflict())
        device->forget_sources();
    m_retryPasses->insert(device->id());
    if (lock_device) {
        {
            QMutexLocker locker(&dm_lock);
            const double until = now() + delay;
            if (_locked_devices.value(device->id(), 0.0) < until)
                _locked_devices.insert(device->id(), until);
        }
        log("Locking device:", device->toString());
    }
    if (device->state() != DeviceStates::REBOOTING)
        device->setStateAndRetries(DeviceStates::SCANNING, RETRIES);
    scan(delay);
}

void DeviceManager::reboot_devices(const QList<DevicePtr> &devices, bool safe)
{
    for (const DevicePtr &device : devices) {
        if (const QString held = device->commands_held(); !held.isEmpty()) {
            log(held);
            continue;
        }
        if (auto *m7 = dynamic_cast<M7Device *>(device.get()))
            m7->reboot(true, safe);
        look_for(device, 1.0);
    }
}

void DeviceManager::_update_device(int id, bool fetched, const Record &fetchedRecord)
{
    const DevicePtr device = this->device(id);
    if (!device)
        throw std::out_of_range("device not registered");
    bool succeeded = fetched;
    Record record = fetchedRecord;
    // A record follows its lamp by MAC: documents read at an address that
    // another lamp has taken by now are that lamp's, not this one's.
    if (succeeded) {
        if (const QString foreign = foreignDocuments(device, record); !foreign.isEmpty()) {
            log(foreign);
            succeeded = false;
            record = Record { { Field::status, QStringLiteral("Unavailable") } };
        }
    }
    if (succeeded) {
        m_retryPasses->remove(id);
        device->set_seen();
    }
    device->set_device_info(record);
    if (succeeded) {
        device->set_was_rebooting(false);
    } else {
        // So that the next reply fetches at once.
        device->set_last_update(std::nullopt);
        if (device->was_rebooting()) {
            device->setStateAndRetries(DeviceStates::REBOOTING, RETRIES);
            m_retryPasses->insert(id);
            m_retryPasses->schedule();
        } else {
            device->setState(DeviceStates::SEEN);
        }
    }
    _update_queue->put(DeviceUpdate { device, device->value(Field::group_id) });
    log("Updated device:", device->toString());
    Q_EMIT deviceFetched(device, succeeded);
}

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
    // Collected until the queued appends of this turn are in: the tree takes
    // them as one insertion per group.
    m_pendingAppends.append(device);
    if (m_pendingAppends.size() == 1)
        QMetaObject::invokeMethod(this, &DeviceManager::appendPending, Qt::QueuedConnection);
}

void DeviceManager::appendPending()
{
    const QList<DevicePtr> devices = std::exchange(m_pendingAppends, {});
    if (!m_tree || devices.isEmpty())
        return;
    try {
        m_tree->appendDevices(devices);
    } catch (...) {
        log_exc("Could not add to the tree:", int(devices.size()), "devices");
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
        if (state != DeviceStates::SEEN && state != DeviceStates::UPDATING)
            unseen << device;
    }
    return unseen;
}

void DeviceManager::remove_unseen()
{
    for (const DevicePtr &device : devices()) {
        const DeviceStates state = device->state();
        if (state == DeviceStates::SEEN || state == DeviceStates::BUSY || state == DeviceStates::UPDATING)
            continue;
        QMutexLocker locker(&dm_lock);
        m_retryPasses->remove(device->id());
        _locked_devices.remove(device->id());
        unregister(device);
    }
}

void DeviceManager::remove_device(const DevicePtr &device)
{
    if (!device)
        return;
    QMutexLocker locker(&dm_lock);
    unregister(device);
}

QList<DevicePtr> DeviceManager::devices() const
{
    QMutexLocker locker(&dm_lock);
    return m_devices.values();
}

DevicePtr DeviceManager::device(int id) const
{
    QMutexLocker locker(&dm_lock);
    return m_devices.value(id);
}

QList<DevicePtr> DeviceManager::devicesNoting(const QString &address) const
{
    QList<DevicePtr> found;
    for (const int id : AddressBook::holders(address)) {
        const DevicePtr registered = device(id);
        bool holds = false;
        if (registered) {
            holds = registered->withData([&](const Data &data) {
                return std::any_of(std::begin(ADDRESS_FIELDS), std::end(ADDRESS_FIELDS),
                                   [&](const QString *field) { return data.value(*field).toString() == address; });
            });
        }
        if (holds)
            found << registered;
        else if (registered)
            AddressBook::forget(address, id);
    }
    return found;
}

int DeviceManager::deviceWithAddress(const QString &ip) const
{
    if (ip.isEmpty())
        return 0;
    int holder = 0;
    for (const DevicePtr &device : devicesNoting(ip)) {
        const Record record = device->record();
        for (const QString *field : ADDRESS_FIELDS) {
            if (record.value(*field).toString() != ip)
                continue;
            // The working address decides between records that share a stale one.
            if (*field == Field::ip)
                return device->id();
            if (holder == 0)
                holder = device->id();
        }
    }
    return holder;
}

QStringList DeviceManager::addressesOf(const Record &record)
{
    QStringList addresses;
    for (const QString *field : ADDRESS_FIELDS) {
        const QString address = record.value(*field).toString();
        if (!address.isEmpty() && !addresses.contains(address))
            addresses << address;
    }
    return addresses;
}

void DeviceManager::stop()
{
    if (m_stopped.exchange(true))
        return;
    response_queue->put(StopMarker {});
    abort_scan();
    // No pass starts from here on; a running one ends first.
    m_retryPasses->stop();
    device_creator->stop();
    m_deviceUpdater->stop();
    m_delayedFetchTimer->stop();
    m_delayedFetches.clear();
    m_fetchesNow.clear();
    log("Stopping threadpool");
    // Closing must not wait for lamps that do not answer through all their attempts.
    for (GenericInfoFetcher *fetcher : findChildren<GenericInfoFetcher *>(Qt::FindDirectChildrenOnly))
        fetcher->cancel();
    _threadpool->waitForDone();
    m7_ctrl->stop();
    for (const DevicePtr &device : devices())
        device->stop_info_thread(false);
    // They end on their own at their markers; joined so nothing outlives us.
    ThreadStopper::stop(m_creatorThread.get());
    ThreadStopper::stop(m_updaterThread.get());
    ThreadStopper::stop(m_responseThread.get());
}
