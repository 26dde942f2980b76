#pragma once

#include "core/commissioning/plan_row.h"
#include "core/logging.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>

class DeviceManager;
class M7TreeModel;
class QThread;

// Sends the rows a pre-flight marked "change" to their lamps, on a thread of
// its own, in a safe order: names, then group moves (through the grouping
// thread and the group page's master rules), then intensities, then the
// network settings last, since they move lamps. Rows of any other class are
// never sent. Cancel lets the lamp being worked on finish and leaves the rest
// untouched. Each row gets an outcome. Lives on the GUI thread; the tree and
// the device manager are only touched there.
class PlanApplier final : public QObject, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PlanApplier)

public:
    static inline const QString APPLIED = QStringLiteral("applied");
    static inline const QString NOT_APPLIED = QStringLiteral("not applied: cancelled");
    // What the network form waits before the scan that finds a moved lamp, as milliseconds.
    static constexpr double LOOK_FOR_DELAY = 2000;
    static constexpr int PROGRESS_MS = 50;

    // `rows` as the pre-flight left them. `tree` may be null (no window):
    // group moves then follow the registry alone.
    PlanApplier(DeviceManager *manager, M7TreeModel *tree, const QList<PlanRow> &rows, QObject *parent = nullptr);
    // Cancels a run under way and waits for its current lamp.
    ~PlanApplier() override;

    void start();
    void cancel();
    bool running() const;
    bool wasCancelled() const { return m_cancel.load(); }

    // Lamp steps to send, and how many rows change.
    int total() const { return m_total; }
    int changeRows() const;
    // The rows with their outcomes; complete after `finished`.
    const QList<PlanRow> &rows() const { return m_rows; }
    int failedRows() const;
    // "5 rows applied, 1 failed, 2 not applied (cancelled)".
    QString summary() const;

Q_SIGNALS:
    void progress(int done, int total, const QString &lamp);
    // Every row has its outcome (rows()).
    void finished();

protected:
    QString log_pre() const override { return QStringLiteral("[PlanApplier]"); }

private:
    struct Steps {
        QStringList done;
        QStringList failed;
    };

    void work();
    void names();
    void groups();
    void intensities();
    void network();
    void step(int index, const QString &what, const std::function<bool(PlanRow &)> &send);
    // Counts a step done and tells the progress now and then.
    void advance(const PlanRow &row);
    void conclude();
    // Runs `call` on the GUI thread and waits for it.
    void onGui(const std::function<void()> &call);

    QPointer<DeviceManager> m_manager;
    QPointer<M7TreeModel> m_tree;
    QList<PlanRow> m_rows;
    QList<Steps> m_steps;
    int m_total = 0;
    int m_done = 0;
    QElapsedTimer m_sinceProgress;
    // The lamps group moves sent commands to; they are found again at the end.
    QList<DevicePtr> m_moved;
    std::atomic<bool> m_cancel { false };
    std::atomic<bool> m_closing { false };
    std::unique_ptr<QThread> m_thread;
};
