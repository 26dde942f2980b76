/*
 * Controls the page that loads a schedule file into the selected lamps and starts or stops their
 * schedules. `update` decides from the selection whether the page is shown: for exactly one group,
 * or else for a single lamp outside a group. `save` reads the whole file before it touches a lamp,
 * then handles the lamps one by one and asks for a single scan at the end. Problems are kept in
 * `m_lastProblem` as well as shown in the status label.
 */
#include "m7/controlforms/schedule.h"

#include "device_manager.h"
#include "formlayout/boolean_edit.h"
#include "formlayout/file_selector.h"
#include "generic/record_fields.h"
#include "m7/controlforms/schedule_file.h"
#include "m7/m7_device_item.h"

#include <optional>

using namespace Qt::StringLiterals;

ScheduleControl::ScheduleControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns)
    : M7FormLayoutControl(host, form, btns, { FormRow::of<FileSelector>(FILENAME), FormRow::of<BooleanEdit>(RUNNING) })
{
}

ScheduleControl::~ScheduleControl() = default;

void ScheduleControl::update(const QList<GroupId> &groups, const QList<DevicePtr> &devices)
{
    QList<DevicePtr> groupLamps;
    for (const GroupId &group : groups) {
        if (!group) {
            hide();
            return;
        }
        groupLamps += devices_in_group(group);
    }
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
    // If more than one lamp counts, the last one sets the field; if none does, the field keeps its
    // value.
    for (const DevicePtr &lamp : lamps) {
        const QString mode = modeOf(lamp);
        if (mode != u"master"_s && mode != u"independent"_s && !mode.isEmpty())
            continue;
        setValue(RUNNING, M7DeviceItem::schedule_state(lamp->value(Field::on_schedule)).toString() == u"Running"_s);
    }
}

void ScheduleControl::save()
{
    const QList<DevicePtr> lamps = get_selected_devices();
    const QString filename = getValue(FILENAME).toString();
    const bool run = BooleanEdit::isTrue(getValue(RUNNING));
    m_lastProblem.clear();

    std::optional<ScheduleFile> schedule;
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

    int loaded = 0;
    bool runSent = false;
    for (const DevicePtr &lamp : lamps) {
        M7Device *device = lampOf(lamp);
        if (!device)
            continue;
        const qsizetype channels = lamp->value(Field::wavelengths).toList().size();
        // The old entries are deleted first so that the new ones replace them. A lamp with another
        // channel count keeps its schedule, yet can still get the start or stop below.
        if (schedule && channels == schedule->channels()) {
            device->del_schedule();
            for (const QStringList &event : schedule->events())
                device->add_schedule_entry(event);
            ++loaded;
            // Clears the field so that the next save does not load the same file again; the loop
            // works from the schedule already read.
            setValue(FILENAME, QString());
        }
        // A boolean is a known state, false ("Stopped") included.
        const QVariant state = M7DeviceItem::schedule_state(lamp->value(Field::on_schedule));
        if (!isEmptyValue(state)) {
            device->runschedule(run ? u"1"_s : u"0"_s);
            runSent = true;
        }
    }
    // One scan for all of them: the lamps report their new schedule state.
    if (runSent) {
        if (DeviceManager *manager = deviceManager())
            manager->scan();
    }
    if (schedule) {
        const QString message = u"Schedule for %1 channels loaded into %2 of %3 lamps"_s.arg(schedule->channels())
                                    .arg(loaded)
                                    .arg(lamps.size());
        log(message);
        // With a file for 4 channels and lamps of 4, 4 and 6 channels, 2 of 3 are loaded, so the
        // message counts as a problem. A lamp without an M7Device also counts as not loaded.
        if (loaded < lamps.size())
            m_lastProblem = message;
        set_status_label(loaded < lamps.size() ? u"error"_s : u"saved"_s, message);
    }
}
