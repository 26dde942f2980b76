#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class CommissioningPlan;
class DeviceManager;
class M7TreeModel;
class PlanApplier;
class QTimer;

// `tessaro apply PLAN.csv`: without a window, scans as the inventory command
// does, runs the plan's pre-flight against the lamps that answered and prints
// it, then applies the change rows unless --dry-run, printing every row's
// outcome; --report writes the rows with their classes and outcomes as CSV.
class ApplyCommand final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ApplyCommand)

public:
    static inline const QString NAME = QStringLiteral("apply");
    // Every row applied or unchanged; a row failed or was left out (unknown
    // lamp, duplicate key, invalid, conflict); the plan or an option is
    // unusable, or the report cannot be written.
    static constexpr int EXIT_DONE = 0;
    static constexpr int EXIT_ROWS_FAILED = 1;
    static constexpr int EXIT_FAILED = 2;

    explicit ApplyCommand(QObject *parent = nullptr);
    ~ApplyCommand() override;

    static bool isCommand(const QStringList &arguments);
    // Reads the options and the plan. Returns the exit code when the command
    // ends here (--help, a wrong option or a refused plan: said on the standard error).
    std::optional<int> parse(const QStringList &arguments);
    QString logFile() const { return m_logFile; }
    // Scans, runs the pre-flight and applies; returns the exit code. Runs the
    // event loop of the application, which must exist.
    int run();

private:
    void poll();
    void preflight();
    void applied();
    void end(int code);

    QString m_planPath;
    QString m_report;
    QString m_logFile;
    bool m_dryRun = false;
    std::unique_ptr<CommissioningPlan> m_plan;

    std::unique_ptr<M7TreeModel> m_tree;
    DeviceManager *m_deviceManager = nullptr;
    PlanApplier *m_applier = nullptr;
    QTimer *m_pollTimer = nullptr;
    QElapsedTimer m_clock;
    qint64 m_scansEndedAt = -1;
    int m_leftOut = 0;
    int m_exitCode = EXIT_DONE;
};
