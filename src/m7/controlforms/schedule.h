#pragma once

#include "m7/controlforms/generic.h"

// The "Schedule" page: loads a light schedule from a semicolon-separated file
// into the selected lamps and starts or stops their schedules. A file is
// checked whole first; a bad one changes no lamp and says which line is wrong.
class ScheduleControl final : public M7FormLayoutControl {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScheduleControl)

public:
    static inline const QString FILENAME = QStringLiteral("Filename");
    static inline const QString RUNNING = QStringLiteral("Run schedule");

    ScheduleControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns);
    ~ScheduleControl() override;

    void update(const QList<GroupId> &groups, const QList<DevicePtr> &devices) override;
    // "Run schedule" from the group's leader or the lamp alone; followers do not count.
    void set_running(const QList<DevicePtr> &lamps);
    void save() override;

    // What the last save told the operator; empty when nothing went wrong.
    const QString &lastProblem() const { return m_lastProblem; }

private:
    QString m_lastProblem;
};
