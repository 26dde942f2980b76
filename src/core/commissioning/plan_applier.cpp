/*
 * Runs the changes of a checked plan on a worker thread and records what became of each row.
 * start() launches work(), which passes over the plan once per kind of setting; a lamp step that
 * is tried ends in m_steps as done or failed, and conclude() turns those lists into the outcome
 * texts that summary() counts. m_rows and m_steps run in parallel, so one index serves both. The
 * worker reaches the tree and the device manager through onGui(), which blocks it until the GUI
 * thread has run the call.
 */
#include "core/commissioning/plan_applier.h"

#include "core/commissioning/plan_preflight.h"
#include "core/lamp_input.h"
#include "core/lamps/grouping_thread.h"
#include "core/lamps/m7_device.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/registry/group_move.h"
#include "core/tree/m7_tree_model.h"

#include <QCoreApplication>
#include <QThread>
#include <exception>

using namespace Qt::StringLiterals;

namespace {

// These words also reach the user: conclude() joins them into outcomes such as "failed: group;
// applied: name".
const QString NAME_STEP = u"name"_s;
const QString GROUP_STEP = u"group"_s;
const QString INTENSITIES_STEP = u"intensities"_s;
const QString NETWORK_STEP = u"network"_s;

// The constructor's total, the four passes and conclude() all ask this function, so they agree on
// what a row needs. The network step depends on row.network and not on a changed column, because
// that list is what gets sent.
QStringList stepsOf(const PlanRow &row)
{
    QStringList steps;
    if (row.kind != PlanRowClass::Change)
        return steps;
    if (row.changes_column(PlanColumn::name))
        steps << NAME_STEP;
    if (row.changes_column(PlanColumn::group))
        steps << GROUP_STEP;
    if (row.changes_column(PlanColumn::intensities))
        steps << INTENSITIES_STEP;
    if (!row.network.isEmpty())
        steps << NETWORK_STEP;
    return steps;
}

QString lampText(const PlanRow &row)
{
    const QString name = row.lamp ? row.lamp->value(Field::name).toString() : QString();
    return name.isEmpty() ? row.key : name;
}

} // namespace

PlanApplier::PlanApplier(DeviceManager *manager, M7TreeModel *tree, const QList<PlanRow> &rows, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_tree(tree)
    , m_rows(rows)
    , m_steps(rows.size())
{
    // A row that changes name and group and another that changes intensities make a total of 3.
    for (const PlanRow &row : std::as_const(m_rows))
        m_total += int(stepsOf(row).size());
}

PlanApplier::~PlanApplier()
{
    if (!m_thread)
        return;
    // Set before the wait so that onGui() stops posting calls. One posted just before still blocks
    // the worker, and a plain wait() would then leave both threads waiting for each other.
    m_closing = true;
    m_cancel = true;
    // The thread may be waiting for a call on this thread: serve it while waiting.
    while (!m_thread->wait(20))
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

int PlanApplier::changeRows() const
{
    return int(std::count_if(m_rows.cbegin(), m_rows.cend(),
                             [](const PlanRow &row) { return row.kind == PlanRowClass::Change; }));
}

bool PlanApplier::running() const
{
    return m_thread && m_thread->isRunning();
}

void PlanApplier::start()
{
    // The thread object is kept after the run, so an applier runs once and a later start() does
    // nothing.
    if (m_thread)
        return;
    m_thread.reset(QThread::create([this] { work(); }));
    m_thread->setObjectName(u"PlanApplier"_s);
    // The thread emits this from the worker, so it is queued to the GUI thread, after conclude()
    // has filled in the outcomes.
    connect(m_thread.get(), &QThread::finished, this, &PlanApplier::finished);
    m_thread->start();
}

void PlanApplier::cancel()
{
    // exchange() returns the earlier value, so repeated calls log the message once.
    if (!m_cancel.exchange(true))
        log(u"Cancelled: the lamp under way is finished, the rest is left as it is"_s);
}

// Because the caller waits, `call` may capture the worker's locals by reference and fill them in.
// When the applier is being destroyed the call is skipped, so callers need starting values that
// hold without it.
void PlanApplier::onGui(const std::function<void()> &call)
{
    if (m_closing)
        return;
    // A blocking queued call to the own thread would deadlock, hence the direct call.
    if (QThread::currentThread() == thread())
        call();
    else
        QMetaObject::invokeMethod(this, call, Qt::BlockingQueuedConnection);
}

void PlanApplier::work()
{
    log(u"Applying %1 rows, %2 lamp steps"_s.arg(changeRows()).arg(m_total));
    // An exception must not leave the thread function. Caught here, it ends the remaining passes,
    // but the lamps already moved are still looked for and conclude() still runs.
    try {
        names();
        groups();
        intensities();
        network();
    } catch (...) {
        log_exc(u"Apply stopped"_s);
    }
    if (!m_moved.isEmpty())
        onGui([this] {
            // The moved lamps left the tree and the registry. They are looked
            // for like lamps being retried: the scan then asks for them alone,
            // not for every lamp of a large greenhouse, and shows them under
            // their new groups.
            if (!m_manager)
                return;
            for (const DevicePtr &lamp : std::as_const(m_moved))
                m_manager->look_for(lamp, 0.0);
        });
    conclude();
}

// Tries one step for one row. A cancelled step is entered neither as done nor as failed, which is
// how conclude() tells it from a failure.
void PlanApplier::step(int index, const QString &what, const std::function<bool(PlanRow &)> &send)
{
    if (m_cancel)
        return;
    PlanRow &row = m_rows[index];
    bool ok = false;
    // An exception leaves ok false: the step counts as failed and the run goes on with the next
    // lamp.
    try {
        ok = send(row);
    } catch (const std::exception &e) {
        log(lampText(row), what, u"not sent:"_s, QString::fromUtf8(e.what()));
    }
    (ok ? m_steps[index].done : m_steps[index].failed) << what;
    // Failed steps advance the progress too, so a run that is not cancelled reaches the total.
    advance(row);
}

void PlanApplier::advance(const PlanRow &row)
{
    ++m_done;
    // Thousands of steps a second would queue as many updates for the GUI
    // thread: it hears of one every PROGRESS_MS, and of the last.
    if (m_done < m_total && m_sinceProgress.isValid() && m_sinceProgress.elapsed() < PROGRESS_MS)
        return;
    // Restarts the interval from the update being sent. Before the first one the timer is invalid,
    // so the first step is reported at once.
    m_sinceProgress.start();
    Q_EMIT progress(m_done, m_total, lampText(row));
}

void PlanApplier::names()
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (!stepsOf(m_rows.at(i)).contains(NAME_STEP))
            continue;
        step(i, NAME_STEP, [](PlanRow &row) {
            auto *device = dynamic_cast<M7Device *>(row.lamp.get());
            if (!device)
                return false;
            const QString name = row.changeAfter(PlanColumn::name);
            // Starts as true so that a missing reply counts as a failure. The handler writes to
            // this local by reference, so it has to run before set_tag() returns.
            bool failed = true;
            device->set_tag(u"Name"_s, name, [&failed, &name](M7Device *renamed, const LampReply<> &reply) {
                failed = reply.failed();
                // The record takes the new name only once the lamp has accepted it.
                if (!failed)
                    renamed->setValue(Field::name, name);
            });
            return !failed;
        });
    }
}

void PlanApplier::groups()
{
    // One move per target group, in the order the plan first names it, so a
    // new group gets the first of its lamps as master and the others follow.
    QStringList targets;
    // Rows for groups A, B, A give the targets A, B and the row lists 0, 2 and 1.
    QHash<QString, QList<int>> rowsOf;
    for (int i = 0; i < m_rows.size(); ++i) {
        if (!stepsOf(m_rows.at(i)).contains(GROUP_STEP))
            continue;
        const QString target = m_rows.at(i).changeAfter(PlanColumn::group);
        if (!rowsOf.contains(target))
            targets << target;
        rowsOf[target].append(i);
    }
    for (const QString &target : std::as_const(targets)) {
        // Cancel is looked at between groups only: a move under way is finished for all its lamps.
        if (m_cancel)
            return;
        const QList<int> &indexes = rowsOf.value(target);
        QList<DevicePtr> lamps;
        for (const int i : indexes)
            lamps << m_rows.at(i).lamp;

        GroupMove::Choice choice;
        GroupingThread::ExistingGroup existing;
        GroupingThread::GroupMembers members;
        bool ready = false;
        // The tree is read on the GUI thread; the results land in the worker's locals.
        onGui([&] {
            if (!m_tree)
                return;
            // For independent lamps the default-constructed choice stands.
            if (!PlanPreflight::meansIndependent(target))
                choice = GroupMove::choose(m_tree, target, std::nullopt);
            if (choice.operation == GroupingThread::EXISTING)
                existing = GroupMove::existingGroup(m_tree, *choice.targetId);
            members = GroupMove::leftBehind(m_tree, lamps);
            ready = true;
        });
        // Every lamp counts as failed until the grouping thread has reported, which also covers a
        // GUI call that was skipped.
        QList<DevicePtr> failed = lamps;
        if (ready) {
            log(u"Moving %1 lamps: %2 %3"_s.arg(lamps.size()).arg(choice.operation, target));
            GroupingThread thread(lamps, choice.operation, choice.target, existing, members);
            QList<DevicePtr> handled;
            QList<qint64> moved;
            // The receiver belongs to this worker, which sits in wait() and runs no event loop, so
            // a queued call would not arrive. The direct one runs in the emitting thread, and
            // wait() returns only after it.
            connect(
                &thread, &GroupingThread::done, &thread,
                [&handled, &moved](const QList<DevicePtr> &lampsDone, const QList<qint64> &ids) {
                    handled = lampsDone;
                    moved = ids;
                },
                Qt::DirectConnection);
            thread.start();
            thread.wait();
            failed = thread.failedLamps();
            m_moved += handled;
            // Finished before the next target is chosen, so that choice reads the tree as this
            // move left it.
            onGui([&] { GroupMove::finish(m_tree, m_manager, handled, moved); });
        }
        // The group was sent as one move, so step() is not used; each row gets its own result by
        // looking for its lamp, by pointer, among the failed ones.
        for (const int i : indexes) {
            const bool ok = std::none_of(failed.cbegin(), failed.cend(),
                                         [&](const DevicePtr &lamp) { return lamp.get() == m_rows.at(i).lamp.get(); });
            (ok ? m_steps[i].done : m_steps[i].failed) << GROUP_STEP;
            advance(m_rows.at(i));
        }
    }
}

void PlanApplier::intensities()
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (!stepsOf(m_rows.at(i)).contains(INTENSITIES_STEP))
            continue;
        step(i, INTENSITIES_STEP, [](PlanRow &row) {
            auto *device = dynamic_cast<M7Device *>(row.lamp.get());
            if (!device)
                return false;
            const QStringList recorded = row.changeAfter(PlanColumn::intensities).split(u':');
            QVariantList values;
            // The pre-flight wrote this text from numbers it had parsed, so the fallback to 0 is
            // not expected to be used.
            for (const QString &text : recorded)
                values << LampInput::intensity(text).value_or(0);
            bool failed = true;
            device->set_intensities(values, [&failed, &recorded](M7Device *done, const LampReply<> &reply) {
                failed = reply.failed();
                // The record keeps the texts, as "10:20:0" split into three, and not the numbers
                // sent.
                if (!failed)
                    done->setValue(Field::intensities, recorded);
            });
            return !failed;
        });
    }
}

void PlanApplier::network()
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (!stepsOf(m_rows.at(i)).contains(NETWORK_STEP))
            continue;
        step(i, NETWORK_STEP, [this](PlanRow &row) {
            auto *device = dynamic_cast<M7Device *>(row.lamp.get());
            if (!device)
                return false;
            // Six entries read by position, in the order PlanPreflight::classify() writes them:
            // the DHCP switch, address, netmask, gateway and two DNS servers.
            const QStringList &n = row.network;
            // No reply comes: the lamp restarts on its new settings and is looked for again.
            device->set_network_config(n.at(0) == u"true"_s, n.at(1), n.at(2), n.at(3), n.at(4), n.at(5));
            row.lamp->setState(DeviceStates::REBOOTING);
            const DevicePtr lamp = row.lamp;
            onGui([this, lamp] {
                if (m_manager)
                    m_manager->look_for(lamp, LOOK_FOR_DELAY);
            });
            // Done means sent here, not confirmed by the lamp.
            return true;
        });
    }
}

// Compares the steps a row needed with those entered for it. With name, group and intensities
// expected and only the first two done, the outcome is "cancelled after: name, group".
void PlanApplier::conclude()
{
    for (int i = 0; i < m_rows.size(); ++i) {
        PlanRow &row = m_rows[i];
        const QStringList expected = stepsOf(row);
        if (expected.isEmpty())
            continue;
        const Steps &steps = m_steps.at(i);
        // A failure outranks a cancel: the row is marked failed even if later steps were never
        // tried.
        if (!steps.failed.isEmpty()) {
            row.failed = true;
            row.outcome = u"failed: "_s + steps.failed.join(u", "_s);
            if (!steps.done.isEmpty())
                row.outcome += u"; applied: "_s + steps.done.join(u", "_s);
        } else if (steps.done.size() == expected.size()) {
            row.outcome = APPLIED;
        } else if (steps.done.isEmpty()) {
            row.outcome = NOT_APPLIED;
        } else {
            row.outcome = u"cancelled after: "_s + steps.done.join(u", "_s);
        }
    }
    log(summary());
}

int PlanApplier::failedRows() const
{
    return int(std::count_if(m_rows.cbegin(), m_rows.cend(), [](const PlanRow &row) { return row.failed; }));
}

// With 5 rows applied, 1 failed and 2 left the text starts "5 of 8 rows applied, 1 failed". Before
// conclude() has run, changing rows have no outcome yet and count as left.
QString PlanApplier::summary() const
{
    int applied = 0;
    int failed = 0;
    int left = 0;
    for (const PlanRow &row : m_rows) {
        if (row.kind != PlanRowClass::Change)
            continue;
        if (row.failed)
            ++failed;
        else if (row.outcome == APPLIED)
            ++applied;
        else
            ++left;
    }
    QStringList parts { u"%1 of %2 rows applied"_s.arg(applied).arg(applied + failed + left) };
    if (failed)
        parts << u"%1 failed"_s.arg(failed);
    if (left)
        parts << u"%1 not or not fully applied (cancelled)"_s.arg(left);
    return parts.join(u", "_s);
}
