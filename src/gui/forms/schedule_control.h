#pragma once

#include "gui/forms/m7_form_layout_control.h"

#include <QElapsedTimer>

// The "Schedule" page: loads a light schedule from a semicolon-separated file
// into the selected lamps and starts or stops their schedules. A file is
// checked whole first; a bad one changes no lamp and says which line is wrong.
class ScheduleControl final : public M7FormLayoutControl {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScheduleControl)

public:
    static inline const QString FILENAME = QStringLiteral("Filename");
    static inline const QString RUNNING = QStringLiteral("Run schedule");
    // A whole Save ends by then; the lamp being loaded stops at its next event.
    static constexpr int SAVE_DEADLINE_MS = 120 * 1000;
    // How often a long Save repaints the window and shows how far it is.
    static constexpr int PROGRESS_INTERVAL_MS = 200;

    ScheduleControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns);
    ~ScheduleControl() override;

    void update(const QList<GroupId> &groups, const QList<DevicePtr> &devices) override;
    // "Run schedule" from the group's leader or the lamp alone; followers do not count.
    void set_running(const QList<DevicePtr> &lamps);
    void save() override;

    // What the last save told the operator; empty when nothing went wrong.
    const QString &lastProblem() const { return m_lastProblem; }
    // A shorter whole-Save bound, for tests.
    void setSaveDeadline(int ms) { m_saveDeadlineMs = ms; }

private:
    // Shows how far the Save is and lets the window repaint, at most every
    // PROGRESS_INTERVAL_MS; the operator's input waits for the Save's end.
    void showProgress(const QString &text);

    QString m_lastProblem;
    int m_saveDeadlineMs = SAVE_DEADLINE_MS;
    bool m_saving = false;
    QElapsedTimer m_lastProgress;
};
