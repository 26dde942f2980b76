#pragma once

#include "core/firmware/thread_managing.h"
#include "core/firmware/upload_page.h"
#include "core/lamps/quorv_device.h"
#include "core/logging.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <functional>

class FirmwareCampaignModel;
class ProgressTracker;
class QTimer;
class UploadPage;
class UploaderTask;

// Runs one firmware update over a batch of lamps: asks for the file (one per
// kind the batch needs), marks the lamps busy, runs one uploader task per lamp
// on at most three worker threads (the newest queued lamp first), keeps every
// lamp's row of the batch's table, reads each lamp's firmware version again
// once it is back, and hands every lamp back to the device manager. GUI
// thread, except get_upload_file, which the OTA server calls from its own thread.
class UploadManager final : public QObject, public ThreadManaging, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UploadManager)

public:
    // The device manager's look_for(device, delay, lock_device).
    using LookFor = std::function<void(const DevicePtr &device, double delay, bool lock_device)>;
    enum class TaskKind { M7, Orvex };
    // Builds the task for one lamp (on the GUI thread, unstarted).
    using TaskFactory = std::function<UploaderTask *(TaskKind kind, const DevicePtr &device, const QString &filename)>;
    // One file for every kind asked for (tests).
    using FileChooser = std::function<QString()>;
    using FirmwareChooser = std::function<FirmwareChoice(const FirmwareRequest &request)>;

    // How long a lamp that reported a good update may take to be found and
    // read again: the 10 s lock after the update, then a rebooting lamp is
    // asked every 3 s; this leaves it 15 of those passes and the 3 s before
    // its first fetch, and one fetch's own attempts.
    static constexpr int COME_BACK_BOUND_MS = 60 * 1000;

    UploadManager(UploadPage *page, LookFor look_for, QObject *parent = nullptr);
    ~UploadManager() override;

    // The task kind a lamp's model takes, if any.
    static std::optional<TaskKind> taskKind(const QString &model);
    // The tasks of a real run: M7 Uploader, Orvex updater.
    static UploaderTask *createTask(TaskKind kind, const DevicePtr &device, const QString &filename);

    // Replaces the file dialog (tests) or the task factory.
    void setFileChooser(FileChooser chooser);
    void setFirmwareChooser(FirmwareChooser chooser) { m_firmwareChooser = std::move(chooser); }
    void setTaskFactory(TaskFactory factory) { m_taskFactory = std::move(factory); }
    void setComeBackBoundMs(int ms) { m_comeBackBoundMs = ms; }

    void upload_firmware(const QList<DevicePtr> &devices);
    // The package recorded for an OV lamp's address, or a null text. Any thread.
    QString get_upload_file(const QString &ip_address) const;

    ProgressTracker *progressTracker() const { return _progress; }
    FirmwareCampaignModel *campaign() const { return m_campaign; }
    int suspendedCount() const { return int(_suspended_uploads.size()); }
    // A batch is running (between upload_firmware and its end).
    bool isRunning() const { return m_running; }
    // Queued lamps are not started; running ones go on to their end.
    void cancel();
    // Cuts the running lamps too: each stops within UploaderTask::STOP_BOUND_MS.
    void stopRunning();
    // A new batch of the failed lamps of the last one, with the same files.
    void retryFailed();

public Q_SLOTS:
    // The device manager has read a lamp's documents (on any thread: connect queued).
    void lampFetched(const DevicePtr &device, bool succeeded);

Q_SIGNALS:
    void finished();

private:
    struct Suspended {
        DevicePtr device;
        QString filename;
        qint64 filesize = 0;
    };
    // A lamp of the batch that was not updated, for the summary.
    struct Failure {
        QString lamp;
        QString reason;
    };
    // A lamp that reported a good update and is waited for.
    struct Awaited {
        qint64 sinceMs = 0;
        qint64 deadlineMs = 0;
    };
    struct Chosen {
        QString path;
        qint64 size = 0;
        QString target;
    };

    // A fresh table and page for these lamps.
    void beginBatch(const QList<DevicePtr> &devices);
    void runBatch(const QList<DevicePtr> &devices, const QMap<TaskKind, Chosen> &files);
    void start_upload(const DevicePtr &device, const QString &filename, qint64 filesize);
    void upload_progress(const DevicePtr &device, int total, int written, float percent, float speed);
    void upload_done(const DevicePtr &device, bool successful, const QString &message);
    void upload_finished(int slotId, UploaderTask *stopped);
    void slotThreadEnded(int id) override;
    void devices_rebooting(const DevicePtr &device);
    void device_failed(const DevicePtr &device);
    void releaseDevices(const QList<DevicePtr> &devices);
    // The row's final word; ends the batch after the last one.
    void settle(const DevicePtr &device, int result, const QString &reason, const QString &after = {});
    void verify(const DevicePtr &device);
    void tick();
    void set_text(const QString &text);
    void set_progress(int value);
    void show_throbber();
    void hide_throbber();
    void showOverallProgress();
    void showSummary();
    void _failed(const QString &message);
    void _finished();
    bool anyTaskRunning() const;

    UploadPage *m_page = nullptr;
    LookFor m_lookFor;
    TaskFactory m_taskFactory;
    FirmwareChooser m_firmwareChooser;
    ProgressTracker *_progress = nullptr;
    FirmwareCampaignModel *m_campaign = nullptr;
    QList<Suspended> _suspended_uploads;
    QTimer *m_ticker = nullptr;
    bool m_running = false;
    bool m_cancelling = false;
    bool m_stopping = false;
    QList<Failure> m_failures;
    QHash<const QuorvDevice *, Awaited> m_awaited;
    // The files of the last batch, for a retry.
    QMap<TaskKind, Chosen> m_files;
    int m_comeBackBoundMs = COME_BACK_BOUND_MS;
    // Why this batch's package cannot be served to OV lamps, or empty.
    QString m_packageProblem;

    mutable QMutex m_mapMutex;
    QHash<QString, QString> ip_file_map;
};
