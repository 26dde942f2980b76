// The upload manager with stand-in tasks and a stand-in page: slots and the
// queue (newest first), overall progress, the batch's failures, refused lamps,
// the hand-back to the device manager, the package map of the OTA server, and
// the batch's table: versions read back, skips, cancel, stop and retry.

#include "core/firmware/firmware_campaign_model.h"
#include "core/firmware/progress_tracker.h"
#include "core/firmware/upload_manager.h"
#include "core/firmware/upload_page.h"
#include "core/firmware/uploader_task.h"
#include "core/lamps/m7_device.h"

#include <QDir>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <algorithm>

namespace {

class FakePage final : public UploadPage {
public:
    void goto_upload() override { views << QStringLiteral("upload"); }
    void goto_main() override { views << QStringLiteral("main"); }
    void setText(const QString &t) override { texts << t; }
    void setProgress(int percent) override { progress << percent; }
    void setThrobberVisible(bool visible) override { throbber = visible; }
    FirmwareChoice chooseFirmware(const FirmwareRequest &request) override
    {
        requests << request;
        return { request.kind == FirmwareRequest::Kind::Package && !package.isNull() ? package : file, target };
    }
    void setProgressFormat(const QString &format) override { formats << format; }
    void setProgressFailed(bool failed) override { barFailed = failed; }
    void setCancelAction(std::function<void()> action) override { cancel = std::move(action); }
    void setStopAction(std::function<void()> action) override { stop = std::move(action); }
    void setRetryAction(std::function<void()> action) override { retry = std::move(action); }
    void setBackAction(std::function<void()> action) override { back = std::move(action); }

    QString file;
    QString package;
    QString target;
    QList<FirmwareRequest> requests;
    bool barFailed = false;
    std::function<void()> stop;
    std::function<void()> retry;
    QStringList views;
    QStringList texts;
    QList<int> progress;
    QStringList formats;
    bool throbber = false;
    std::function<void()> cancel;
    std::function<void()> back;
};

// Started tasks, in start order; the test ends them.
class FakeTask;
QMutex g_mutex;
QList<FakeTask *> g_started;

class FakeTask final : public UploaderTask {
public:
    using UploaderTask::UploaderTask;
    // A finished task is deleted on its thread: the list keeps its place, empty.
    ~FakeTask() override
    {
        QMutexLocker locker(&g_mutex);
        std::replace(g_started.begin(), g_started.end(), this, static_cast<FakeTask *>(nullptr));
    }

    // On the task's thread: progress, outcome, stop.
    void finish(bool successful, const QString &message, int written)
    {
        Q_EMIT _progress(1000, written, written / 10.0f, 1.0f);
        Q_EMIT _upload_done(successful, message);
        Q_EMIT _stopped();
    }
    void report(int written) { Q_EMIT _progress(1000, written, written / 10.0f, 1.0f); }

protected:
    // As the real tasks: a stop request ends the task with the cancelled outcome.
    void stopNow() override
    {
        Q_EMIT _upload_done(false, CANCELLED);
        Q_EMIT _stopped();
    }

    void start() override
    {
        QMutexLocker locker(&g_mutex);
        g_started << this;
    }
};

QList<FakeTask *> started()
{
    QMutexLocker locker(&g_mutex);
    return g_started;
}

int startedCount()
{
    return int(started().size());
}

QString ipOf(int n)
{
    return QStringLiteral("10.77.1.%1").arg(n);
}

DevicePtr lamp(int n, const QString &model = QStringLiteral("M7"))
{
    Record record { { "ip", ipOf(n) },
                    { "mac_eth_disco", QStringLiteral("64:1A:22:00:00:%1").arg(n, 2, 10, QLatin1Char('0')) },
                    { "fw_ver", "3.4.12" } };
    if (!model.isNull())
        record.set(QStringLiteral("model"), model);
    return makeDevicePtr(new M7Device(n, record));
}

struct LookedFor {
    QString ip;
    double delay;
    bool lock;
    bool operator==(const LookedFor &other) const = default;
};

} // namespace

class TestUploadManager : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void fiveLampsThreeAtOnceThenNewestFirst();
    void unusableFileReleasesTheLamps_data();
    void unusableFileReleasesTheLamps();
    void unknownModelIsThatLampsOwnOutcome();
    void overallProgress();
    void threadEndedUnderATaskFailsTheLamp();
    void packageMapForOvLamps();
    void packageMapHoldsEveryAddressOfALamp();
    void quickTasksReuseTheirSlots();
    void batchOutcomesStayInView_data();
    void batchOutcomesStayInView();
    void versionReadBack_data();
    void versionReadBack();
    void aFetchFromBeforeTheUpdateDoesNotCount();
    void lampsOnTheTargetAreSkipped();
    void oneFilePerKind_data();
    void oneFilePerKind();
    void cancelLetsRunningLampsFinish();
    void retryTakesTheFailedLampsWithTheSameFile();

private:
    void finish(int index, bool successful, const QString &message = QStringLiteral("Runtime"));
    // Ends the task of that lamp and waits for its outcome on the page.
    void finishLamp(const DevicePtr &device, bool successful, const QString &message);
    // The device manager has found the lamp again and read its documents.
    void comeBack(const DevicePtr &device, const QString &version);
    FakeTask *taskOf(const DevicePtr &device) const;
    const FirmwareCampaignModel::Row &rowOf(const DevicePtr &device) const;

    QTemporaryDir m_dir;
    QString m_file;
    QString m_package;
    std::unique_ptr<FakePage> m_page;
    std::unique_ptr<UploadManager> m_manager;
    QList<LookedFor> m_lookedFor;
};

void TestUploadManager::init()
{
    {
        QMutexLocker locker(&g_mutex);
        g_started.clear();
    }
    m_lookedFor.clear();
    QFile file(m_dir.filePath(QStringLiteral("fw.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1000, 'x'));
    m_file = file.fileName();
    // An empty archive: a package as far as the file step can tell.
    QFile zip(m_dir.filePath(QStringLiteral("ov.zip")));
    QVERIFY(zip.open(QIODevice::WriteOnly));
    zip.write("PK\x05\x06" + QByteArray(18, '\0'));
    m_package = zip.fileName();
    m_page = std::make_unique<FakePage>();
    m_page->file = m_file;
    m_page->package = m_package;
    m_manager = std::make_unique<UploadManager>(m_page.get(), [this](const DevicePtr &device, double delay, bool lock) {
        m_lookedFor << LookedFor { device->value(QStringLiteral("ip")).toString(), delay, lock };
    });
    m_manager->setTaskFactory([](UploadManager::TaskKind kind, const DevicePtr &device, const QString &filename) {
        Q_UNUSED(kind)
        return new FakeTask(device, filename);
    });
}

void TestUploadManager::cleanup()
{
    m_manager.reset();
    m_page.reset();
}

void TestUploadManager::finish(int index, bool successful, const QString &message)
{
    FakeTask *task = started().at(index);
    QMetaObject::invokeMethod(task, [task, successful, message] { task->finish(successful, message, 1000); });
}

FakeTask *TestUploadManager::taskOf(const DevicePtr &device) const
{
    FakeTask *task = nullptr;
    for (FakeTask *started : started()) {
        if (started && started->device() == device)
            task = started;
    }
    return task;
}

void TestUploadManager::finishLamp(const DevicePtr &device, bool successful, const QString &message)
{
    FakeTask *task = taskOf(device);
    QVERIFY(task);
    const qsizetype texts = m_page->texts.size();
    QMetaObject::invokeMethod(task, [task, successful, message] { task->finish(successful, message, 1000); });
    QTRY_VERIFY(m_page->texts.size() > texts);
}

void TestUploadManager::comeBack(const DevicePtr &device, const QString &version)
{
    device->setValue(QStringLiteral("fw_ver"), version);
    device->set_last_update(QuorvDevice::monotonicMsecs());
    device->setState(DeviceStates::SEEN);
    m_manager->lampFetched(device, true);
}

const FirmwareCampaignModel::Row &TestUploadManager::rowOf(const DevicePtr &device) const
{
    FirmwareCampaignModel *model = m_manager->campaign();
    return model->row(model->rowOf(device.get()));
}

void TestUploadManager::fiveLampsThreeAtOnceThenNewestFirst()
{
    QList<DevicePtr> lamps;
    for (int n = 1; n <= 5; ++n)
        lamps << lamp(n);
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware(lamps);

    QCOMPARE(m_page->views, QStringList { "upload" });
    QCOMPARE(m_page->texts.first(), QStringLiteral("Uploading new firmware"));
    QVERIFY(m_page->throbber);
    for (const DevicePtr &device : lamps)
        QCOMPARE(device->state(), DeviceStates::BUSY);
    QTRY_COMPARE(startedCount(), 3);
    QCOMPARE(m_manager->threads().size(), 3);
    QCOMPARE(m_manager->suspendedCount(), 2);
    QSet<QuorvDevice *> running;
    for (FakeTask *task : started())
        running.insert(task->device().get());
    QCOMPARE(running, (QSet<QuorvDevice *> { lamps.at(0).get(), lamps.at(1).get(), lamps.at(2).get() }));
    const auto indexOf = [&](int lampIndex) {
        const QList<FakeTask *> tasks = started();
        for (int i = 0; i < tasks.size(); ++i) {
            if (tasks.at(i) && tasks.at(i)->device() == lamps.at(lampIndex))
                return i;
        }
        return -1;
    };

    finish(indexOf(0), true);
    QTRY_COMPARE(startedCount(), 4);
    QCOMPARE(started().at(3)->device(), lamps.at(4)); // the newest queued lamp first
    QCOMPARE(lamps.at(0)->state(), DeviceStates::REBOOTING);
    QCOMPARE(m_lookedFor.first(), (LookedFor { ipOf(1), 10.0, true }));
    QCOMPARE(m_page->texts.last(), QStringLiteral("Finished uploading update to %1").arg(ipOf(1)));
    QCOMPARE(rowOf(lamps.at(0)).step, FirmwareCampaignModel::Step::Rebooting);

    finish(indexOf(1), false, QStringLiteral("Socket closed"));
    QTRY_COMPARE(startedCount(), 5);
    QCOMPARE(started().at(4)->device(), lamps.at(3));
    QCOMPARE(lamps.at(1)->state(), DeviceStates::SCANNING);
    QCOMPARE(m_lookedFor.last(), (LookedFor { ipOf(2), 5.0, false }));
    QCOMPARE(m_page->texts.last(), QStringLiteral("Failed uploading to %1: Socket closed").arg(ipOf(2)));
    QCOMPARE(m_manager->threads().size(), 3);

    for (int i = 2; i < 5; ++i)
        finish(indexOf(i), true);
    QTRY_VERIFY(std::all_of(lamps.cbegin(), lamps.cend(), [this](const DevicePtr &d) {
        return m_manager->campaign()->row(m_manager->campaign()->rowOf(d.get())).step
            != FirmwareCampaignModel::Step::Sending;
    }));
    // Tasks done, versions not read back yet: the batch goes on.
    QCOMPARE(finished.size(), 0);
    QCOMPARE(m_page->formats.last(), QStringLiteral("0 updated, 1 failed, 4 left"));
    for (int i : { 0, 2, 3, 4 })
        comeBack(lamps.at(i), QStringLiteral("3.5.0"));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(m_page->progress.last(), 100);
    QCOMPARE(m_page->formats.last(), QStringLiteral("4 updated, 1 failed, 0 left"));
    QVERIFY(m_page->barFailed);
    QVERIFY(!m_page->throbber);
    // The failed lamp stays in view until the operator goes back.
    QCOMPARE(m_page->texts.last(),
             QStringLiteral("4 updated, 1 failed, 0 left\n1 of 5 lamps not updated:\n"
                            "%1: cut: the lamp closed the connection")
                 .arg(ipOf(2)));
    QTest::qWait(3500);
    QCOMPARE(m_page->views, QStringList { "upload" });
    QVERIFY(m_page->back);
    std::function<void()>(m_page->back)();
    QCOMPARE(m_page->views, (QStringList { "upload", "main" }));
    // Idle slots keep their threads for the next batch.
    for (const ThreadManaging::WorkerSlot *slot : m_manager->threads()) {
        QVERIFY(slot->thread->isRunning());
        QVERIFY(!slot->task);
    }
    QCOMPARE(finished.size(), 1);
}

void TestUploadManager::unusableFileReleasesTheLamps_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("text");
    const QString dir = m_dir.path();
    QFile empty(m_dir.filePath(QStringLiteral("empty.bin")));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    QTest::newRow("cancelled") << QString() << QStringLiteral("No file picked");
    QTest::newRow("missing") << dir + QStringLiteral("/missing.bin")
                             << dir + QStringLiteral("/missing.bin is not a valid file");
    QTest::newRow("folder") << dir << dir + QStringLiteral(" is not a valid file");
    QTest::newRow("empty") << empty.fileName() << empty.fileName() + QStringLiteral(" is empty");
}

void TestUploadManager::unusableFileReleasesTheLamps()
{
    QFETCH(QString, file);
    QFETCH(QString, text);
    m_page->file = file;
    const QList<DevicePtr> lamps { lamp(1), lamp(2) };
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware(lamps);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(m_page->texts.last(), text);
    QCOMPARE(m_lookedFor, (QList<LookedFor> { { ipOf(1), 5.0, false }, { ipOf(2), 5.0, false } }));
    for (const DevicePtr &device : lamps) {
        QCOMPARE(device->state(), DeviceStates::SCANNING);
        QCOMPARE(rowOf(device).result, FirmwareCampaignModel::Result::NotStarted);
    }
    QVERIFY(m_manager->threads().isEmpty());
    // Nothing to retry; the page stays with the reason until the operator leaves.
    QVERIFY(!m_page->retry);
    QVERIFY(m_page->back);
    QCOMPARE(m_page->views, QStringList { "upload" });
}

void TestUploadManager::unknownModelIsThatLampsOwnOutcome()
{
    const QList<DevicePtr> lamps { lamp(1), lamp(2, QStringLiteral("WK")), lamp(3, QString()), lamp(4) };
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware(lamps);
    QCOMPARE(finished.size(), 0);
    QVERIFY(m_page->texts.contains(
        QStringLiteral("Failed uploading to %1: Unknown device model for uploading firmware: WK").arg(ipOf(2))));
    QVERIFY(m_page->texts.contains(
        QStringLiteral("Failed uploading to %1: Unknown device model for uploading firmware: ").arg(ipOf(3))));
    QCOMPARE(rowOf(lamps.at(1)).reason, QStringLiteral("refused: WK lamps take no firmware from this tool"));
    QCOMPARE(lamps.at(1)->state(), DeviceStates::SCANNING);
    QVERIFY(m_lookedFor.contains(LookedFor { ipOf(2), 5.0, false }));
    // The dialog said so before anything was sent.
    QCOMPARE(m_page->requests.size(), 1);
    QVERIFY2(m_page->requests.first().hint.contains(QStringLiteral("WK lamps take no firmware")),
             qPrintable(m_page->requests.first().hint));
    // The refused lamps take no slot: both M7 lamps run at once.
    QTRY_COMPARE(startedCount(), 2);
    QCOMPARE(m_manager->threads().size(), 2);
    finish(0, true);
    finish(1, true);
    QTRY_COMPARE(rowOf(lamps.at(3)).step, FirmwareCampaignModel::Step::Rebooting);
    comeBack(lamps.at(0), QStringLiteral("3.5.0"));
    comeBack(lamps.at(3), QStringLiteral("3.5.0"));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(m_page->progress.last(), 100);
    // Refused lamps are not offered for a retry: they would be refused again.
    QVERIFY(!m_page->retry);
}

void TestUploadManager::overallProgress()
{
    ProgressTracker empty;
    QCOMPARE(empty.calculate_progress(), (std::pair<double, double> { 100.0, -1.0 }));
    QVERIFY(empty.is_finished());

    const QList<DevicePtr> lamps { lamp(1), lamp(2) };
    m_manager->upload_firmware(lamps);
    QTRY_COMPARE(startedCount(), 2);
    FakeTask *first = started().at(0);
    QMetaObject::invokeMethod(first, [first] { first->report(500); });
    QTRY_COMPARE(rowOf(first->device()).percent, 50);
    // The bar counts finished lamps; the table has each one's percentage.
    QCOMPARE(m_page->progress.last(), 0);
    QCOMPARE(FirmwareCampaignModel::stepText(rowOf(first->device()).step, 50), QStringLiteral("sending 50%"));
    QMetaObject::invokeMethod(first, [first] { first->finish(false, QStringLiteral("Socket closed"), 600); });
    QTRY_COMPARE(m_page->progress.last(), 50);
    QCOMPARE(m_page->formats.last(), QStringLiteral("0 updated, 1 failed, 1 left"));
    QVERIFY(m_page->barFailed);
    FakeTask *second = started().at(1);
    QMetaObject::invokeMethod(second, [second] { second->report(1000); });
    // All of the image is with the lamp, which writes it now.
    QTRY_COMPARE(rowOf(second->device()).step, FirmwareCampaignModel::Step::Flashing);
    QCOMPARE(m_page->progress.last(), 50);
}

void TestUploadManager::threadEndedUnderATaskFailsTheLamp()
{
    const DevicePtr device = lamp(1);
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware({ device });
    QTRY_COMPARE(startedCount(), 1);
    m_manager->threads().first()->thread->quit();
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(m_page->texts.contains(QStringLiteral("Failed uploading to %1: Upload thread closed").arg(ipOf(1))));
    QCOMPARE(m_page->texts.last(),
             QStringLiteral("0 updated, 1 failed, 0 left\n1 of 1 lamp not updated:\n"
                            "%1: stopped: the tool ended the update")
                 .arg(ipOf(1)));
    QCOMPARE(device->state(), DeviceStates::SCANNING);
    QVERIFY(m_manager->threads().first()->task == nullptr);

    // The slot is used again by the next batch, on a thread of its own.
    m_manager->upload_firmware({ device });
    QTRY_COMPARE(startedCount(), 2);
    QCOMPARE(m_manager->threads().size(), 1);
    finish(1, true);
    QTRY_COMPARE(rowOf(device).step, FirmwareCampaignModel::Step::Rebooting);
    comeBack(device, QStringLiteral("3.5.0"));
    QCOMPARE(finished.size(), 2);
}

void TestUploadManager::packageMapForOvLamps()
{
    QCOMPARE(m_manager->get_upload_file(ipOf(7)), QString());
    m_manager->setTaskFactory({});
    m_manager->setTaskFactory(&UploadManager::createTask);
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware({ lamp(7, QStringLiteral("OV")) });
    QCOMPARE(m_manager->get_upload_file(ipOf(7)), QFileInfo(m_package).absoluteFilePath());
    QTRY_COMPARE(finished.size(), 1);
    // The address keeps its package after the update has ended.
    QCOMPARE(m_manager->get_upload_file(ipOf(7)), QFileInfo(m_package).absoluteFilePath());
    QCOMPARE(m_manager->get_upload_file(ipOf(8)), QString());
}

void TestUploadManager::packageMapHoldsEveryAddressOfALamp()
{
    // A lamp on both networks may fetch from the address the tool does not use.
    const DevicePtr device = lamp(9, QStringLiteral("OV"));
    device->setValue(QStringLiteral("ip_wifi"), QStringLiteral("10.77.2.9"));
    device->setValue(QStringLiteral("ip_enet"), ipOf(9));
    device->setValue(QStringLiteral("ip_eth_disco"), QStringLiteral("0.0.0.0"));
    m_manager->setTaskFactory(&UploadManager::createTask);
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware({ device });
    const QString package = QFileInfo(m_package).absoluteFilePath();
    QCOMPARE(m_manager->get_upload_file(ipOf(9)), package);
    QCOMPARE(m_manager->get_upload_file(QStringLiteral("10.77.2.9")), package);
    QCOMPARE(m_manager->get_upload_file(QStringLiteral("0.0.0.0")), QString());
    QTRY_COMPARE(finished.size(), 1);
}

void TestUploadManager::quickTasksReuseTheirSlots()
{
    // Tasks that end at once: slots are freed, reused and their threads
    // stopped and started again many times over.
    m_manager->setTaskFactory(&UploadManager::createTask);
    QList<DevicePtr> lamps;
    for (int n = 1; n <= 40; ++n)
        lamps << lamp(n, QStringLiteral("OV"));
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    for (int batch = 1; batch <= 25; ++batch) {
        m_manager->upload_firmware(lamps);
        QTRY_COMPARE(finished.size(), batch);
        QCOMPARE(m_manager->suspendedCount(), 0);
    }
    QCOMPARE(m_manager->threads().size(), 3);
}

void TestUploadManager::batchOutcomesStayInView_data()
{
    QTest::addColumn<QList<bool>>("successes");
    QTest::addColumn<QStringList>("summary");
    QTest::newRow("all updated") << QList<bool> { true, true, true }
                                 << QStringList { QStringLiteral("3 updated, 0 failed, 0 left") };
    // The first failure comes a moment before another lamp's success, which
    // used to hide it for good.
    QTest::newRow("two failed")
        << QList<bool> { false, true, false }
        << QStringList { QStringLiteral("1 updated, 2 failed, 0 left"), QStringLiteral("2 of 3 lamps not updated:"),
                         QStringLiteral("North 1 (%1): the lamp reported its update failed").arg(ipOf(1)),
                         QStringLiteral("North 3 (%1): the lamp reported its update failed").arg(ipOf(3)) };
    QTest::newRow("every lamp failed")
        << QList<bool> { false, false, false }
        << QStringList { QStringLiteral("0 updated, 3 failed, 0 left"), QStringLiteral("3 of 3 lamps not updated:"),
                         QStringLiteral("North 1 (%1): the lamp reported its update failed").arg(ipOf(1)),
                         QStringLiteral("North 2 (%1): the lamp reported its update failed").arg(ipOf(2)),
                         QStringLiteral("North 3 (%1): the lamp reported its update failed").arg(ipOf(3)) };
}

void TestUploadManager::batchOutcomesStayInView()
{
    QFETCH(QList<bool>, successes);
    QFETCH(QStringList, summary);
    QList<DevicePtr> lamps;
    for (int n = 1; n <= 3; ++n) {
        lamps << lamp(n);
        lamps.last()->setValue(QStringLiteral("name"), QStringLiteral("North %1").arg(n));
    }
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware(lamps);
    QTRY_COMPARE(startedCount(), 3);
    QVERIFY(m_page->cancel);
    for (int i = 0; i < 3; ++i)
        finishLamp(lamps.at(i), successes.at(i), QStringLiteral("OTA failed"));
    for (int i = 0; i < 3; ++i) {
        if (successes.at(i))
            comeBack(lamps.at(i), QStringLiteral("3.5.0"));
    }
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(m_page->progress.last(), 100);
    QCOMPARE(m_page->formats.last(), summary.first());
    QCOMPARE(m_page->barFailed, summary.size() > 1);
    QVERIFY(!m_page->cancel);
    QCOMPARE(bool(m_page->retry), summary.size() > 1);
    QCOMPARE(m_page->texts.last(), summary.join(QLatin1Char('\n')));
    // Whatever the outcome, the page does not go by itself.
    QTest::qWait(3500);
    QCOMPARE(m_page->views, QStringList { "upload" });
    QCOMPARE(m_page->texts.last(), summary.join(QLatin1Char('\n')));
    QVERIFY(m_page->back);
    std::function<void()>(m_page->back)();
    QCOMPARE(m_page->views, (QStringList { "upload", "main" }));
    QVERIFY(!m_page->back);
    QVERIFY(!m_page->retry);

    // The next batch starts with a plain bar.
    m_manager->upload_firmware({ lamp(4) });
    QCOMPARE(m_page->formats.last(), QStringLiteral("0 updated, 0 failed, 1 left"));
    QVERIFY(!m_page->barFailed);
    QTRY_COMPARE(startedCount(), 4);
    finish(3, true);
    QTRY_COMPARE(m_manager->campaign()->row(0).step, FirmwareCampaignModel::Step::Rebooting);
    comeBack(m_manager->campaign()->row(0).device, QStringLiteral("3.5.0"));
    QCOMPARE(finished.size(), 2);
}

void TestUploadManager::versionReadBack_data()
{
    QTest::addColumn<QString>("target");
    // Null: the lamp is not found again.
    QTest::addColumn<QString>("back");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("firmware");
    const int updated = int(FirmwareCampaignModel::Result::Updated);
    const int failed = int(FirmwareCampaignModel::Result::Failed);
    QTest::newRow("new version") << QString() << "3.5.0" << updated << "updated 3.4.12 \u2192 3.5.0"
                                 << "3.4.12 \u2192 3.5.0";
    QTest::newRow("new version, the target") << "3.5.0"
                                             << "3.5.0" << updated << "updated 3.4.12 \u2192 3.5.0"
                                             << "3.4.12 \u2192 3.5.0";
    QTest::newRow("old version") << QString() << "3.4.12" << failed << "not applied: still 3.4.12"
                                 << "3.4.12";
    QTest::newRow("old version, a target") << "3.5.0"
                                           << "3.4.12" << failed << "not applied: still 3.4.12"
                                           << "3.4.12";
    QTest::newRow("another version than the target")
        << "3.5.0"
        << "3.5.1" << failed << "updated 3.4.12 \u2192 3.5.1, not the target 3.5.0"
        << "3.4.12 \u2192 3.5.1";
    QTest::newRow("never back") << QString() << QString() << failed << "did not come back within 1 s"
                                << "3.4.12";
}

void TestUploadManager::versionReadBack()
{
    QFETCH(QString, target);
    QFETCH(QString, back);
    QFETCH(int, result);
    QFETCH(QString, reason);
    QFETCH(QString, firmware);
    m_page->target = target;
    m_manager->setComeBackBoundMs(1000);
    const DevicePtr device = lamp(1);
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware({ device });
    QTRY_COMPARE(startedCount(), 1);
    finish(0, true);
    QTRY_COMPARE(rowOf(device).step, FirmwareCampaignModel::Step::Rebooting);
    // A lamp that answers again is being read.
    device->setState(DeviceStates::UPDATING);
    QTRY_COMPARE_WITH_TIMEOUT(rowOf(device).step, FirmwareCampaignModel::Step::Verifying, 1500);
    if (!back.isNull())
        comeBack(device, back);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 3000);
    QCOMPARE(int(rowOf(device).result), result);
    QCOMPARE(rowOf(device).reason, reason);
    FirmwareCampaignModel *model = m_manager->campaign();
    QCOMPARE(model->index(0, FirmwareCampaignModel::Firmware).data().toString(), firmware);
    QCOMPARE(model->index(0, FirmwareCampaignModel::Reason).data().toString(), reason);
    QCOMPARE(bool(m_page->retry), result == int(FirmwareCampaignModel::Result::Failed));
}

void TestUploadManager::aFetchFromBeforeTheUpdateDoesNotCount()
{
    const DevicePtr device = lamp(1);
    // A fetch started before the batch and ends after the lamp's outcome.
    device->set_last_update(QuorvDevice::monotonicMsecs() - 1);
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware({ device });
    QTRY_COMPARE(startedCount(), 1);
    QTest::qWait(5);
    finish(0, true);
    QTRY_COMPARE(rowOf(device).step, FirmwareCampaignModel::Step::Rebooting);
    m_manager->lampFetched(device, true);
    // A failed fetch of a lamp still away says nothing either.
    device->set_last_update(QuorvDevice::monotonicMsecs());
    m_manager->lampFetched(device, false);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(rowOf(device).result, FirmwareCampaignModel::Result::None);
    comeBack(device, QStringLiteral("3.5.0"));
    QCOMPARE(rowOf(device).result, FirmwareCampaignModel::Result::Updated);
}

void TestUploadManager::lampsOnTheTargetAreSkipped()
{
    m_page->target = QStringLiteral("3.5.0");
    const QList<DevicePtr> lamps { lamp(1), lamp(2), lamp(3) };
    lamps.at(1)->setValue(QStringLiteral("fw_ver"), QStringLiteral("3.5.0"));
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware(lamps);
    QTRY_COMPARE(startedCount(), 2);
    QTest::qWait(50);
    QCOMPARE(startedCount(), 2);
    QCOMPARE(rowOf(lamps.at(1)).result, FirmwareCampaignModel::Result::Skipped);
    QCOMPARE(rowOf(lamps.at(1)).reason, QStringLiteral("already on 3.5.0"));
    QCOMPARE(lamps.at(1)->state(), DeviceStates::SCANNING);
    QCOMPARE(m_page->formats.last(), QStringLiteral("0 updated, 0 failed, 2 left, 1 skipped"));
    finish(0, true);
    finish(1, true);
    QTRY_COMPARE(rowOf(lamps.at(2)).step, FirmwareCampaignModel::Step::Rebooting);
    QTRY_COMPARE(rowOf(lamps.at(0)).step, FirmwareCampaignModel::Step::Rebooting);
    comeBack(lamps.at(0), QStringLiteral("3.5.0"));
    comeBack(lamps.at(2), QStringLiteral("3.5.0"));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(m_page->formats.last(), QStringLiteral("2 updated, 0 failed, 0 left, 1 skipped"));
    QVERIFY(!m_page->barFailed);

    // Every lamp on the target: nothing is started.
    m_manager->upload_firmware({ lamps.at(1) });
    QCOMPARE(finished.size(), 2);
    QCOMPARE(startedCount(), 2);
}

void TestUploadManager::oneFilePerKind_data()
{
    QTest::addColumn<QStringList>("models");
    // "zip", "none" (the dialog cancelled) or "bin" (an image where the package belongs).
    QTest::addColumn<QString>("packagePicked");
    QTest::addColumn<QList<int>>("kinds");
    QTest::addColumn<int>("startedTasks");
    QTest::addColumn<QString>("refusal");
    const int image = int(FirmwareRequest::Kind::Image);
    const int package = int(FirmwareRequest::Kind::Package);
    QTest::newRow("M7 only") << QStringList { "M7", "M7" } << "zip" << QList<int> { image } << 2 << QString();
    QTest::newRow("OV only") << QStringList { "OV" } << "zip" << QList<int> { package } << 1 << QString();
    QTest::newRow("M7 and OV") << QStringList { "M7", "OV", "M7" } << "zip" << QList<int> { image, package } << 3
                               << QString();
    // No package: nothing starts, not even the M7 lamps whose image was picked.
    QTest::newRow("M7 and OV, no package")
        << QStringList { "M7", "OV" } << "none" << QList<int> { image, package } << 0 << "No file picked";
    QTest::newRow("M7 and OV, an image as the package")
        << QStringList { "M7", "OV" } << "bin" << QList<int> { image, package } << 0
        << "%1 is not a ZIP archive: OV lamps take a firmware package (.zip)";
    QTest::newRow("WK only") << QStringList { "WK" } << "zip" << QList<int>() << 0 << QString();
}

void TestUploadManager::oneFilePerKind()
{
    QFETCH(QStringList, models);
    QFETCH(QString, packagePicked);
    QFETCH(QList<int>, kinds);
    QFETCH(int, startedTasks);
    QFETCH(QString, refusal);
    m_page->package = packagePicked == QLatin1String("zip") ? m_package
        : packagePicked == QLatin1String("bin")             ? m_file
                                                            : QStringLiteral("");
    QList<DevicePtr> lamps;
    for (int i = 0; i < models.size(); ++i)
        lamps << lamp(i + 1, models.at(i));
    QHash<QString, QString> files;
    m_manager->setTaskFactory([&files](UploadManager::TaskKind, const DevicePtr &device, const QString &filename) {
        files.insert(device->value(QStringLiteral("ip")).toString(), filename);
        return new FakeTask(device, filename);
    });
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware(lamps);
    QList<int> asked;
    for (const FirmwareRequest &request : std::as_const(m_page->requests))
        asked << int(request.kind);
    QCOMPARE(asked, kinds);
    for (const FirmwareRequest &request : std::as_const(m_page->requests)) {
        const QString family =
            request.kind == FirmwareRequest::Kind::Image ? QStringLiteral("M7") : QStringLiteral("OV");
        QCOMPARE(request.lamps, int(models.count(family)));
        QVERIFY2(request.hint.startsWith(QStringLiteral("%1 lamps (%2) take").arg(family).arg(request.lamps)),
                 qPrintable(request.hint));
    }
    QTRY_COMPARE(startedCount(), startedTasks);
    QTest::qWait(20);
    QCOMPARE(startedCount(), startedTasks);
    if (!refusal.isEmpty()) {
        QCOMPARE(finished.size(), 1);
        QCOMPARE(m_page->texts.last(), refusal.arg(m_file));
        for (const DevicePtr &device : std::as_const(lamps))
            QCOMPARE(device->state(), DeviceStates::SCANNING);
    }
    // Each family gets its own file.
    for (int i = 0; i < startedTasks; ++i) {
        const QString expected = models.at(i) == QLatin1String("OV") ? m_package : m_file;
        QCOMPARE(files.value(ipOf(i + 1)), QFileInfo(expected).absoluteFilePath());
    }
}

void TestUploadManager::cancelLetsRunningLampsFinish()
{
    QList<DevicePtr> lamps;
    for (int n = 1; n <= 6; ++n)
        lamps << lamp(n);
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware(lamps);
    QTRY_COMPARE(startedCount(), 3);
    finishLamp(lamps.at(0), true, QStringLiteral("Runtime"));
    QTRY_COMPARE(startedCount(), 4);
    QCOMPARE(m_manager->suspendedCount(), 2);
    FakeTask *sending = taskOf(lamps.at(1));
    QMetaObject::invokeMethod(sending, [sending] { sending->report(420); });
    QTRY_COMPARE(rowOf(lamps.at(1)).percent, 42);
    // The page's Cancel button: queued lamps are not started, running ones go on.
    QVERIFY(m_page->cancel);
    std::function<void()>(m_page->cancel)();
    QCOMPARE(m_manager->suspendedCount(), 0);
    QVERIFY(!m_page->cancel);
    QVERIFY(m_page->stop);
    for (int i : { 4, 3 }) {
        QCOMPARE(rowOf(lamps.at(i)).result, FirmwareCampaignModel::Result::NotStarted);
        QCOMPARE(rowOf(lamps.at(i)).reason, QStringLiteral("cancelled before it started"));
        QCOMPARE(lamps.at(i)->state(), DeviceStates::SCANNING);
    }
    QTest::qWait(100);
    QCOMPARE(startedCount(), 4);
    QCOMPARE(finished.size(), 0);
    // One running lamp finishes its update as if nothing had happened.
    finishLamp(lamps.at(2), true, QStringLiteral("Runtime"));
    QCOMPARE(lamps.at(2)->state(), DeviceStates::REBOOTING);
    // Stop now cuts the others, each said to be cut where it was.
    QVERIFY(m_page->stop);
    std::function<void()>(m_page->stop)();
    QVERIFY(!m_page->stop);
    QTRY_COMPARE(rowOf(lamps.at(1)).result, FirmwareCampaignModel::Result::Failed);
    QCOMPARE(rowOf(lamps.at(1)).reason, QStringLiteral("cut by Stop at 42%"));
    QTRY_COMPARE(rowOf(lamps.at(5)).result, FirmwareCampaignModel::Result::Failed);
    QCOMPARE(rowOf(lamps.at(5)).reason, QStringLiteral("cut by Stop at 0%"));
    for (const int i : { 0, 2 })
        comeBack(lamps.at(i), QStringLiteral("3.5.0"));
    QCOMPARE(finished.size(), 1);
    const QStringList lines = m_page->texts.last().split(QLatin1Char('\n'));
    QCOMPARE(lines.value(0), QStringLiteral("2 updated, 2 failed, 0 left, 2 not started"));
    QCOMPARE(lines.value(1), QStringLiteral("4 of 6 lamps not updated:"));
    QVERIFY(lines.contains(QStringLiteral("%1: not started: cancelled before it started").arg(ipOf(4))));
    QVERIFY(lines.contains(QStringLiteral("%1: cut by Stop at 42%").arg(ipOf(2))));
    // Every slot is free again.
    for (const ThreadManaging::WorkerSlot *slot : m_manager->threads())
        QTRY_VERIFY(!slot->task);
}

void TestUploadManager::retryTakesTheFailedLampsWithTheSameFile()
{
    m_page->target = QStringLiteral("3.5.0");
    const QList<DevicePtr> lamps { lamp(1), lamp(2), lamp(3), lamp(4, QStringLiteral("WK")) };
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware(lamps);
    QTRY_COMPARE(startedCount(), 3);
    finishLamp(lamps.at(0), true, QStringLiteral("Runtime"));
    finishLamp(lamps.at(1), false, QStringLiteral("Socket closed"));
    finishLamp(lamps.at(2), true, QStringLiteral("Runtime"));
    comeBack(lamps.at(0), QStringLiteral("3.5.0"));
    comeBack(lamps.at(2), QStringLiteral("3.4.12"));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(m_page->requests.size(), 1);

    QVERIFY(m_page->retry);
    m_page->file = QStringLiteral("/not/this/one.bin");
    std::function<void()>(m_page->retry)();
    // No dialog: the same file, for the cut lamp and the one still on the old version.
    QCOMPARE(m_page->requests.size(), 1);
    QTRY_COMPARE(startedCount(), 5);
    QSet<QuorvDevice *> retried;
    for (FakeTask *task : started().mid(3)) {
        retried.insert(task->device().get());
        QCOMPARE(task->filename(), QFileInfo(m_file).absoluteFilePath());
    }
    QCOMPARE(retried, (QSet<QuorvDevice *> { lamps.at(1).get(), lamps.at(2).get() }));
    QCOMPARE(m_manager->campaign()->size(), 2);
    QVERIFY(!m_page->retry);
    finishLamp(lamps.at(1), true, QStringLiteral("Runtime"));
    finishLamp(lamps.at(2), true, QStringLiteral("Runtime"));
    comeBack(lamps.at(1), QStringLiteral("3.5.0"));
    comeBack(lamps.at(2), QStringLiteral("3.5.0"));
    QCOMPARE(finished.size(), 2);
    QCOMPARE(m_page->formats.last(), QStringLiteral("2 updated, 0 failed, 0 left"));
    QVERIFY(!m_page->retry);
}

QTEST_GUILESS_MAIN(TestUploadManager)
#include "test_upload_manager.moc"
