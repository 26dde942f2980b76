#include "core/firmware/upload_manager.h"

#include "core/exceptions.h"
#include "core/firmware/firmware_campaign_model.h"
#include "core/firmware/orvex_updater.h"
#include "core/firmware/ota_package.h"
#include "core/firmware/progress_tracker.h"
#include "core/firmware/upload_page.h"
#include "core/firmware/uploader.h"
#include "core/firmware/uploader_task.h"
#include "core/lamps/lamp_text.h"
#include "core/record_fields.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <algorithm>

namespace {

QString deviceIp(const DevicePtr &device)
{
    return device->value(Field::ip).toString();
}

// "North 1 (10.77.1.11)", or the address alone for a lamp without a name.
QString lampLabel(const DevicePtr &device)
{
    const QString name = LampText::shown(device->value(Field::name).toString().trimmed(), 60);
    return name.isEmpty() ? deviceIp(device) : QStringLiteral("%1 (%2)").arg(name, deviceIp(device));
}

} // namespace

UploadManager::UploadManager(UploadPage *page, LookFor look_for, QObject *parent)
    : QObject(parent)
    , ThreadManaging(this)
    , m_page(page)
    , m_lookFor(std::move(look_for))
    , m_taskFactory(&UploadManager::createTask)
    , _progress(new ProgressTracker(this))
    , m_campaign(new FirmwareCampaignModel(this))
    , m_ticker(new QTimer(this))
{
    m_ticker->setInterval(1000);
    connect(m_ticker, &QTimer::timeout, this, &UploadManager::tick);
    m_page->setCampaign(m_campaign);
}

UploadManager::~UploadManager()
{
    // Running transfers stop at their next wait; the lamps keep the firmware
    // they run, since an image cut short is never taken.
    stopThreads();
}

std::optional<UploadManager::TaskKind> UploadManager::taskKind(const QString &model)
{
    const QString lower = model.toLower();
    if (lower.contains(QLatin1String("m7")))
        return TaskKind::M7;
    if (lower.contains(QLatin1String("ov")))
        return TaskKind::Orvex;
    return std::nullopt;
}

UploaderTask *UploadManager::createTask(TaskKind kind, const DevicePtr &device, const QString &filename)
{
    if (kind == TaskKind::M7)
        return new Uploader(device, filename);
    return new OrvexUpdater(device, filename);
}

void UploadManager::setFileChooser(FileChooser chooser)
{
    if (!chooser) {
        m_firmwareChooser = {};
        return;
    }
    m_firmwareChooser = [chooser = std::move(chooser)](const FirmwareRequest &) {
        return FirmwareChoice { chooser(), {} };
    };
}

void UploadManager::beginBatch(const QList<DevicePtr> &devices)
{
    m_running = true;
    m_cancelling = false;
    m_stopping = false;
    m_failures.clear();
    m_awaited.clear();
    _progress->clear();
    m_campaign->reset(devices);
    m_page->setBackAction({});
    m_page->setRetryAction({});
    m_page->setStopAction({});
    m_page->setReportAction([this] {
        const QString error = m_page->saveReport(m_campaign->toCsv());
        if (!error.isEmpty())
            set_text(error);
    });
    m_page->setProgressFormat(m_campaign->summary());
    m_page->setProgressFailed(false);
    m_page->goto_upload();
    set_progress(0);
    set_text(QStringLiteral("Uploading new firmware"));
    show_throbber();
    m_ticker->start();
}

void UploadManager::upload_firmware(const QList<DevicePtr> &selected)
{
    // A lamp selected twice is updated once.
    QList<DevicePtr> devices;
    QSet<const QuorvDevice *> seen;
    for (const DevicePtr &device : selected) {
        if (device && !seen.contains(device.get())) {
            seen.insert(device.get());
            devices << device;
        }
    }
    beginBatch(devices);
    m_files.clear();

    // One file per kind the batch needs, each asked for in turn.
    int images = 0;
    int packages = 0;
    for (const DevicePtr &device : std::as_const(devices)) {
        const std::optional<TaskKind> kind = taskKind(device->value(Field::model).toString());
        images += kind == TaskKind::M7;
        packages += kind == TaskKind::Orvex;
    }
    const QString refused = devices.size() > images + packages
        ? QStringLiteral(" WK lamps take no firmware from this tool and are left out.")
        : QString();
    QList<FirmwareRequest> requests;
    if (images > 0)
        requests << FirmwareRequest {
            FirmwareRequest::Kind::Image, images,
            QStringLiteral("M7 lamps (%1) take a firmware image (.bin).%2%3")
                .arg(images)
                .arg(packages > 0 ? QStringLiteral(" The OV lamps' package (.zip) is asked for next.") : QString(),
                     refused)
        };
    if (packages > 0)
        requests << FirmwareRequest {
            FirmwareRequest::Kind::Package, packages,
            QStringLiteral("OV lamps (%1) take a firmware package (.zip).%2").arg(packages).arg(refused)
        };

    QMap<TaskKind, Chosen> files;
    QString problem;
    for (const FirmwareRequest &request : std::as_const(requests)) {
        const FirmwareChoice choice = m_firmwareChooser ? m_firmwareChooser(request) : m_page->chooseFirmware(request);
        if (choice.path.isEmpty()) {
            problem = QStringLiteral("No file picked");
            break;
        }
        const QString path = QFileInfo(choice.path).absoluteFilePath();
        const QFileInfo info(path);
        if (!info.exists() || !info.isFile())
            problem = QStringLiteral("%1 is not a valid file").arg(path);
        else if (!info.isReadable())
            problem = QStringLiteral("%1 is not accessible").arg(path);
        else if (info.size() == 0)
            problem = QStringLiteral("%1 is empty").arg(path);
        // Found out now, not after the OV lamps were told to fetch it.
        else if (request.kind == FirmwareRequest::Kind::Package && !OtaPackage::startsLikeZip(path))
            problem = QStringLiteral("%1 is not a ZIP archive: OV lamps take a firmware package (.zip)").arg(path);
        if (!problem.isEmpty())
            break;
        const TaskKind kind = request.kind == FirmwareRequest::Kind::Image ? TaskKind::M7 : TaskKind::Orvex;
        files.insert(kind, Chosen { path, info.size(), choice.target.trimmed() });
    }
    for (const DevicePtr &device : std::as_const(devices))
        device->setState(DeviceStates::BUSY);
    if (!problem.isEmpty()) {
        releaseDevices(devices);
        for (const DevicePtr &device : std::as_const(devices))
            m_campaign->finish(m_campaign->rowOf(device.get()), FirmwareCampaignModel::Result::NotStarted, problem,
                               QuorvDevice::monotonicMsecs());
        _failed(problem);
        return;
    }
    m_files = files;
    runBatch(devices, files);
}

void UploadManager::retryFailed()
{
    if (m_running)
        return;
    QList<DevicePtr> devices;
    for (int i = 0; i < m_campaign->size(); ++i) {
        const FirmwareCampaignModel::Row &row = m_campaign->row(i);
        // A lamp of a family without updates is refused again at once.
        if (row.result == FirmwareCampaignModel::Result::Failed && taskKind(row.device->value(Field::model).toString()))
            devices << row.device;
    }
    if (devices.isEmpty())
        return;
    log(QStringLiteral("Retry %1 failed lamps").arg(devices.size()));
    beginBatch(devices);
    for (const DevicePtr &device : std::as_const(devices))
        device->setState(DeviceStates::BUSY);
    runBatch(devices, m_files);
}

void UploadManager::runBatch(const QList<DevicePtr> &devices, const QMap<TaskKind, Chosen> &files)
{
    if (devices.isEmpty()) {
        _finished();
        return;
    }
    m_page->setCancelAction([this] { cancel(); });
    // An OV package is checked once, here, not on every request of a lamp.
    m_packageProblem.clear();
    if (files.contains(TaskKind::Orvex))
        m_packageProblem = OtaPackage::problem(files.value(TaskKind::Orvex).path);
    // Every lamp counts from the start, so a lamp refused at once cannot end
    // the batch before the others are registered.
    QList<DevicePtr> toStart;
    for (const DevicePtr &device : devices) {
        const std::optional<TaskKind> kind = taskKind(device->value(Field::model).toString());
        const Chosen chosen = kind ? files.value(*kind) : Chosen {};
        const QString version = device->value(Field::fw_ver).toString().trimmed();
        if (!chosen.target.isEmpty() && version == chosen.target) {
            log(QStringLiteral("Skip %1, already on %2").arg(deviceIp(device), version));
            device_failed(device);
            m_campaign->finish(m_campaign->rowOf(device.get()), FirmwareCampaignModel::Result::Skipped,
                               QStringLiteral("already on %1").arg(LampText::shown(version, 60)),
                               QuorvDevice::monotonicMsecs());
            continue;
        }
        _progress->addDevice(device, chosen.size);
        toStart << device;
    }
    showOverallProgress();
    if (m_campaign->allFinal()) {
        _finished();
        return;
    }
    for (const DevicePtr &device : std::as_const(toStart)) {
        const std::optional<TaskKind> kind = taskKind(device->value(Field::model).toString());
        const Chosen chosen = kind ? files.value(*kind) : Chosen {};
        start_upload(device, chosen.path, chosen.size);
    }
}

QString UploadManager::get_upload_file(const QString &ip_address) const
{
    QMutexLocker locker(&m_mapMutex);
    return ip_file_map.value(ip_address);
}

void UploadManager::start_upload(const DevicePtr &device, const QString &filename, qint64 filesize)
{
    _progress->addDevice(device, filesize);
    const int row = m_campaign->rowOf(device.get());
    const QString ip = deviceIp(device);
    const QString model = device->value(Field::model).toString();
    const std::optional<TaskKind> kind = taskKind(model);
    if (!kind) {
        const KTException refused(
            QStringLiteral("Unknown device model for uploading firmware: %1").arg(LampText::shown(model)));
        log("Refuse upload to", ip, refused.message());
        upload_done(device, false, refused.message());
        return;
    }
    if (*kind == TaskKind::Orvex)
        m_campaign->setRoute(row, QStringLiteral("OTA"));

    if (*kind == TaskKind::Orvex && !m_packageProblem.isEmpty()) {
        log("Refuse upload to", ip, m_packageProblem);
        upload_done(device, false, m_packageProblem);
        return;
    }

    WorkerSlot *slot = next_thread();
    if (!slot) {
        log(QStringLiteral("Suspend upload %1 to %2").arg(filename, ip));
        _suspended_uploads.append(Suspended { device, filename, filesize });
        return;
    }
    log(QStringLiteral("Upload %1 to %2, a %3 device").arg(filename, ip, model));
    if (*kind == TaskKind::Orvex) {
        // A lamp on both networks fetches from whichever address its own
        // routing picks, not necessarily the one the tool talks to.
        const Record record = device->record();
        QMutexLocker locker(&m_mapMutex);
        ip_file_map.insert(ip, filename);
        for (const QString &field : { Field::ip_enet, Field::ip_wifi, Field::ip_eth_disco, Field::ip_wifi_disco }) {
            const QString address = record.value(field).toString();
            if (!address.isEmpty() && address != QLatin1String("0.0.0.0"))
                ip_file_map.insert(address, filename);
        }
    }

    UploaderTask *task = nullptr;
    try {
        task = m_taskFactory(*kind, device, filename);
    } catch (const KTException &e) {
        upload_done(device, false, e.message());
        return;
    } catch (const std::exception &e) {
        upload_done(device, false, QString::fromUtf8(e.what()));
        return;
    }
    m_campaign->start(row, QuorvDevice::monotonicMsecs());
    slot->task = task;
    task->moveToThread(slot->thread.get());
    if (!slot->thread->isRunning())
        slot->thread->start();
    const int id = slot->id;
    connect(
        task, &UploaderTask::_stopped, this, [this, id, task] { upload_finished(id, task); }, Qt::QueuedConnection);
    connect(
        task, &UploaderTask::_progress, this,
        [this, device](int total, int written, float percent, float speed) {
            upload_progress(device, total, written, percent, speed);
        },
        Qt::QueuedConnection);
    connect(
        task, &UploaderTask::_upload_done, this,
        [this, device](bool successful, const QString &message) { upload_done(device, successful, message); },
        Qt::QueuedConnection);
    connect(
        task, &UploaderTask::routeChosen, this,
        [this, device](const QString &route) {
            if (const int row = m_campaign->rowOf(device.get()); row >= 0)
                m_campaign->setRoute(row, route);
        },
        Qt::QueuedConnection);
    Q_EMIT task->_start();
}

void UploadManager::upload_progress(const DevicePtr &device, int total, int written, float percent, float speed)
{
    if (!_progress->update_progress(device, written, total, speed))
        return;
    if (const int row = m_campaign->rowOf(device.get()); row >= 0)
        m_campaign->setProgress(row, int(percent));
}

void UploadManager::upload_done(const DevicePtr &device, bool successful, const QString &message)
{
    // One outcome per lamp: a second one (a task that misbehaves) is ignored.
    if (!_progress->complete_device(device))
        return;
    const QString ip = deviceIp(device);
    const int row = m_campaign->rowOf(device.get());
    if (successful) {
        devices_rebooting(device);
        log("Successful upload:", message);
        set_text(QStringLiteral("Finished uploading update to %1").arg(ip));
        // Not updated until it runs the new firmware: it is read again once back.
        const qint64 now = QuorvDevice::monotonicMsecs();
        m_awaited.insert(device.get(), Awaited { now, now + m_comeBackBoundMs });
        m_campaign->setStep(row, FirmwareCampaignModel::Step::Rebooting);
        return;
    }
    device_failed(device);
    // Tasks cut the lamp's text in their messages already; this bounds the rest.
    const QString shown = LampText::shown(message, 2 * LampText::SHOWN_CHARS);
    set_text(QStringLiteral("Failed uploading to %1: %2").arg(ip, shown));
    QString reason = FirmwareCampaignModel::operatorReason(shown);
    if (message == UploaderTask::CANCELLED) {
        const FirmwareCampaignModel::Row &r = m_campaign->row(row);
        if (r.route == QLatin1String("OTA"))
            reason = QStringLiteral("cut by Stop: the lamp may still finish its own download");
        else if (r.step == FirmwareCampaignModel::Step::Flashing)
            reason = QStringLiteral("cut by Stop while the lamp was flashing");
        else
            reason = QStringLiteral("cut by Stop at %1%").arg(r.percent);
    }
    settle(device, int(FirmwareCampaignModel::Result::Failed), reason);
}

void UploadManager::lampFetched(const DevicePtr &device, bool succeeded)
{
    const auto it = m_awaited.constFind(device.get());
    if (!succeeded || it == m_awaited.cend())
        return;
    // A fetch that started before the update ended shows the old firmware.
    const std::optional<qint64> fetched = device->last_update();
    if (!fetched || *fetched < it->sinceMs)
        return;
    verify(device);
}

void UploadManager::verify(const DevicePtr &device)
{
    m_awaited.remove(device.get());
    const int row = m_campaign->rowOf(device.get());
    const QString before = m_campaign->row(row).before;
    const QString after = LampText::shown(device->value(Field::fw_ver).toString().trimmed(), 60);
    const std::optional<TaskKind> kind = taskKind(device->value(Field::model).toString());
    const QString target = kind ? m_files.value(*kind).target : QString();
    using Result = FirmwareCampaignModel::Result;
    log(QStringLiteral("%1 is back on %2 (was %3)").arg(deviceIp(device), after, before));
    if (after.isEmpty())
        settle(device, int(Result::Failed), QStringLiteral("came back without a firmware version"));
    else if (after == before)
        settle(device, int(Result::Failed), QStringLiteral("not applied: still %1").arg(after), after);
    else if (!target.isEmpty() && after != target)
        settle(
            device, int(Result::Failed),
            QStringLiteral("updated %1 \u2192 %2, not the target %3").arg(before, after, LampText::shown(target, 60)),
            after);
    else
        settle(device, int(Result::Updated), QStringLiteral("updated %1 \u2192 %2").arg(before, after), after);
}

void UploadManager::tick()
{
    const qint64 now = QuorvDevice::monotonicMsecs();
    m_campaign->tick(now);
    const QList<const QuorvDevice *> awaited = m_awaited.keys();
    for (const QuorvDevice *lamp : awaited) {
        const int row = m_campaign->rowOf(lamp);
        const DevicePtr device = m_campaign->row(row).device;
        // The lamp answered again; its documents are being read.
        if (device->state() == DeviceStates::UPDATING)
            m_campaign->setStep(row, FirmwareCampaignModel::Step::Verifying);
        if (now >= m_awaited.value(lamp).deadlineMs) {
            m_awaited.remove(lamp);
            log(QStringLiteral("%1 did not come back within %2 s")
                    .arg(deviceIp(device))
                    .arg((m_comeBackBoundMs + 999) / 1000));
            settle(device, int(FirmwareCampaignModel::Result::Failed),
                   QStringLiteral("did not come back within %1 s").arg((m_comeBackBoundMs + 999) / 1000));
        }
    }
}

void UploadManager::settle(const DevicePtr &device, int result, const QString &reason, const QString &after)
{
    const int row = m_campaign->rowOf(device.get());
    if (row < 0 || m_campaign->isFinal(row))
        return;
    const auto kind = FirmwareCampaignModel::Result(result);
    m_campaign->finish(row, kind, reason, QuorvDevice::monotonicMsecs(), after);
    if (kind == FirmwareCampaignModel::Result::Failed || kind == FirmwareCampaignModel::Result::NotStarted)
        m_failures.append(Failure { lampLabel(device),
                                    kind == FirmwareCampaignModel::Result::NotStarted
                                        ? QStringLiteral("not started: %1").arg(reason)
                                        : reason });
    showOverallProgress();
    if (m_running && m_campaign->allFinal())
        _finished();
}

bool UploadManager::anyTaskRunning() const
{
    const QList<WorkerSlot *> workers = threads();
    return std::any_of(workers.cbegin(), workers.cend(), [](const WorkerSlot *slot) { return slot->task != nullptr; });
}

void UploadManager::cancel()
{
    if (!m_running || m_cancelling)
        return;
    m_cancelling = true;
    log("Cancelling the update");
    m_page->setCancelAction({});
    // Running lamps go on to their end: a lamp left mid-image gains nothing.
    if (anyTaskRunning())
        m_page->setStopAction([this] { stopRunning(); });
    const QList<Suspended> queued = std::exchange(_suspended_uploads, {});
    for (const Suspended &entry : queued) {
        _progress->complete_device(entry.device);
        device_failed(entry.device);
        settle(entry.device, int(FirmwareCampaignModel::Result::NotStarted),
               QStringLiteral("cancelled before it started"));
    }
    if (m_running)
        set_text(QStringLiteral("Cancelled: %1 not started; the running lamps finish their update").arg(queued.size()));
}

void UploadManager::stopRunning()
{
    if (!m_running || m_stopping)
        return;
    m_stopping = true;
    log("Stopping the running lamps");
    m_page->setStopAction({});
    for (const ThreadManaging::WorkerSlot *slot : threads()) {
        if (slot->task)
            slot->task->requestStop();
    }
}

void UploadManager::upload_finished(int slotId, UploaderTask *stopped)
{
    WorkerSlot *slot = slotById(slotId);
    // Only the slot's own task frees it.
    if (!slot || !slot->task || slot->task != stopped)
        return;
    UploaderTask *task = std::exchange(slot->task, nullptr);
    // Deleted on its own thread, where its timer lives.
    task->deleteLater();
    // The slot's thread keeps running for the next task.
    while (!_suspended_uploads.isEmpty() && !slot->task) {
        const Suspended next = _suspended_uploads.takeLast();
        start_upload(next.device, next.filename, next.filesize);
    }
    if (m_cancelling && !anyTaskRunning())
        m_page->setStopAction({});
}

void UploadManager::slotThreadEnded(int id)
{
    log(QStringLiteral("Thread %1 died, forcefully=%2").arg(id).arg(QStringLiteral("false")));
    WorkerSlot *slot = slotById(id);
    if (!slot)
        return;
    UploaderTask *task = std::exchange(slot->task, nullptr);
    renewThread(slot);
    if (!task)
        return;
    // The task can never run again: its lamp fails and the slot takes the next one.
    const DevicePtr device = task->device();
    delete task;
    upload_done(device, false, QStringLiteral("Upload thread closed"));
    while (!_suspended_uploads.isEmpty() && !slot->task) {
        const Suspended next = _suspended_uploads.takeLast();
        start_upload(next.device, next.filename, next.filesize);
    }
}

void UploadManager::devices_rebooting(const DevicePtr &device)
{
    device->setState(DeviceStates::REBOOTING);
    if (m_lookFor)
        m_lookFor(device, 10.0, true);
}

void UploadManager::device_failed(const DevicePtr &device)
{
    device->setState(DeviceStates::SCANNING);
    if (m_lookFor)
        m_lookFor(device, 5.0, false);
}

void UploadManager::releaseDevices(const QList<DevicePtr> &devices)
{
    for (const DevicePtr &device : devices)
        device_failed(device);
}

void UploadManager::set_text(const QString &text)
{
    log("Set upload text to:", text);
    m_page->setText(text);
}

void UploadManager::set_progress(int value)
{
    m_page->setProgress(value);
}

void UploadManager::show_throbber()
{
    m_page->setThrobberVisible(true);
}

void UploadManager::hide_throbber()
{
    m_page->setThrobberVisible(false);
}

void UploadManager::showOverallProgress()
{
    // Finished lamps, whatever their outcome; a batch with failures never
    // shows as a plain full bar.
    const int all = m_campaign->size();
    const int done = all - m_campaign->left();
    m_page->setProgressFormat(m_campaign->summary());
    m_page->setProgressFailed(!m_failures.isEmpty());
    set_progress(all > 0 ? done * 100 / all : 100);
}

void UploadManager::showSummary()
{
    QStringList lines { m_campaign->summary() };
    if (!m_failures.isEmpty()) {
        const int all = m_campaign->size();
        lines << QStringLiteral("%1 of %2 %3 not updated:")
                     .arg(m_failures.size())
                     .arg(all)
                     .arg(all == 1 ? QStringLiteral("lamp") : QStringLiteral("lamps"));
        // The table has them all; the text stays readable.
        constexpr int SHOWN = 10;
        for (int i = 0; i < m_failures.size() && i < SHOWN; ++i)
            lines << QStringLiteral("%1: %2").arg(m_failures.at(i).lamp, m_failures.at(i).reason);
        if (m_failures.size() > SHOWN)
            lines << QStringLiteral("\u2026 and %1 more in the table").arg(m_failures.size() - SHOWN);
    }
    set_text(lines.join(QLatin1Char('\n')));
}

void UploadManager::_failed(const QString &message)
{
    log("Upload failed:", message);
    _finished();
    set_text(message);
}

void UploadManager::_finished()
{
    m_running = false;
    m_ticker->stop();
    m_campaign->tick(QuorvDevice::monotonicMsecs());
    hide_throbber();
    m_page->setCancelAction({});
    m_page->setStopAction({});
    showOverallProgress();
    showSummary();
    bool retryable = false;
    for (int i = 0; i < m_campaign->size() && !retryable; ++i) {
        const FirmwareCampaignModel::Row &row = m_campaign->row(i);
        retryable = row.result == FirmwareCampaignModel::Result::Failed
            && taskKind(row.device->value(Field::model).toString()).has_value();
    }
    if (retryable && !m_files.isEmpty())
        m_page->setRetryAction([this] { retryFailed(); });
    // The page stays with its table until the operator leaves it.
    m_page->setBackAction([page = m_page] {
        page->goto_main();
        page->setRetryAction({});
        // Last: this ends the closure that runs.
        page->setBackAction({});
    });
    Q_EMIT finished();
}
