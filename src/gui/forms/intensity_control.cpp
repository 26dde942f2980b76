/*
 * Shows a row for each light channel of the selection and sends the values to the lamps, on Save
 * or, in realtime mode, shortly after the last edit. update() decides whose values to show, and
 * update_intensities() rebuilds the rows if the wavelengths changed and fills them. Edits reach
 * valueChanged(), which takes over the switch rows, scales the other channels under the ratio lock
 * and starts the timer. realtimeFired() and save() both end in send(). m_loading and the two
 * suspend flags keep the form's own writes from being scaled or from changing the switches.
 */
#include "gui/forms/intensity_control.h"

#include "core/exceptions.h"
#include "core/record_fields.h"
#include "gui/fields/boolean_edit.h"
#include "gui/fields/intensity_edit.h"
#include "gui/fields/min_max_buttons.h"

#include <QTimer>
#include <cmath>

namespace {

// A recorded or loaded list as whole numbers; nothing when an entry is not one.
std::optional<QList<int>> numbersOf(const QVariant &value)
{
    // An absent value gives an empty list rather than nullopt, so it differs from the values of a
    // form with channels.
    QList<int> numbers;
    for (const QVariant &entry : value.toList()) {
        const std::optional<qlonglong> number = FormField::parseWhole(FormField::textOf(entry));
        if (!number)
            return std::nullopt;
        numbers.append(int(*number));
    }
    return numbers;
}

// A channel value the form can show: a whole number from 0 to 1000.
std::optional<int> intensityOf(const QVariant &value)
{
    const std::optional<qlonglong> number = FormField::parseWhole(FormField::textOf(value));
    // 0 and the maximum pass, -1 and one above the maximum do not. The range is tested on the wide
    // type, so a huge number cannot wrap into range when it becomes an int.
    if (!number || *number < 0 || *number > IntensityEdit::MAXIMUM)
        return std::nullopt;
    return int(*number);
}

QVariantList variantsOf(const QList<int> &numbers)
{
    QVariantList values;
    for (int n : numbers)
        values.append(n);
    return values;
}

QList<int> intsOf(const QVariantList &values)
{
    // An entry that is no number becomes 0 here, where numbersOf() would give up on the list. Use
    // it for lists whose entries are already checked.
    QList<int> numbers;
    for (const QVariant &v : values)
        numbers.append(v.toInt());
    return numbers;
}

QStringList wavelengthKey(const QVariant &value)
{
    // "450nm" and "450" give the same key, so lamps that report in either form are counted
    // together and switching between them does not rebuild the rows. The order of the channels is
    // part of the key.
    QStringList key;
    for (QString entry : value.toStringList()) {
        if (entry.endsWith(QStringLiteral("nm")))
            entry.chop(2);
        key.append(entry);
    }
    return key;
}

qsizetype channelsOf(const DevicePtr &lamp)
{
    // Counted from the wavelengths, so a lamp without recorded intensities still has its channels.
    return lamp->value(Field::wavelengths).toList().size();
}

} // namespace

IntensityControl::IntensityControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns)
    : M7FormLayoutControl(host, form, btns)
{
}

IntensityControl::~IntensityControl() = default;

QStringList IntensityControl::channelLabels(const QStringList &wavelengths)
{
    QStringList labels;
    for (const QString &wavelength : wavelengths) {
        // "660" becomes "660 nm" and "6500" becomes "6500 K"; 1000 itself still gets nm, and so
        // does a text that is no number, since it converts to 0. A second "660" becomes "660 nm
        // (2)", numbered from the base label so that suffixes do not pile up.
        const QString base =
            wavelength + (wavelength.toLongLong() > 1000 ? QStringLiteral(" K") : QStringLiteral(" nm"));
        QString label = base;
        // Two channels of one wavelength still need two rows.
        for (int n = 2; labels.contains(label); ++n)
            label = QStringLiteral("%1 (%2)").arg(base).arg(n);
        labels.append(label);
    }
    return labels;
}

RowSpec IntensityControl::rowSpec(const QStringList &wavelengths, const bool *snap)
{
    // The channels come first because the rest of the class uses the row index as the channel
    // index. A further switch row belongs after them and needs SWITCH_ROWS raised, or
    // channelCount() would take a switch for a channel.
    RowSpec rows;
    for (const QString &label : channelLabels(wavelengths))
        rows.append(FormRow::of<IntensityEdit>(label, snap));
    rows.append(FormRow::of<MinMaxButtons>(MINMAX));
    rows.append(FormRow::of<BooleanEdit>(REALTIME));
    rows.append(FormRow::of<BooleanEdit>(SNAPLOCK));
    rows.append(FormRow::of<BooleanEdit>(RATIO_LOCK));
    return rows;
}

int IntensityControl::channelCount() const
{
    // A form that has no rows yet, or has been cleared, gives 0 instead of a negative count.
    return order().size() >= SWITCH_ROWS ? int(order().size()) - SWITCH_ROWS : 0;
}

bool IntensityControl::realtimePending() const
{
    return m_timer && m_timer->isActive();
}

bool IntensityControl::switchOn(const QString &label) const
{
    return BooleanEdit::isTrue(getValue(label));
}

void IntensityControl::setSwitch(const QString &label, bool on)
{
    setValue(label, on);
}

void IntensityControl::update(const QList<GroupId> &groups, const QList<DevicePtr> &devices)
{
    // A change made for the previous selection goes to the lamps it was made for.
    if (realtimePending() && m_pending) {
        // This has to run before new values are loaded, since the rows still hold what was typed
        // for the old lamps. The targets are copied before the reset destroys them.
        m_timer->stop();
        const Targets targets = *m_pending;
        m_pending.reset();
        sendRealtime(targets);
    }

    QList<DevicePtr> lamps = devices;
    for (const GroupId &group : groups) {
        // A group row without an id hides the page, whatever else is selected.
        if (!group) {
            hide();
            return;
        }
        lamps += devices_in_group(group);
    }

    // A grouped lamp is handled through its leader: with exactly one group row selected the
    // leader's values are shown and the search ends. A grouped lamp selected without a group row,
    // or with two of them, hides the page.
    for (const DevicePtr &lamp : std::as_const(lamps)) {
        if (!inGroup(lamp))
            continue;
        if (groups.size() != 1) {
            hide();
            return;
        }
        if (isLeader(lamp)) {
            const QStringList wavelengths = wavelengthKey(lamp->value(Field::wavelengths));
            const QVariantList intensities = lamp->value(Field::intensities).toList();
            if (wavelengths.isEmpty() || intensities.isEmpty()) {
                hide();
                return;
            }
            update_intensities(wavelengths, intensities);
            return;
        }
    }

    // Loose lamps, or a group without a leader: the most common setting.
    struct Tally {
        // One tally stands for one wavelength list, with the number of its lamps and how often
        // each intensity list occurs among them.
        QStringList key;
        int lamps = 0;
        QList<std::pair<QVariantList, int>> sequences;
    };
    // Take three lamps with channels 450 and 660, two of them at 100/200 and one at 0/0, and a
    // fourth lamp with other channels. The first tally wins 3 to 1, and within it 100/200 wins 2
    // to 1. On a tie the one met first stays.
    QList<Tally> tallies;
    for (const DevicePtr &lamp : std::as_const(lamps)) {
        const QStringList key = wavelengthKey(lamp->value(Field::wavelengths));
        // A lamp without wavelengths has no rows to offer and is left out. If that leaves no
        // tally, the form is cleared below.
        if (key.isEmpty())
            continue;
        auto tally = std::find_if(tallies.begin(), tallies.end(), [&key](const Tally &t) { return t.key == key; });
        if (tally == tallies.end()) {
            // Appending may move the list's storage, so the iterator is taken anew.
            tallies.append({ key, 0, {} });
            tally = tallies.end() - 1;
        }
        ++tally->lamps;
        // A value that is no intensity counts as unknown: its channel shows nothing.
        QVariantList sequence;
        for (const QVariant &entry : lamp->value(Field::intensities).toList()) {
            const std::optional<int> value = intensityOf(entry);
            sequence.append(value ? QVariant(*value) : QVariant());
        }
        auto seq = std::find_if(tally->sequences.begin(), tally->sequences.end(),
                                [&sequence](const auto &s) { return s.first == sequence; });
        if (seq == tally->sequences.end())
            tally->sequences.append({ sequence, 1 });
        else
            ++seq->second;
    }
    if (tallies.isEmpty()) {
        update_intensities();
        return;
    }
    const Tally *best = &tallies.first();
    for (const Tally &t : std::as_const(tallies)) {
        if (t.lamps > best->lamps)
            best = &t;
    }
    // There is a first entry, because the pass that creates a tally also adds a sequence to it.
    const std::pair<QVariantList, int> *sequence = &best->sequences.first();
    for (const auto &s : best->sequences) {
        if (s.second > sequence->second)
            sequence = &s;
    }
    update_intensities(best->key, sequence->first);
}

void IntensityControl::update_intensities(const QStringList &wavelengths, const QVariantList &intensities)
{
    // The flag tells valueChanged() that the changes come from loading a selection and not from
    // the operator. The earlier value is put back at the end, so a nested call does not clear it
    // too soon.
    const bool wasSelectionLoad = m_selectionLoad;
    m_selectionLoad = true;
    // Lamps with the same channels keep the rows and get new values; other channels need a new
    // form.
    if (wavelengths != m_wavelengths) {
        m_wavelengths = wavelengths;
        if (!wavelengths.isEmpty()) {
            const FormSwitches flags = switches();
            setForm(rowSpec(wavelengths, &flags.s_lock));
            if (auto *buttons = qobject_cast<MinMaxButtons *>(field(MINMAX)))
                connect(buttons, &MinMaxButtons::allPressed, this, &IntensityControl::setAll);
            // valueChanged() reads the switch rows back, and a fresh row does not yet hold its
            // proper state. Each mirror therefore stays suspended until just before its own row is
            // set: snap before SNAPLOCK, ratio before RATIO_LOCK. Changing this order could
            // overwrite a remembered switch with a row's initial state.
            m_snapMirrorSuspended = m_ratioMirrorSuspended = true;
            setSwitch(REALTIME, flags.realtime);
            m_ratioMirrorSuspended = true;
            m_snapMirrorSuspended = false;
            setSwitch(SNAPLOCK, flags.s_lock);
            m_ratioMirrorSuspended = false;
            setSwitch(RATIO_LOCK, flags.r_lock);
            show();
        } else {
            // m_wavelengths is empty by now, so the next lamp with channels differs from it and
            // gets new rows.
            clearRows();
            hide();
            set_status_label(QStringLiteral("saved"), QStringLiteral("No device selected"));
        }
    }
    if (!m_wavelengths.isEmpty()) {
        // Lamps and documents may report anything: a channel shows the lamp's
        // value or nothing, never what the last lamp had.
        QVariantList values;
        QList<int> numbers;
        // The loop follows the rows, not the list: a missing entry reads as an invalid value and
        // leaves its channel blank, and surplus entries are ignored. For the ratio an unknown
        // channel weighs 0.
        for (int row = 0; row < channelCount(); ++row) {
            const std::optional<int> value = intensityOf(intensities.value(row));
            values.append(value ? QVariant(*value) : QVariant());
            numbers.append(value.value_or(0));
        }
        // Without any intensities the channels are still blanked, but the old ratio is kept.
        if (!intensities.isEmpty()) {
            show();
            if (switches().r_lock)
                store_ratio_ints(variantsOf(numbers));
        }
        setValues(values);
        store();
    }
    m_selectionLoad = wasSelectionLoad;
}

QVariantList IntensityControl::getValues() const
{
    QVariantList values;
    const int channels = channelCount();
    for (int row = 0; row < channels; ++row) {
        const QString text = FormField::textOf(getValue(order().at(row)));
        // An empty channel reads as 0 here, while complete() reports it as missing. The sending
        // paths ask complete() first, so a blank is not sent as darkness.
        if (text.isEmpty()) {
            values.append(0);
            continue;
        }
        const std::optional<qlonglong> number = FormField::parseWhole(text);
        if (!number)
            throw KTException(QStringLiteral("Not a number in intensities field"));
        values.append(int(*number));
    }
    return values;
}

bool IntensityControl::complete() const
{
    const int channels = channelCount();
    // A form without channels is not complete, so nothing is sent from it.
    if (channels == 0)
        return false;
    for (int row = 0; row < channels; ++row) {
        if (!FormField::parseWhole(FormField::textOf(getValue(order().at(row)))))
            return false;
    }
    return true;
}

QList<int> IntensityControl::shownChannels() const
{
    // A text that is no number gives an empty list, and setRatioInts() then leaves the other
    // channels alone because the sizes differ.
    try {
        return intsOf(getValues());
    } catch (const KTException &) {
        return {};
    }
}

void IntensityControl::setValues(const QVariantList &values)
{
    FormSwitches flags = switches();
    const bool snap = flags.s_lock;
    const bool snapSuspended = m_snapMirrorSuspended;
    const bool ratioSuspended = m_ratioMirrorSuspended;
    const bool loading = m_loading;
    // While the rows are written, snap is off, the switch rows are not read back and m_loading
    // stops the scaling. Without this, each row written under the ratio lock would move the others
    // before their own values arrive. The former states are put back after the loop.
    flags.s_lock = false;
    m_snapMirrorSuspended = m_ratioMirrorSuspended = m_loading = true;
    // Surplus values are ignored, and rows beyond the end of the list keep their text.
    const int channels = std::min(channelCount(), int(values.size()));
    for (int row = 0; row < channels; ++row) {
        const std::optional<int> value = intensityOf(values.at(row));
        if (value)
            setValue(order().at(row), FormField::textOf(*value));
        else if (auto *edit = qobject_cast<IntensityEdit *>(field(order().at(row))))
            edit->clear();
    }
    flags.s_lock = snap;
    m_snapMirrorSuspended = snapSuspended;
    m_ratioMirrorSuspended = ratioSuspended;
    m_loading = loading;
    // This is the baseline in which ratioScaled() looks for the moved channel. Taken before the
    // writes, it would make the form's own changes look like an edit.
    m_lastKnown = shownChannels();
}

void IntensityControl::valueChanged(int)
{
    // RATIO_LOCK is the last row that rowSpec() adds, so once it is there the other switches can
    // be read too.
    if (channelCount() == 0 || !field(RATIO_LOCK))
        return;
    FormSwitches flags = switches();
    flags.realtime = switchOn(REALTIME);
    if (!m_snapMirrorSuspended)
        flags.s_lock = switchOn(SNAPLOCK);
    if (!m_ratioMirrorSuspended) {
        const bool ratioOn = switchOn(RATIO_LOCK);
        // The channels as they stand when the lock is switched become its weights. The comparison
        // needs the old state, so it comes before the assignment.
        if (flags.r_lock != ratioOn)
            store_ratio_ints(variantsOf(shownChannels()));
        flags.r_lock = ratioOn;
    }
    const QList<int> shown = shownChannels();
    if (storedValues() && intsOf(*storedValues()) != shown)
        set_status_label(QStringLiteral("unsaved"), QStringLiteral("Unsaved changes made"));
    if (flags.r_lock && !m_loading)
        setRatioInts(variantsOf(shown));
    // For an edit the targets are fixed now, so the values still go to these lamps if the
    // selection changes before the timer fires. While a selection loads they are left open, and
    // realtimeFired() looks them up.
    if (flags.realtime) {
        if (m_selectionLoad)
            m_pending.reset();
        else
            m_pending = realtimeTargets();
        startRealtime();
    }
}

void IntensityControl::store_ratio_ints(const QVariantList &values)
{
    const QList<int> numbers = intsOf(values);
    int sum = 0;
    for (int n : numbers)
        sum += n;
    // Weights that are all 0 define no proportion and would let no channel scale the others. They
    // become equal: after 0/0/0, moving one channel to 50 sets all three to 50.
    m_ratio = sum == 0 ? QList<int>(numbers.size(), 1) : numbers;
}

std::optional<QList<int>> IntensityControl::ratioScaled(const QList<int> &shown, const QList<int> &lastKnown,
                                                        const QList<int> &ratio)
{
    // The first channel that differs from the baseline is taken as the moved one. With weights
    // 100/200/50 and that baseline, moving the first to 150 gives the factor 1.5 and the result
    // 150/300/75. Moving it to 600 gives 600/1000/300, the middle one cut from 1200.
    qsizetype moved = -1;
    for (qsizetype i = 0; i < shown.size() && i < lastKnown.size(); ++i) {
        if (shown.at(i) != lastKnown.at(i)) {
            moved = i;
            break;
        }
    }
    // A channel of weight 0 gives no factor to divide by: with weights 0/200, raising the first
    // leaves the second as it is.
    if (moved < 0 || moved >= ratio.size() || ratio.at(moved) == 0)
        return std::nullopt;
    const double factor = double(shown.at(moved)) / double(ratio.at(moved));
    QList<int> result;
    for (const int weight : ratio) {
        const double scaled = factor * weight;
        // Halves go to the even neighbour (the default rounding mode).
        result.append(scaled > IntensityEdit::MAXIMUM ? IntensityEdit::MAXIMUM : int(std::nearbyint(scaled)));
    }
    return result;
}

void IntensityControl::setRatioInts(const QVariantList &values)
{
    const QList<int> shown = intsOf(values);
    // The first call has nothing to compare with, so it just sets the baseline.
    if (!m_lastKnown) {
        m_lastKnown = shown;
        return;
    }
    if (shown == *m_lastKnown || shown.size() != m_ratio.size())
        return;
    const std::optional<QList<int>> scaled = ratioScaled(shown, *m_lastKnown, m_ratio);
    // The new values still become the baseline; otherwise this channel would be found as the moved
    // one again at the next edit of another.
    if (!scaled) {
        m_lastKnown = shown;
        return;
    }
    // The lock is off while the scaled values are written. m_ratio itself is not changed, so a
    // channel cut at the maximum returns to its share when the others come down again.
    FormSwitches flags = switches();
    flags.r_lock = false;
    setValues(variantsOf(*scaled));
    flags.r_lock = true;
    m_lastKnown = *scaled;
}

void IntensityControl::setAll(int value)
{
    const int channels = channelCount();
    // Equal weights match equal channels, also when the value is 0, so under the ratio lock the
    // channels then move together.
    m_ratio = QList<int>(channels, 1);
    setValues(QVariantList(channels, value));
}

void IntensityControl::store()
{
    // The snapshot is of the channel values.
    try {
        M7FormLayoutControl::store();
        // getValues() turns an empty channel into 0, so the empty rows are remembered separately
        // for restore(). If taking the snapshot throws, the earlier list stays.
        m_storedEmpty = emptyChannels();
    } catch (const KTException &) {
        log_exc(QStringLiteral("Could not take the snapshot"));
    }
}

void IntensityControl::restore()
{
    // The snapshot comes back exactly, also with "Lock ratio" on, and the lock
    // then keeps its proportions.
    if (storedValues() && switches().r_lock)
        store_ratio_ints(*storedValues());
    if (storedValues() && !storedValues()->isEmpty()) {
        // The blanks go into a copy, so the snapshot keeps its numbers.
        QVariantList values = *storedValues();
        for (const int row : std::as_const(m_storedEmpty)) {
            if (row < values.size())
                values[row] = QVariant();
        }
        setValues(values);
    }
    set_status_label(QStringLiteral("saved"), QStringLiteral("No unsaved changes"));
}

QList<int> IntensityControl::emptyChannels() const
{
    QList<int> rows;
    for (int row = 0; row < channelCount(); ++row) {
        if (FormField::textOf(getValue(order().at(row))).isEmpty())
            rows.append(row);
    }
    return rows;
}

void IntensityControl::refuse(const QString &why)
{
    const QString message = QStringLiteral("Light settings not sent: ") + why;
    log(message);
    set_status_label(QStringLiteral("error"), message);
}

IntensityControl::Targets IntensityControl::realtimeTargets() const
{
    const GroupSelection selection = get_selected_groups();
    Targets targets;
    // A lamp can be in here twice, once through its group and once by itself; sendRealtime() drops
    // the repeat.
    targets.lamps = selection.devices + get_selected_devices();
    // For a single group the leader alone is addressed. If none is found the targets are empty and
    // nothing goes out.
    if (selection.groups.size() == 1 && !targets.lamps.isEmpty() && inGroup(targets.lamps.first())) {
        targets.leaderOnly = true;
        const auto leader = std::find_if(targets.lamps.cbegin(), targets.lamps.cend(), &isLeader);
        targets.lamps = leader == targets.lamps.cend() ? QList<DevicePtr> {} : QList<DevicePtr> { *leader };
    }
    return targets;
}

void IntensityControl::startRealtime()
{
    // Created on first use, and again after save() has removed it.
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setSingleShot(true);
        // A coarse timer may fire up to 5% early.
        m_timer->setTimerType(Qt::PreciseTimer);
        connect(m_timer, &QTimer::timeout, this, &IntensityControl::realtimeFired);
    }
    // Starting a running timer restarts it, so dragging a slider sends once, SAVE_INTERVAL after
    // its last change.
    m_timer->start(SAVE_INTERVAL);
}

void IntensityControl::realtimeFired()
{
    const Targets targets = m_pending ? *m_pending : realtimeTargets();
    m_pending.reset();
    sendRealtime(targets);
}

void IntensityControl::sendRealtime(const Targets &targets)
{
    if (!complete()) {
        log(QStringLiteral("Not every channel has a value; nothing sent"));
        return;
    }
    const QVariantList values = getValues();
    const QList<int> numbers = intsOf(values);
    QList<DevicePtr> due;
    for (const DevicePtr &lamp : targets.lamps) {
        if (due.contains(lamp))
            continue;
        // A lamp whose record already matches gets no command. This also keeps values just loaded
        // from a lamp from being sent back to it. A record that cannot be read as numbers differs,
        // so that lamp is sent to.
        if (numbersOf(lamp->value(Field::intensities)) == numbers)
            continue;
        due.append(lamp);
    }
    send(due, values, QStringLiteral("Could not set realtime intensities"));
}

int IntensityControl::send(const QList<DevicePtr> &lamps, const QVariantList &values, const QString &failureLine)
{
    QStringList recorded;
    for (const QVariant &v : values)
        recorded.append(FormField::textOf(v));
    // Counts the lamps whose completion handler has run. It is captured by reference and returned
    // after the loop, so a handler has to run before set_intensities() returns.
    int took = 0;
    for (const DevicePtr &lamp : lamps) {
        // The values belong to channels by position, so a lamp with another number of channels is
        // passed over and the rest still get theirs.
        if (channelsOf(lamp) != values.size()) {
            log(QStringLiteral("Not sent to %1: it has %2 channels, the form %3")
                    .arg(lamp->toString())
                    .arg(channelsOf(lamp))
                    .arg(values.size()));
            continue;
        }
        M7Device *device = lampOf(lamp);
        // A lamp that lampOf() does not resolve is passed over without a log line and is not
        // counted.
        if (!device)
            continue;
        device->set_intensities(values, completion(failureLine, [&took, recorded](M7Device *done) {
                                    done->setValue(Field::intensities, recorded);
                                    ++took;
                                }));
    }
    return took;
}

void IntensityControl::save()
{
    // Realtime goes off and its timer and targets are dropped first, so no delayed send follows
    // the save. This happens even if the save is then refused.
    if (field(REALTIME))
        setSwitch(REALTIME, false);
    switches().realtime = false;
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
    m_pending.reset();

    const QList<DevicePtr> selected = get_selected_devices();
    if (selected.isEmpty())
        return;
    if (!complete()) {
        refuse(QStringLiteral("not every channel has a value"));
        return;
    }
    const QVariantList values = getValues();
    QList<DevicePtr> lamps;
    // The first selected lamp decides for the whole selection: if it is in a group, the first
    // leader found gets the values and the other lamps get no command.
    if (inGroup(selected.first())) {
        const auto leader = std::find_if(selected.cbegin(), selected.cend(), &isLeader);
        if (leader == selected.cend()) {
            refuse(QStringLiteral("no leader among the selected lamps of the group"));
            return;
        }
        lamps = { *leader };
    } else {
        lamps = selected;
    }
    // Unlike a realtime send, this also goes to lamps whose record already has these values.
    const int took = send(lamps, values, QStringLiteral("Could not set intesities!"));
    // One lamp that took the values is enough to count as saved. If none did, the snapshot stays
    // at the earlier values, so restore() can still bring them back.
    if (took == 0) {
        refuse(QStringLiteral("no selected lamp took them, see the console"));
        return;
    }
    store();
}
