// The upload manager with stand-in tasks and a stand-in page: slots and the
// queue (newest first), overall progress, the batch's failures, refused lamps,
// the hand-back to the device manager and the package map of the OTA server.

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
    QString chooseFirmwareFile() override { return file; }
    void setProgressFormat(const QString &format) override { formats << format; }
    void setCancelAction(std::function<void()> action) override { cancel = std::move(action); }
    void setBackAction(std::function<void()> action) override { back = std::move(action); }

    QString file;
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
    void cancelEndsTheBatch();

private:
    void finish(int index, bool successful, const QString &message = QStringLiteral("Runtime"));
    // Ends the task of that lamp and waits for its outcome on the page.
    void finishLamp(const DevicePtr &device, bool successful, const QString &message);

    QTemporaryDir m_dir;
    QString m_file;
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
    m_page = std::make_unique<FakePage>();
    m_page->file = m_file;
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

void TestUploadManager::finishLamp(const DevicePtr &device, bool successful, const QString &message)
{
    FakeTask *task = nullptr;
    for (FakeTask *started : started()) {
        if (started && started->device() == device)
            task = started;
    }
    QVERIFY(task);
    const qsizetype texts = m_page->texts.size();
    QMetaObject::invokeMethod(task, [task, successful, message] { task->finish(successful, message, 1000); });
    QTRY_VERIFY(m_page->texts.size() > texts);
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

    finish(indexOf(1), false, QStringLiteral("Socket closed"));
    QTRY_COMPARE(startedCount(), 5);
    QCOMPARE(started().at(4)->device(), lamps.at(3));
    QCOMPARE(lamps.at(1)->state(), DeviceStates::SCANNING);
    QCOMPARE(m_lookedFor.last(), (LookedFor { ipOf(2), 5.0, false }));
    QCOMPARE(m_page->texts.last(), QStringLiteral("Failed uploading to %1: Socket closed").arg(ipOf(2)));
    QCOMPARE(m_manager->threads().size(), 3);

    for (int i = 2; i < 5; ++i)
        finish(indexOf(i), true);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(m_page->progress.last(), 100);
    QCOMPARE(m_page->formats.last(), QStringLiteral("%p% \u2013 1 of 5 failed"));
    QVERIFY(!m_page->throbber);
    // The failed lamp stays in view until the operator goes back.
    QCOMPARE(m_page->texts.last(), QStringLiteral("1 of 5 lamps not updated:\n%1: Socket closed").arg(ipOf(2)));
    QTest::qWait(4000);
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
    for (const DevicePtr &device : lamps)
        QCOMPARE(device->state(), DeviceStates::SCANNING);
    QVERIFY(m_manager->threads().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(m_page->views, (QStringList { "upload", "main" }), 4000);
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
    QCOMPARE(lamps.at(1)->state(), DeviceStates::SCANNING);
    QVERIFY(m_lookedFor.contains(LookedFor { ipOf(2), 5.0, false }));
    // The refused lamps take no slot: both M7 lamps run at once.
    QTRY_COMPARE(startedCount(), 2);
    QCOMPARE(m_manager->threads().size(), 2);
    finish(0, true);
    finish(1, true);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(m_page->progress.last(), 100);
}

void TestUploadManager::overallProgress()
{
    ProgressTracker empty;
    QCOMPARE(empty.calculate_progress(), (std::pair<double, double> { 100.0, -1.0 }));
    QVERIFY(empty.is_finished());

    m_manager->upload_firmware({ lamp(1), lamp(2) });
    QTRY_COMPARE(startedCount(), 2);
    FakeTask *first = started().at(0);
    QMetaObject::invokeMethod(first, [first] { first->report(500); });
    QTRY_COMPARE(m_page->progress.last(), 25);
    // A failed lamp counts in full, so the bar only moves forward.
    QMetaObject::invokeMethod(first, [first] { first->finish(false, QStringLiteral("Socket closed"), 600); });
    QTRY_COMPARE(m_page->progress.last(), 50);
    FakeTask *second = started().at(1);
    QMetaObject::invokeMethod(second, [second] { second->report(999); });
    QTRY_COMPARE(m_page->progress.last(), 99);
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
    QCOMPARE(m_page->texts.last(), QStringLiteral("1 of 1 lamp not updated:\n%1: Upload thread closed").arg(ipOf(1)));
    QCOMPARE(device->state(), DeviceStates::SCANNING);
    QVERIFY(m_manager->threads().first()->task == nullptr);

    // The slot is used again by the next batch, on a thread of its own.
    m_manager->upload_firmware({ device });
    QTRY_COMPARE(startedCount(), 2);
    QCOMPARE(m_manager->threads().size(), 1);
    finish(1, true);
    QTRY_COMPARE(finished.size(), 2);
}

void TestUploadManager::packageMapForOvLamps()
{
    QCOMPARE(m_manager->get_upload_file(ipOf(7)), QString());
    m_manager->setTaskFactory({});
    m_manager->setTaskFactory(&UploadManager::createTask);
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware({ lamp(7, QStringLiteral("OV")) });
    QCOMPARE(m_manager->get_upload_file(ipOf(7)), QFileInfo(m_file).absoluteFilePath());
    QTRY_COMPARE(finished.size(), 1);
    // The address keeps its package after the update has ended.
    QCOMPARE(m_manager->get_upload_file(ipOf(7)), QFileInfo(m_file).absoluteFilePath());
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
    const QString package = QFileInfo(m_file).absoluteFilePath();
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
    QTest::addColumn<QString>("format");
    QTest::newRow("all updated") << QList<bool> { true, true, true } << QStringList() << QStringLiteral("%p%");
    // The first failure comes a moment before another lamp's success, which
    // used to hide it for good.
    QTest::newRow("two failed") << QList<bool> { false, true, false }
                                << QStringList { QStringLiteral("2 of 3 lamps not updated:"),
                                                 QStringLiteral("North 1 (%1): OTA failed").arg(ipOf(1)),
                                                 QStringLiteral("North 3 (%1): OTA failed").arg(ipOf(3)) }
                                << QStringLiteral("%p% \u2013 2 of 3 failed");
    QTest::newRow("every lamp failed") << QList<bool> { false, false, false }
                                       << QStringList { QStringLiteral("3 of 3 lamps not updated:"),
                                                        QStringLiteral("North 1 (%1): OTA failed").arg(ipOf(1)),
                                                        QStringLiteral("North 2 (%1): OTA failed").arg(ipOf(2)),
                                                        QStringLiteral("North 3 (%1): OTA failed").arg(ipOf(3)) }
                                       << QStringLiteral("%p% \u2013 3 of 3 failed");
}

void TestUploadManager::batchOutcomesStayInView()
{
    QFETCH(QList<bool>, successes);
    QFETCH(QStringList, summary);
    QFETCH(QString, format);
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
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(m_page->progress.last(), 100);
    QCOMPARE(m_page->formats.last(), format);
    QVERIFY(!m_page->cancel);
    if (summary.isEmpty()) {
        QCOMPARE(m_page->texts.last(), QStringLiteral("Finished uploading update to %1").arg(ipOf(3)));
        QVERIFY(!m_page->back);
        // The lamp view comes back 3 s after the last outcome, not before.
        QTest::qWait(2500);
        QCOMPARE(m_page->views, QStringList { "upload" });
        QTRY_COMPARE_WITH_TIMEOUT(m_page->views, (QStringList { "upload", "main" }), 1500);
        return;
    }
    QCOMPARE(m_page->texts.last(), summary.join(QLatin1Char('\n')));
    QTest::qWait(4000);
    QCOMPARE(m_page->views, QStringList { "upload" });
    QCOMPARE(m_page->texts.last(), summary.join(QLatin1Char('\n')));
    QVERIFY(m_page->back);
    std::function<void()>(m_page->back)();
    QCOMPARE(m_page->views, (QStringList { "upload", "main" }));
    QVERIFY(!m_page->back);

    // The next batch starts with a plain bar.
    m_manager->upload_firmware({ lamp(4) });
    QCOMPARE(m_page->formats.last(), QStringLiteral("%p%"));
    QTRY_COMPARE(startedCount(), 4);
    finish(3, true);
    QTRY_COMPARE(finished.size(), 2);
}

void TestUploadManager::cancelEndsTheBatch()
{
    QList<DevicePtr> lamps;
    for (int n = 1; n <= 5; ++n)
        lamps << lamp(n);
    QSignalSpy finished(m_manager.get(), &UploadManager::finished);
    m_manager->upload_firmware(lamps);
    QTRY_COMPARE(startedCount(), 3);
    finishLamp(lamps.at(0), true, QStringLiteral("Runtime"));
    QTRY_COMPARE(startedCount(), 4);
    QCOMPARE(m_manager->suspendedCount(), 1);
    // The page's Cancel button.
    QVERIFY(m_page->cancel);
    std::function<void()>(m_page->cancel)();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(m_manager->suspendedCount(), 0);
    // No lamp starts after the cancel; the queued one is told apart.
    QTest::qWait(200);
    QCOMPARE(startedCount(), 4);
    const QStringList lines = m_page->texts.last().split(QLatin1Char('\n'));
    QCOMPARE(lines.first(), QStringLiteral("4 of 5 lamps not updated:"));
    QCOMPARE(lines.size(), 5);
    QVERIFY(lines.contains(QStringLiteral("%1: Cancelled before it started").arg(ipOf(4))));
    for (int n : { 2, 3, 5 })
        QVERIFY(lines.contains(QStringLiteral("%1: %2").arg(ipOf(n), UploaderTask::CANCELLED)));
    QCOMPARE(lamps.at(0)->state(), DeviceStates::REBOOTING);
    for (int i = 1; i < 5; ++i)
        QCOMPARE(lamps.at(i)->state(), DeviceStates::SCANNING);
    QVERIFY(m_page->back);
    // Every slot is free again.
    for (const ThreadManaging::WorkerSlot *slot : m_manager->threads())
        QTRY_VERIFY(!slot->task);
}

QTEST_GUILESS_MAIN(TestUploadManager)
#include "test_upload_manager.moc"
