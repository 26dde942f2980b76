#pragma once

#include "core/lamps/grouping_thread.h"
#include "gui/forms/grouping_progress_dialog.h"
#include "gui/forms/m7_form_layout_control.h"

#include <QPointer>

// The "Group management" page: moves the selected lamps into a group, into a
// new group or out of every group. The lamp commands run on a grouping thread
// behind a modal progress dialog; when it is done the moved lamps leave the
// tree and the scan that follows shows them under their new group.
class GroupControl final : public M7FormLayoutControl {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GroupControl)

public:
    static inline const QString GROUP = QStringLiteral("Move to group");
    static inline const QString NEW_GROUP = QStringLiteral("New group");

    GroupControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns);
    ~GroupControl() override;

    void update(const QList<GroupId> &groups, const QList<DevicePtr> &devices) override;
    void save() override;
    void update_progress_dialog(int progress, int max);
    void group_thread_done(const QList<DevicePtr> &moved_lamps, const QList<qint64> &moved_group_ids);
    void fix_moved_groups(const QList<qint64> &moved_group_ids);

    // A typed group name as a lamp tag can carry it: trimmed, without "<", ">" and "|".
    static QString cleanName(const QString &typed);
    // The group a selection mostly belongs to: a group row counts its lamps,
    // a loose lamp counts one for its own group; the first on a tie.
    GroupId mostCommonGroup(const QList<GroupId> &groups, const QList<DevicePtr> &devices) const;

    GroupingProgressDialog *progress_dialog() const { return m_progressDialog; }
    GroupingThread *grouping_thread() const { return m_groupingThread; }
    const QString &lastProblem() const { return m_lastProblem; }

Q_SIGNALS:
    // After a move has been completed and its scan requested.
    void groupingDone();

private:
    void refuse(const QString &why);

    QPointer<GroupingProgressDialog> m_progressDialog;
    QPointer<GroupingThread> m_groupingThread;
    QString m_lastProblem;
    // What the running move does, for the status line when it is done.
    QString m_moveText;
};
