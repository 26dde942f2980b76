#include "core/firmware/upload_manager.h"

#include "core/exceptions.h"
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
    , m_viewSwitch(new QTimer(this))
{
    m_viewSwitch->setSingleShot(true);
    m_viewSwitch->setInterval(int(DELAY_VIEW_SWITCH * 1000));
    connect(m_viewSwitch, &QTimer::timeout, this, [this] { m_page->goto_main(); });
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

    m_running = true;
    m_cancelling = false;
    m_failures.clear();
    m_viewSwitch->stop();
    _progress->clear();
    m_page->setBackAction({});
    m_page->setProgressFormat(QStringLiteral("%p%"));
    m_page->goto_upload();
    set_progress(0);
    set_text(QStringLiteral("Uploading new firmware"));
    show_throbber();

    const QString picked = m_fileChooser ? m_fileChooser() : m_page->chooseFirmwareFile();
    for (const DevicePtr &device : devices)
        device->setState(DeviceStates::BUSY);

    if (picked.isEmpty()) {
        releaseDevices(devices);
        _failed(QStringLiteral("No file picked"));
        return;
    }
    const QString path = QFileInfo(picked).absoluteFilePath();
    const QFileInfo info(path);
    QString problem;
    if (!info.exists() || !info.isFile())
        problem = QStringLiteral("%1 is not a valid file").arg(path);
    else if (!info.isReadable())
        problem = QStringLiteral("%1 is not accessible").arg(path);
    else if (info.size() == 0)
        problem = QStringLiteral("%1 is empty").arg(path);
    if (!problem.isEmpty()) {
        releaseDevices(devices);
        _failed(problem);
        return;
    }
    if (devices.isEmpty()) {
        _finished();
        return;
    }
    m_page->setCancelAction([this] { cancel(); });
    // An OV package is checked once, here, not on every request of a lamp.
    m_packageProblem.clear();
    if (std::any_of(devices.cbegin(), devices.cend(), [](const DevicePtr &device) {
            return taskKind(device->value(Field::model).toString()) == TaskKind::Orvex;
        }))
        m_packageProblem = OtaPackage::problem(path);
    // Every lamp counts from the start, so a lamp refused at once cannot end
    // the batch before the others are registered.
    for (const DevicePtr &device : devices)
        _progress->addDevice(device, info.size());
    for (const DevicePtr &device : devices)
        start_upload(device, path, info.size());
}

QString UploadManager::get_upload_file(const QString &ip_address) const
{
    QMutexLocker locker(&m_mapMutex);
    return ip_file_map.value(ip_address);
}

void UploadManager::start_upload(const DevicePtr &device, const QString &filename, qint64 filesize)
{
    _progress->addDevice(device, filesize);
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
    Q_EMIT task->_start();
}

void UploadManager::upload_progress(const DevicePtr &device, int total, int written, float percent, float speed)
{
    Q_UNUSED(percent)
    if (_progress->update_progress(device, written, total, speed))
        showOverallProgress();
}

void UploadManager::upload_done(const DevicePtr &device, bool successful, const QString &message)
{
    // One outcome per lamp: a second one (a task that misbehaves) is ignored.
    if (!_progress->complete_device(device))
        return;
    const QString ip = deviceIp(device);
    if (successful) {
        devices_rebooting(device);
        log("Successful upload:", message);
        set_text(QStringLiteral("Finished uploading update to %1").arg(ip));
    } else {
        device_failed(device);
        // Tasks cut the lamp's text in their messages already; this bounds the rest.
        const QString reason = LampText::shown(message, 2 * LampText::SHOWN_CHARS);
        m_failures.append(Failure { lampLabel(device), reason });
        set_text(QStringLiteral("Failed uploading to %1: %2").arg(ip, reason));
    }
    showOverallProgress();
    if (_progress->is_finished())
        _finished();
}

void UploadManager::cancel()
{
    if (!m_running || m_cancelling)
        return;
    m_cancelling = true;
    log("Cancelling the update");
    m_page->setCancelAction({});
    // Queued lamps first: the last running task's outcome must find them done.
    const QList<Suspended> queued = std::exchange(_suspended_uploads, {});
    for (const ThreadManaging::WorkerSlot *slot : threads()) {
        if (slot->task)
            slot->task->requestStop();
    }
    for (const Suspended &entry : queued)
        upload_done(entry.device, false, QStringLiteral("Cancelled before it started"));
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
    // A full bar never stands alone for a batch with failures.
    if (!m_failures.isEmpty())
        m_page->setProgressFormat(
            QStringLiteral("%p% \u2013 %1 of %2 failed").arg(m_failures.size()).arg(_progress->size()));
    set_progress(qBound(0, int(_progress->calculate_progress().first), 100));
}

void UploadManager::showSummary()
{
    const int all = _progress->size();
    QStringList lines;
    lines << QStringLiteral("%1 of %2 %3 not updated:")
                 .arg(m_failures.size())
                 .arg(all)
                 .arg(all == 1 ? QStringLiteral("lamp") : QStringLiteral("lamps"));
    for (const Failure &failure : std::as_const(m_failures))
        lines << QStringLiteral("%1: %2").arg(failure.lamp, failure.reason);
    set_text(lines.join(QLatin1Char('\n')));
}

void UploadManager::_failed(const QString &message)
{
    log("Upload failed:", message);
    set_text(message);
    _finished();
}

void UploadManager::_finished()
{
    m_running = false;
    hide_throbber();
    m_page->setCancelAction({});
    // Failed lamps stay in view until the operator leaves the page.
    if (m_failures.isEmpty()) {
        m_viewSwitch->start();
    } else {
        showSummary();
        m_page->setBackAction([page = m_page] {
            page->goto_main();
            // Last: this ends the closure that runs.
            page->setBackAction({});
        });
    }
    Q_EMIT finished();
}
