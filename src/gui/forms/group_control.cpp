/*
 * Moves the selected lamps to another group without blocking the window. save() checks the
 * selection and the typed name, settles on an operation and starts a GroupingThread behind a modal
 * dialog. The thread's signals come back queued: progress goes to the dialog, and
 * group_thread_done() updates the tree, closes the dialog, requests a scan and reports.
 * m_groupingThread blocks a second move and gives access to the error count, while m_moveText
 * carries the success text from save() to the end of the move.
 */
#include "gui/forms/group_control.h"

#include "core/lamp_input.h"
#include "core/lamps/m7_utils.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/registry/group_move.h"
#include "core/tree/m7_device_item.h"
#include "core/tree/m7_group_item.h"
#include "core/tree/m7_tree_model.h"
#include "gui/fields/group_edit.h"
#include "gui/fields/text_edit.h"
#include "gui/forms/grouping_progress_dialog.h"

#include <QRecursiveMutex>

using namespace Qt::StringLiterals;

GroupControl::GroupControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns)
    : M7FormLayoutControl(host, form, btns, { FormRow::of<GroupEdit>(GROUP), FormRow::of<TextEdit>(NEW_GROUP) })
{
}

// m_groupingThread is a QPointer, so a thread that has already been deleted reads as null and is
// not waited for.
GroupControl::~GroupControl()
{
    // A move under way finishes: its lamps must not be left half told.
    if (m_groupingThread)
        m_groupingThread->wait();
}

QString GroupControl::cleanName(const QString &typed)
{
    return LampInput::cleanGroupName(typed);
}

GroupId GroupControl::mostCommonGroup(const QList<GroupId> &groups, const QList<DevicePtr> &devices) const
{
    // A list rather than a map keeps the order in which groups were first met, and that order
    // settles a tie. A group row with two lamps plus three loose lamps of another group gives the
    // counts 2 and 3, so the other group wins.
    QList<std::pair<GroupId, qsizetype>> counts;
    const auto add = [&counts](const GroupId &id, qsizetype n) {
        for (auto &[key, count] : counts) {
            if (key == id) {
                count += n;
                return;
            }
        }
        counts.append({ id, n });
    };
    for (const GroupId &group : groups)
        add(group, devices_in_group(group).size());
    for (const DevicePtr &lamp : devices)
        add(GroupingThread::groupIdOf(lamp), 1);
    GroupId best;
    // Starting below zero lets a selected group without lamps, counted 0, still be the answer.
    // With nothing counted the result is an unset id.
    qsizetype most = -1;
    for (const auto &[key, count] : std::as_const(counts)) {
        if (count > most) {
            most = count;
            best = key;
        }
    }
    return best;
}

void GroupControl::update(const QList<GroupId> &groups, const QList<DevicePtr> &devices)
{
    if (groups.isEmpty() && devices.isEmpty()) {
        hide();
        return;
    }
    // The choices are refreshed before the value is set, so the text is set against the current
    // groups.
    if (auto *edit = qobject_cast<GroupEdit *>(field(GROUP)))
        edit->setGroups(deviceGroups().iteritems());
    if (groups.size() == 1) {
        const GroupId &group = groups.first();
        // A set id of zero or less hides the page. An unset id passes and is shown through
        // groupText().
        if (group && *group <= 0) {
            hide();
            return;
        }
        setValue(GROUP, GroupEdit::groupText(group));
    } else {
        setValue(GROUP, GroupEdit::groupText(mostCommonGroup(groups, devices)));
    }
    store();
    show();
}

void GroupControl::refuse(const QString &why)
{
    m_lastProblem = u"Lamps not moved: "_s + why;
    log(m_lastProblem);
    set_status_label(u"error"_s, m_lastProblem);
}

void GroupControl::save()
{
    // Cleared first, so that a problem from an earlier attempt is not reported for this one.
    m_lastProblem.clear();
    // The dialog, the thread pointer and the move text each hold one move; a second start would
    // overwrite them while the first still needs them.
    if (m_groupingThread && m_groupingThread->isRunning()) {
        m_lastProblem = u"A group change is still running"_s;
        log(m_lastProblem);
        set_status_label(u"error"_s, m_lastProblem);
        return;
    }
    M7TreeModel *tree = treeModel();
    const QList<DevicePtr> lamps = get_selected_devices();
    if (!tree)
        return;
    if (lamps.isEmpty()) {
        // The "Independent lamps" row stands for no lamp of its own.
        refuse(u"select the lamps, not the \"Independent lamps\" row"_s);
        return;
    }
    const QString raw = getValue(NEW_GROUP).toString();
    const QString typed = cleanName(raw);
    // A name such as "<>" is cleaned to nothing although something was typed. That is refused,
    // because going on would treat it like a field left empty. A field that really is empty
    // passes.
    if (typed.isEmpty() && !raw.isEmpty()) {
        refuse(u"the new group name is blank"_s);
        return;
    }
    hide();

    const GroupMove::Choice choice = GroupMove::choose(tree, typed, GroupEdit::groupOf(getValue(GROUP)));
    const QString &operation = choice.operation;
    const QVariant &target = choice.target;
    const GroupId &targetId = choice.targetId;

    // Moving lamps to where they are would only take a group's master away.
    const bool unchanged = std::all_of(lamps.cbegin(), lamps.cend(), [&](const DevicePtr &lamp) {
        // One lamp elsewhere is enough to go on, and then the whole selection is handed to the
        // thread, including lamps already in the target group.
        return GroupingThread::alreadyThere(lamp, operation, targetId);
    });
    if (unchanged) {
        // The form was hidden before the choice was known, so this way out has to show it again.
        setValue(NEW_GROUP, QString());
        store();
        show();
        refuse(lamps.size() == 1 ? u"it is in that group already"_s : u"they are in that group already"_s);
        return;
    }

    GroupingThread::ExistingGroup existing;
    if (operation == GroupingThread::NEW)
        m_moveText = u"%1 moved to the new group %2"_s.arg(lampsText(lamps), typed);
    else if (operation == GroupingThread::INDEPENDENT)
        m_moveText = u"%1 made independent"_s.arg(lampsText(lamps));
    // targetId is dereferenced here alone, so this operation must come with an id. For the other
    // operations existing keeps its default state.
    if (operation == GroupingThread::EXISTING) {
        existing = GroupMove::existingGroup(tree, *targetId);
        const QString name = existing.name.value_or(QString());
        m_moveText = name.isEmpty() ? u"%1 moved to the group"_s.arg(lampsText(lamps))
                                    : u"%1 moved to group %2"_s.arg(lampsText(lamps), name);
    }
    // The lamps staying behind in each group a selected master leaves.
    const GroupingThread::GroupMembers members = GroupMove::leftBehind(tree, lamps);

    m_progressDialog = new GroupingProgressDialog(int(lamps.size()), parentWidget());
    m_progressDialog->show();

    // What the thread needs from the tree is passed in by argument, gathered above while the tree
    // still shows the old grouping.
    auto *thread = new GroupingThread(lamps, operation, target, existing, members, this);
    // The signals are emitted while the thread works; a queued connection runs the slots in this
    // object's thread, where widgets may be touched.
    connect(thread, &GroupingThread::update_progress, this, &GroupControl::update_progress_dialog,
            Qt::QueuedConnection);
    connect(thread, &GroupingThread::done, this, &GroupControl::group_thread_done, Qt::QueuedConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Set before start(), so the slots and the running check find the thread from its first
    // moment.
    m_groupingThread = thread;
    thread->start();
}

void GroupControl::update_progress_dialog(int progress, int max)
{
    if (m_progressDialog)
        m_progressDialog->setProgress(progress, max);
}

void GroupControl::group_thread_done(const QList<DevicePtr> &moved_lamps, const QList<qint64> &moved_group_ids)
{
    setValue(NEW_GROUP, QString());
    M7TreeModel *tree = treeModel();
    DeviceManager *manager = deviceManager();
    // The tree is updated before the scan below is requested, so that the scan can add the moved
    // lamps under their new group.
    GroupMove::finish(tree, manager, moved_lamps, moved_group_ids);
    if (m_progressDialog) {
        // The dialog ignores reject() and its close event. done() goes through neither, so it can
        // end the dialog.
        m_progressDialog->done(0);
        m_progressDialog->deleteLater();
        m_progressDialog = nullptr;
    }
    // The count has to be read while the thread object still exists; a null pointer counts as no
    // errors.
    const int errors = m_groupingThread ? m_groupingThread->errors() : 0;
    if (manager)
        manager->scan();
    store();
    QString state = u"saved"_s;
    QString message = m_moveText;
    // One failure replaces the whole success text: with three lamps and one error the line reports
    // the one lamp, not the two that moved.
    if (errors > 0) {
        m_lastProblem = u"%1 could not be moved, see the console"_s.arg(lampCount(errors));
        state = u"error"_s;
        message = m_lastProblem;
    }
    m_moveText.clear();
    // The tree has lost the moved rows: the forms' pass over the selection that
    // follows is queued, and this comes after it.
    if (!message.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [this, state, message] { set_status_label(state, message); }, Qt::QueuedConnection);
    }
    // Emitted before the queued status line above is set.
    Q_EMIT groupingDone();
}

void GroupControl::fix_moved_groups(const QList<qint64> &moved_group_ids)
{
    GroupMove::fixMovedGroups(treeModel(), deviceManager(), moved_group_ids);
}
