/*
 * Shows the schedule page for one group or one lamp outside any group, and saves a schedule file
 * and the running switch to the selected lamps. save() reads the file before the first request,
 * then takes the lamps in turn: clear, load event by event, run command. One deadline covers the
 * whole Save, and failures are gathered into a single status text at the end. showProgress() lets
 * the window handle events between requests, which is why m_saving must be set throughout.
 */
#include "gui/forms/schedule_control.h"

#include "core/lamps/lamp_reply.h"
#include "core/lamps/m7_device.h"
#include "core/lamps/schedule_file.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_device_item.h"
#include "gui/fields/boolean_edit.h"
#include "gui/fields/file_selector.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// What became of a request, for a status text.
QString refusal(const LampReply<> &reply)
{
    // Meant for failed replies only; the words fit between a lamp's name and the request, as in
    // "Lamp #12 refused the run command".
    return reply.unanswered() ? u"did not answer"_s : u"refused"_s;
}

QString plural(qsizetype count, const QString &noun)
{
    return u"%1 %2%3"_s.arg(count).arg(noun, count == 1 ? QString() : u"s"_s);
}

} // namespace

ScheduleControl::ScheduleControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns)
    : M7FormLayoutControl(host, form, btns, { FormRow::of<FileSelector>(FILENAME), FormRow::of<BooleanEdit>(RUNNING) })
{
}

ScheduleControl::~ScheduleControl() = default;

void ScheduleControl::update(const QList<GroupId> &groups, const QList<DevicePtr> &devices)
{
    QList<DevicePtr> groupLamps;
    for (const GroupId &group : groups) {
        // The null id is the "Independent lamps" row; it hides the page even when real groups are
        // selected with it.
        if (!group) {
            hide();
            return;
        }
        groupLamps += devices_in_group(group);
    }
    // Lamps selected beside the one group do not count here; the switch follows the group's lamps.
    if (groups.size() == 1) {
        set_running(groupLamps);
        show();
        return;
    }
    if (devices.size() == 1) {
        if (inGroup(devices.first())) {
            hide();
            return;
        }
        set_running(devices);
        show();
        return;
    }
    hide();
}

void ScheduleControl::set_running(const QList<DevicePtr> &lamps)
{
    for (const DevicePtr &lamp : lamps) {
        const QString mode = modeOf(lamp);
        // Followers do not set the switch. Where several lamps qualify, the last one decides.
        if (mode != u"master"_s && mode != u"independent"_s && !mode.isEmpty())
            continue;
        setValue(RUNNING, M7DeviceItem::schedule_state(lamp->value(Field::on_schedule)).toString() == u"Running"_s);
    }
}

void ScheduleControl::save()
{
    // The window repaints during a long Save; a second Save waits for the first.
    if (m_saving)
        return;
    // Selection and fields are read once, up front: the loop empties the file field after the
    // first lamp that loads, and events handled in between could change the rest.
    const QList<DevicePtr> lamps = get_selected_devices();
    const QString filename = getValue(FILENAME).toString();
    const bool run = BooleanEdit::isTrue(getValue(RUNNING));
    m_lastProblem.clear();

    std::optional<ScheduleFile> schedule;
    // Without a file the schedule stays unset, and the lamps get the run command only.
    if (!filename.isEmpty()) {
        schedule = ScheduleFile::read(filename);
        if (!schedule->ok()) {
            // Nothing is sent: a schedule half loaded is worse than the old one.
            m_lastProblem = u"Schedule not loaded, %1"_s.arg(schedule->error());
            log(m_lastProblem);
            set_status_label(u"error"_s, m_lastProblem);
            return;
        }
    }

    m_saving = true;
    // Clears the flag on every way out, exceptions included; left set, it would turn every later
    // Save away.
    const auto done = qScopeGuard([this] { m_saving = false; });
    QElapsedTimer clock;
    clock.start();
    // Starting the clock here means a Save shorter than the progress interval shows no progress
    // text.
    m_lastProgress.start();
    // Asked only between requests, so a request under way is finished first and the Save can run
    // past the deadline by that long.
    const auto overdue = [&clock, this] { return clock.elapsed() >= m_saveDeadlineMs; };
    const QString stopped = u"Save stopped after %1 s"_s.arg(m_saveDeadlineMs / 1000.0);

    int loaded = 0;
    bool runSent = false;
    // One outcome per lamp that did not get everything, in lamp order.
    QStringList failures;
    for (qsizetype i = 0; i < lamps.size(); ++i) {
        const DevicePtr &lamp = lamps.at(i);
        if (overdue()) {
            // Counts this lamp and all after it: stopped at index 2 of 5, the text says "3 lamps
            // not reached".
            failures << u"%1, %2 not reached"_s.arg(stopped).arg(plural(lamps.size() - i, u"lamp"_s));
            break;
        }
        M7Device *device = lampOf(lamp);
        if (!device)
            continue;
        const QString name = lampName(lamp);
        // A lamp stops at its first request that fails; the others go on.
        std::optional<QString> failure;
        const qsizetype channels = lamp->value(Field::wavelengths).toList().size();
        // A lamp with another number of wavelengths keeps its schedule but can still get the run
        // command.
        if (schedule && channels == schedule->channels()) {
            const qsizetype total = schedule->events().size();
            if (const LampReply<> cleared = device->del_schedule(); cleared.failed()) {
                failure = u"%1 %2 the command to clear its schedule"_s.arg(name, refusal(cleared));
            } else {
                qsizetype sent = 0;
                for (const QStringList &event : schedule->events()) {
                    if (overdue()) {
                        failure = u"%1 with %2 of %3 events in %4"_s.arg(stopped).arg(sent).arg(total).arg(name);
                        break;
                    }
                    // Only accepted events are counted, so a failure after two of them is reported
                    // as event 3.
                    if (const LampReply<> added = device->add_schedule_entry(event); added.failed()) {
                        failure = u"%1 %2 event %3 of %4"_s.arg(name, refusal(added)).arg(sent + 1).arg(total);
                        break;
                    }
                    ++sent;
                    showProgress(u"Loading schedule into %1: %2 of %3 events"_s.arg(name).arg(sent).arg(total));
                }
            }
            if (!failure) {
                ++loaded;
                // With the field emptied, the next Save does not load the file again; the
                // remaining lamps use the schedule already read.
                setValue(FILENAME, QString());
            }
        }
        // A boolean is a known state, false ("Stopped") included.
        const QVariant state = M7DeviceItem::schedule_state(lamp->value(Field::on_schedule));
        // A lamp whose loading failed or was cut short is not told to run.
        if (!failure && !isEmptyValue(state)) {
            if (const LampReply<> ran = device->runschedule(run ? u"1"_s : u"0"_s); !ran.failed())
                runSent = true;
            else
                failure = u"%1 %2 the run command"_s.arg(name, refusal(ran));
        }
        if (failure) {
            log(*failure);
            failures << *failure;
        }
    }
    // One scan for all of them: the lamps report their new schedule state.
    if (runSent) {
        if (DeviceManager *manager = deviceManager())
            manager->scan();
    }
    QString message;
    if (schedule)
        message = u"Schedule for %1 channels loaded into %2 of %3 lamps"_s.arg(schedule->channels())
                      .arg(loaded)
                      .arg(lamps.size());
    if (!failures.isEmpty()) {
        QString first = failures.first();
        if (failures.size() > 1)
            first += u" (and %1 more, see the console)"_s.arg(failures.size() - 1);
        // Gives, for example, "Schedule for 4 channels loaded into 2 of 3 lamps; Lamp #12 refused
        // the run command".
        message = message.isEmpty() ? first : message + u"; "_s + first;
    }
    // With no file and no failure there is nothing to tell, and the status line stays as it was.
    if (message.isEmpty())
        return;
    // Lamps passed over for their channel count leave no failure text, but they keep the loaded
    // count below the total and so make this an error.
    const bool problem = !failures.isEmpty() || (schedule && loaded < lamps.size());
    log(message);
    if (problem)
        m_lastProblem = message;
    set_status_label(problem ? u"error"_s : u"saved"_s, message);
}

void ScheduleControl::showProgress(const QString &text)
{
    if (m_lastProgress.elapsed() < PROGRESS_INTERVAL_MS)
        return;
    m_lastProgress.restart();
    set_status_label(u"saving"_s, text);
    // Repaints, timers and replies are handled here, in the middle of save(); clicks and keys wait
    // in the queue.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
