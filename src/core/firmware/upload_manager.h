#pragma once

#include "core/firmware/thread_managing.h"
#include "core/lamps/quorv_device.h"
#include "core/logging.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <functional>

class ProgressTracker;
class QTimer;
class UploadPage;
class UploaderTask;

// Runs one firmware update over a batch of lamps: asks for the file, marks the
// lamps busy, runs one uploader task per lamp on at most three worker threads
// (the newest queued lamp first), shows the overall progress on the upload
// page and hands every lamp back to the device manager. GUI thread, except
// get_upload_file, which the OTA server calls from its own thread.
class UploadManager final : public QObject, public ThreadManaging, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UploadManager)

public:
    // The device manager's look_for(device, delay, lock_device).
    using LookFor = std::function<void(const DevicePtr &device, double delay, bool lock_device)>;
    enum class TaskKind { M7, Orvex };
    // Builds the task for one lamp (on the GUI thread, unstarted).
    using TaskFactory = std::function<UploaderTask *(TaskKind kind, const DevicePtr &device, const QString &filename)>;
    using FileChooser = std::function<QString()>;

    // Seconds between the end of a batch and the switch back to the lamp view.
    static constexpr double DELAY_VIEW_SWITCH = 3.0;

    UploadManager(UploadPage *page, LookFor look_for, QObject *parent = nullptr);
    ~UploadManager() override;

    // The task kind a lamp's model takes, if any.
    static std::optional<TaskKind> taskKind(const QString &model);
    // The tasks of a real run: M7 Uploader, Orvex updater.
    static UploaderTask *createTask(TaskKind kind, const DevicePtr &device, const QString &filename);

    // Replaces the file dialog (tests) or the task factory.
    void setFileChooser(FileChooser chooser) { m_fileChooser = std::move(chooser); }
    void setTaskFactory(TaskFactory factory) { m_taskFactory = std::move(factory); }

    void upload_firmware(const QList<DevicePtr> &devices);
    // The package recorded for an OV lamp's address, or a null text. Any thread.
    QString get_upload_file(const QString &ip_address) const;

    ProgressTracker *progressTracker() const { return _progress; }
    int suspendedCount() const { return int(_suspended_uploads.size()); }
    // A batch is running (between upload_firmware and its end).
    bool isRunning() const { return m_running; }
    // Ends the running batch: queued lamps are reported cancelled at once,
    // running tasks stop within UploaderTask::STOP_BOUND_MS with the same outcome.
    void cancel();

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

    void start_upload(const DevicePtr &device, const QString &filename, qint64 filesize);
    void upload_progress(const DevicePtr &device, int total, int written, float percent, float speed);
    void upload_done(const DevicePtr &device, bool successful, const QString &message);
    void upload_finished(int slotId, UploaderTask *stopped);
    void slotThreadEnded(int id) override;
    void devices_rebooting(const DevicePtr &device);
    void device_failed(const DevicePtr &device);
    void releaseDevices(const QList<DevicePtr> &devices);
    void set_text(const QString &text);
    void set_progress(int value);
    void show_throbber();
    void hide_throbber();
    void showOverallProgress();
    void showSummary();
    void _failed(const QString &message);
    void _finished();

    UploadPage *m_page = nullptr;
    LookFor m_lookFor;
    TaskFactory m_taskFactory;
    FileChooser m_fileChooser;
    ProgressTracker *_progress = nullptr;
    QList<Suspended> _suspended_uploads;
    QTimer *m_viewSwitch = nullptr;
    bool m_running = false;
    bool m_cancelling = false;
    QList<Failure> m_failures;
    // Why this batch's package cannot be served to OV lamps, or empty.
    QString m_packageProblem;

    mutable QMutex m_mapMutex;
    QHash<QString, QString> ip_file_map;
};
