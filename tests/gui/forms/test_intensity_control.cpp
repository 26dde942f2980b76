// The light-settings form in a window like the main one: what it shows for a
// selection, the ratio lock, Save and the real-time send. Lamps that are sent
// to answer from loopback web servers of their own.
#include "core/lamps/m7_device.h"
#include "core/record_fields.h"
#include "form_window.h"
#include "gui/fields/boolean_edit.h"
#include "gui/fields/intensity_edit.h"
#include "gui/fields/min_max_buttons.h"
#include "gui/forms/intensity_control.h"
#include "lamp_http_server.h"
#include "stdout_capture.h"
#include "tree_test_device.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <memory>

namespace {

// Drives the intensity form through real widgets in a FormWindow and checks it from three sides:
// the values its widgets hold, the window's switches and status line, and the requests that reach
// a lamp's own web server. A lamp starts as a Spec, which recordOf turns into field values that
// treeLamp or ServedLamp copies into a device. Tests then either click tree rows, so that the form
// chooses what to load, or call update_intensities to fill the rows with no selection at all.
// Group names live in the shared deviceGroups(), which is why it is emptied after each test.
const GroupId NORTH = 100;
const GroupId SOUTH = 200;
const GroupId WEST = 300;

// Only the name has to be given. An empty group makes a loose lamp, an empty mode becomes
// "independent", and empty wavelengths or intensities mean the lamp reports no such field.
struct Spec {
    QString name;
    GroupId group;
    QString mode;
    QStringList wavelengths;
    QVariantList intensities;
};

Record recordOf(const Spec &spec)
{
    Record record { { Field::name, spec.name },
                    { Field::status, QStringLiteral("OK") },
                    { Field::on_schedule, QStringLiteral("none") },
                    { Field::mode, spec.mode.isEmpty() ? QStringLiteral("independent") : spec.mode } };
    if (spec.group)
        record.set(Field::group_id, *spec.group);
    // The field is left out rather than stored as an empty list, so that a lamp such as E in the
    // greenhouse reports no wavelengths at all.
    if (!spec.wavelengths.isEmpty())
        record.set(Field::wavelengths, spec.wavelengths);
    if (!spec.intensities.isEmpty())
        record.set(Field::intensities, spec.intensities);
    return record;
}

// Makes a lamp without a web server, for tests that look only at what the form shows. Save and
// real-time tests need a ServedLamp, because they check what was sent.
DevicePtr treeLamp(int id, const Spec &spec)
{
    DevicePtr device = makeDevicePtr(new TreeTestDevice(id));
    const Record record = recordOf(spec);
    for (const auto &[key, value] : record)
        device->setValue(key, value);
    device->setState(DeviceStates::SEEN);
    return device;
}

// A lamp with a web server of its own that takes every intensity command.
struct ServedLamp {
    // With answers false the server replies 404: the command still arrives and shows up in sent(),
    // but the lamp has not accepted it. That lets a test tell "was sent" from "was recorded".
    ServedLamp(int id, const Spec &spec, bool answers = true)
    {
        fixture.serve(QStringLiteral("intensity.cgi"),
                      answers ? LampHttpServer::ok("OK") : LampHttpServer::status(404, "Not Found"));
        // The server's host and port go in as the lamp's address, so the device's commands reach
        // this fixture. The id is part of the MAC address, so lamps in one test need different
        // ids.
        Record initial { { Field::mac_eth_disco, QStringLiteral("00:11:22:33:44:%1").arg(id) },
                         { Field::fw_ver, QStringLiteral("3.4.12") },
                         { Field::model, QStringLiteral("M7") },
                         { Field::ip, fixture.hostAndPort() } };
        device = makeDevicePtr(new M7Device(id, initial));
        const Record record = recordOf(spec);
        for (const auto &[key, value] : record)
            device->setValue(key, value);
        device->setState(DeviceStates::SEEN);
    }
    // Lists the channel values of each intensity command in order of arrival, leaving out other
    // requests. It keeps all that follows the first "int=" and turns the encoded colons back, so a
    // target ending in int=100%3A700 becomes "100:700".
    QStringList sent() const
    {
        QStringList values;
        for (const QString &target : fixture.requests()) {
            if (target.startsWith(QStringLiteral("/intensity.cgi")))
                values << target.section(QStringLiteral("int="), 1).replace(QStringLiteral("%3A"), QStringLiteral(":"));
        }
        return values;
    }
    // Declared before the device, so it is destroyed after this struct's handle on the device is
    // gone.
    LampHttpServer fixture;
    DevicePtr device;
};

// Builds variants that hold integers, the form in which getValues() is compared. Variants holding
// strings would be a different type to QCOMPARE.
QVariantList ints(std::initializer_list<int> values)
{
    QVariantList list;
    for (int v : values)
        list << v;
    return list;
}

QStringList wl(std::initializer_list<const char *> values)
{
    QStringList list;
    for (const char *v : values)
        list << QString::fromLatin1(v);
    return list;
}

// Converts each recorded value to text, so a comparison does not depend on whether the lamp holds
// numbers or strings.
QStringList recorded(const DevicePtr &lamp)
{
    QStringList values;
    for (const QVariant &v : lamp->value(Field::intensities).toList())
        values << v.toString();
    return values;
}

// A small greenhouse for the choice table: loose lamps of two wavelength
// sets, North with a leader, South with a leader, West without one.
struct Greenhouse {
    Greenhouse()
    {
        deviceGroups().reset();
        deviceGroups().store(NORTH, QStringLiteral("North"));
        deviceGroups().store(SOUTH, QStringLiteral("South"));
        deviceGroups().store(WEST, QStringLiteral("West"));
        // The variations in the table matter: B writes its wavelengths with "nm" where A does not,
        // the roles come in different letter case, and North's followers hold zeros so that they
        // cannot be mistaken for their leader.
        const QList<std::pair<int, Spec>> specs = {
            { 1, { "A", {}, {}, wl({ "450", "660" }), ints({ 100, 200 }) } },
            { 2, { "B", {}, {}, wl({ "450nm", "660nm" }), ints({ 100, 200 }) } },
            { 3, { "C", {}, {}, wl({ "450", "660" }), ints({ 300, 300 }) } },
            { 4, { "D", {}, {}, wl({ "450", "660", "735" }), ints({ 1, 2, 3 }) } },
            { 5, { "E", {}, {}, {}, {} } },
            { 11, { "N1", NORTH, "master", wl({ "450", "660", "5700" }), ints({ 10, 20, 30 }) } },
            { 12, { "N2", NORTH, "slave", wl({ "450", "660", "5700" }), ints({ 0, 0, 0 }) } },
            { 13, { "N3", NORTH, "SLAVE", wl({ "450", "660", "5700" }), ints({ 0, 0, 0 }) } },
            { 21, { "S1", SOUTH, "Master", wl({ "450", "660" }), ints({ 7, 8 }) } },
            { 31, { "W1", WEST, "slave", wl({ "450", "660" }), ints({ 5, 5 }) } },
            { 32, { "W2", WEST, "slave", wl({ "450", "660" }), ints({ 6, 6 }) } },
            { 33, { "W3", WEST, "slave", wl({ "450", "660" }), ints({ 6, 6 }) } },
            { 41, { "L1", NORTH, "master", wl({ "450", "660" }), {} } },
        };
        for (const auto &[id, spec] : specs) {
            if (spec.name == u"L1")
                continue;
            DevicePtr lamp = treeLamp(id, spec);
            lamps.insert(spec.name, lamp);
            window.add(lamp);
        }
    }
    // Clicks the rows in the order of the names, which matters because a tie goes to the lamp
    // selected first. The three group names and "Independent lamps" mean group rows; any other
    // name is looked up among the lamps. A failed check leaves only this helper, and the calling
    // test runs on although it is marked as failed.
    void select(const QStringList &names)
    {
        window.view->clearSelection();
        for (qsizetype i = 0; i < names.size(); ++i) {
            const QString &name = names.at(i);
            QModelIndex row;
            if (name == u"North" || name == u"South" || name == u"West")
                row = window.groupRow(name == u"North" ? NORTH : name == u"South" ? SOUTH : WEST);
            else if (name == u"Independent lamps")
                row = window.groupRow(GroupId {});
            else
                row = window.rowOf(lamps.value(name));
            QVERIFY2(row.isValid(), qPrintable(name));
            // The plain first click starts a new selection and the Ctrl clicks add to it. A name
            // given twice would be toggled off again by its second click.
            window.click(row, i == 0 ? Qt::NoModifier : Qt::ControlModifier);
        }
    }
    IntensityControl *form() const { return window.ui->intensityCtrl; }

    FormWindow window;
    QHash<QString, DevicePtr> lamps;
};

// The channel count is tested first, so that order().first() surely names a channel row.
// isVisible() also needs every parent widget to be shown, so the window itself must be on screen.
bool shown(IntensityControl *form)
{
    return form->channelCount() > 0 && form->field(form->order().first())->getField()->isVisible();
}

// order() lists the channel rows first and the switch rows after them, so the first channelCount()
// entries are the wavelength labels.
QStringList shownLabels(IntensityControl *form)
{
    QStringList labels;
    for (int row = 0; row < form->channelCount(); ++row)
        labels << form->order().at(row);
    return labels;
}

// The cast is unchecked: row must be below channelCount(), because the entries after that are
// switches and not IntensityEdit fields.
IntensityEdit *channel(IntensityControl *form, int row)
{
    return static_cast<IntensityEdit *>(form->field(form->order().at(row)));
}

// Valid only for labels of on/off rows such as REALTIME, SNAPLOCK and RATIO_LOCK. MINMAX is a pair
// of buttons and must not be passed here, as the cast is unchecked.
QCheckBox *switchBox(IntensityControl *form, const QString &label)
{
    return static_cast<BooleanEdit *>(form->field(label))->checkBox();
}

// Space toggles the box instead of setting it, so the result depends on its state before. Pressing
// the snap lock, which starts on, turns it off.
void press(QCheckBox *box)
{
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
}

} // namespace

// Qt Test runs each private slot as a test of its own, and a slot ending in _data supplies the
// rows for the slot of the same name without that ending.
class TestIntensity : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after every test function and every data row, also after a failure, so
    // group names never leak into the next one.
    void cleanup() { deviceGroups().reset(); }

    void rowsPerWavelength_data()
    {
        QTest::addColumn<QStringList>("wavelengths");
        QTest::addColumn<QStringList>("labels");
        // The unit follows from the size of the number: 450 and 660 are wavelengths in nm, 5000 is
        // a colour temperature in K. The next row pins 1000 to the nm side.
        QTest::newRow("nm and K") << wl({ "450", "660", "5000" }) << wl({ "450 nm", "660 nm", "5000 K" });
        QTest::newRow("1000 is nm") << wl({ "1000" }) << wl({ "1000 nm" });
        // A label is also the key by which form->field() finds a row, so repeats must differ. The
        // first 660 keeps its plain label, later ones count from 2, and the reported order stays.
        QTest::newRow("a repeated wavelength")
            << wl({ "660", "450", "660", "660" }) << wl({ "660 nm", "450 nm", "660 nm (2)", "660 nm (3)" });
    }
    void rowsPerWavelength()
    {
        QFETCH(QStringList, wavelengths);
        QFETCH(QStringList, labels);
        FormWindow window;
        IntensityControl *form = window.ui->intensityCtrl;
        QVERIFY(form);
        QCOMPARE(window.ui->forms().first(), form);
        form->update_intensities(wavelengths, QVariantList(wavelengths.size(), 100));
        const QStringList switchRows { IntensityControl::MINMAX, IntensityControl::REALTIME, IntensityControl::SNAPLOCK,
                                       IntensityControl::RATIO_LOCK };
        QCOMPARE(form->order(), labels + switchRows);
        QVERIFY(form->label(IntensityControl::MINMAX)->text().isEmpty());
        QCOMPARE(form->getValues(), QVariantList(wavelengths.size(), 100));
        // Loading values sets the saved state, so it does not count as an edit.
        QCOMPARE(window.statusLabel->text(), QStringLiteral("No unsaved changes"));
    }

    void choice_data()
    {
        QTest::addColumn<QStringList>("selection");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QVariantList>("values");
        // A and B agree on 100, 200 and outvote C's 300, 300, although C is clicked before B.
        QTest::newRow("loose lamps of one set: most common values")
            << wl({ "A", "C", "B" }) << true << wl({ "450 nm", "660 nm" }) << ints({ 100, 200 });
        QTest::newRow("a lamp that reports no wavelengths does not count")
            << wl({ "C", "E" }) << true << wl({ "450 nm", "660 nm" }) << ints({ 300, 300 });
        // D wins the tie because it is clicked first, even though A was added to the window
        // earlier.
        QTest::newRow("two sets, one lamp each: the first lamp's")
            << wl({ "D", "A" }) << true << wl({ "450 nm", "660 nm", "735 nm" }) << ints({ 1, 2, 3 });
        // This works only if B's "450nm" and A's "450" count as the same wavelength. Otherwise
        // there would be three sets of one lamp each, and D, clicked first, would win.
        QTest::newRow("two sets: the larger one")
            << wl({ "D", "A", "B" }) << true << wl({ "450 nm", "660 nm" }) << ints({ 100, 200 });
        // The two followers hold 0, 0, 0, so a majority vote would show zeros. The leader's 10,
        // 20, 30 shows that its word counts more than their number.
        QTest::newRow("a group with a leader")
            << wl({ "North" }) << true << wl({ "450 nm", "660 nm", "5700 K" }) << ints({ 10, 20, 30 });
        QTest::newRow("a group with a leader and a loose lamp")
            << wl({ "South", "C" }) << true << wl({ "450 nm", "660 nm" }) << ints({ 7, 8 });
        // W1's 5, 5 loses to the 6, 6 of W2 and W3.
        QTest::newRow("a group without a leader: most common")
            << wl({ "West" }) << true << wl({ "450 nm", "660 nm" }) << ints({ 6, 6 });
        // A lamp that belongs to a group cannot be set by itself, whether follower or leader; the
        // group row has to be selected. Rows with visible false leave labels and values empty,
        // since choice() does not compare them.
        QTest::newRow("a follower alone") << wl({ "N2" }) << false << QStringList {} << QVariantList {};
        QTest::newRow("a leader alone") << wl({ "N1" }) << false << QStringList {} << QVariantList {};
        QTest::newRow("two groups") << wl({ "North", "South" }) << false << QStringList {} << QVariantList {};
        QTest::newRow("Independent lamps") << wl({ "Independent lamps" }) << false << QStringList {} << QVariantList {};
        QTest::newRow("no wavelengths at all") << wl({ "E" }) << false << QStringList {} << QVariantList {};
    }
    void choice()
    {
        QFETCH(QStringList, selection);
        QFETCH(bool, visible);
        QFETCH(QStringList, labels);
        QFETCH(QVariantList, values);
        Greenhouse house;
        // Something shown before, so that hiding is seen too.
        house.select({ QStringLiteral("A") });
        QVERIFY(shown(house.form()));
        house.select(selection);
        QCOMPARE(shown(house.form()), visible);
        if (visible) {
            QCOMPARE(shownLabels(house.form()), labels);
            QCOMPARE(house.form()->getValues(), values);
            QCOMPARE(house.window.statusLabel->text(), QStringLiteral("No unsaved changes"));
        }
    }

    void noWavelengthsClearsTheRows()
    {
        Greenhouse house;
        house.select({ QStringLiteral("A") });
        house.select({ QStringLiteral("E") });
        QCOMPARE(house.form()->channelCount(), 0);
        // The forms after this one store their values too and have the last
        // word on the status line; this form's own word is seen when it alone
        // takes the selection.
        house.form()->update({}, { house.lamps.value(QStringLiteral("A")) });
        // E is passed in, yet the status is the one for an empty selection: a lamp without
        // wavelengths gives the form nothing to set.
        house.form()->update({}, { house.lamps.value(QStringLiteral("E")) });
        QCOMPARE(house.form()->channelCount(), 0);
        QCOMPARE(house.window.statusLabel->text(), QStringLiteral("No device selected"));
    }

    // Lamps and documents may report anything: a channel whose value is no
    // intensity, or that the lamp does not report, shows nothing after a lamp
    // whose value it had; the snapshot and Reset keep it empty.
    void unknownChannelIsNotThePreviousLamps_data()
    {
        QTest::addColumn<QVariantList>("reported");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("not a number") << QVariantList { "abc", "200" } << QStringList { "", "200" };
        // A reported value out of range is treated as unknown and not limited to 1000, unlike a
        // value that the ratio lock computes.
        QTest::newRow("over 1000") << QVariantList { "1500", "300" } << QStringList { "", "300" };
        QTest::newRow("below 0") << QVariantList { "-5", "300" } << QStringList { "", "300" };
        QTest::newRow("one channel short") << QVariantList { "50" } << QStringList { "50", "" };
        QTest::newRow("no intensities") << QVariantList {} << QStringList { "", "" };
    }
    void unknownChannelIsNotThePreviousLamps()
    {
        QFETCH(QVariantList, reported);
        QFETCH(QStringList, texts);
        // Run once with loose lamps, whose values come from the most common ones, and once with
        // the leaders of two groups, whose own values are taken. Neither way may leave the first
        // lamp's values behind.
        for (const bool leader : { false, true }) {
            FormWindow window;
            const GroupId a = leader ? NORTH : GroupId {};
            const GroupId b = leader ? SOUTH : GroupId {};
            const QString mode = leader ? QStringLiteral("master") : QString();
            const DevicePtr first = treeLamp(1, { "A", a, mode, wl({ "450", "660" }), ints({ 700, 800 }) });
            const DevicePtr second = treeLamp(2, { "B", b, mode, wl({ "450", "660" }), {} });
            // Set only when there is something to report, so the "no intensities" row tests a
            // missing field and not an empty list.
            if (!reported.isEmpty())
                second->setValue(Field::intensities, reported);
            window.add(first);
            window.add(second);
            // The first lamp fills the rows with 700 and 800. If either number shows up after the
            // next click, a value was left over from it.
            window.click(leader ? window.groupRow(a) : window.rowOf(first));
            window.click(leader ? window.groupRow(b) : window.rowOf(second));
            IntensityControl *form = window.ui->intensityCtrl;
            if (leader && reported.isEmpty()) {
                // A leader without intensities hides the form.
                QVERIFY(!shown(form));
                continue;
            }
            const QStringList loaded { channel(form, 0)->lineEdit()->text(), channel(form, 1)->lineEdit()->text() };
            QCOMPARE(loaded, texts);
            // Makes an edit for restore() to undo. In the "one channel short" row this channel
            // must go from 100 back to empty text, not to 0 or 800.
            channel(form, 1)->slider()->setValue(100);
            form->restore();
            const QStringList restored { channel(form, 0)->lineEdit()->text(), channel(form, 1)->lineEdit()->text() };
            QCOMPARE(restored, texts);
        }
    }

    // The columns are the stored weights, the values before the move, the values after it, and the
    // expected outcome. The moved channel is the one that differs between last and shownNow.
    void ratioScaling_data()
    {
        QTest::addColumn<QList<int>>("ratio");
        QTest::addColumn<QList<int>>("last");
        QTest::addColumn<QList<int>>("shownNow");
        QTest::addColumn<QList<int>>("result");
        QTest::addColumn<bool>("scaled");
        // The factor is the new value over the channel's weight: 300 / 200 = 1.5, so 100 becomes
        // 150 and 400 becomes 600.
        QTest::newRow("second channel 200 to 300")
            << QList<int> { 100, 200, 400 } << QList<int> { 100, 200, 400 } << QList<int> { 100, 300, 400 }
            << QList<int> { 150, 300, 600 } << true;
        // The weights are still the original 100, 200, 400 while last has moved on. 1000 / 400 =
        // 2.5 gives 250 and 500. Working from the weights keeps rounding from adding up over many
        // moves.
        QTest::newRow("then third to 1000") << QList<int> { 100, 200, 400 } << QList<int> { 150, 300, 600 }
                                            << QList<int> { 150, 300, 1000 } << QList<int> { 250, 500, 1000 } << true;
        // A weight of 0 gives no factor to divide by, so there is no result and the other channels
        // stay where they are.
        QTest::newRow("weight 0: taken as typed") << QList<int> { 0, 500, 500 } << QList<int> { 0, 500, 500 }
                                                  << QList<int> { 100, 500, 500 } << QList<int> {} << false;
        QTest::newRow("all ones: all follow") << QList<int> { 1, 1, 1 } << QList<int> { 1000, 1000, 1000 }
                                              << QList<int> { 1000, 500, 1000 } << QList<int> { 500, 500, 500 } << true;
        // 800 / 500 = 1.6 would take the second channel to 1600, so it stops at 1000.
        QTest::newRow("above 1000 is 1000") << QList<int> { 500, 1000 } << QList<int> { 500, 1000 }
                                            << QList<int> { 800, 1000 } << QList<int> { 800, 1000 } << true;
        // The factor is 1 / 2, so 5 gives 2.5 and 7 gives 3.5. Rounded to the even neighbour these
        // are 2 and 4; rounding halves up would give 3 and 4.
        QTest::newRow("halves to even") << QList<int> { 2, 5, 7 } << QList<int> { 2, 5, 7 } << QList<int> { 1, 5, 7 }
                                        << QList<int> { 1, 2, 4 } << true;
        QTest::newRow("nothing moved") << QList<int> { 1, 2 } << QList<int> { 1, 2 } << QList<int> { 1, 2 }
                                       << QList<int> {} << false;
    }
    void ratioScaling()
    {
        QFETCH(QList<int>, ratio);
        QFETCH(QList<int>, last);
        QFETCH(QList<int>, shownNow);
        QFETCH(QList<int>, result);
        QFETCH(bool, scaled);
        // An empty optional means "leave the channels alone", which is why result is compared only
        // for rows marked as scaled.
        const std::optional<QList<int>> got = IntensityControl::ratioScaled(shownNow, last, ratio);
        QCOMPARE(got.has_value(), scaled);
        if (scaled)
            QCOMPARE(*got, result);
    }

    void ratioLockOnTheForm()
    {
        Greenhouse house;
        // The snap lock would turn a slider move to 149 into 100. It is off here so that expected
        // values such as 150 and 250 come from the ratio alone.
        house.window.s_lock = false;
        IntensityControl *form = house.form();
        form->update_intensities(wl({ "450", "660", "735" }), ints({ 100, 200, 400 }));
        press(switchBox(form, IntensityControl::RATIO_LOCK));
        QVERIFY(house.window.r_lock);
        // Switching the lock on takes the values shown at that moment as the weights.
        QCOMPARE(form->ratio(), (QList<int> { 100, 200, 400 }));
        channel(form, 1)->slider()->setValue(300);
        QCOMPARE(form->getValues(), ints({ 150, 300, 600 }));
        channel(form, 2)->slider()->setValue(1000);
        QCOMPARE(form->getValues(), ints({ 250, 500, 1000 }));
        QCOMPARE(house.window.statusLabel->text(), QStringLiteral("Unsaved changes made"));
    }

    void allZeroThenLock()
    {
        Greenhouse house;
        IntensityControl *form = house.form();
        form->update_intensities(wl({ "450", "660", "735" }), ints({ 0, 0, 0 }));
        form->store_ratio_ints(form->getValues());
        // All zeros become equal weights of 1, because weights of 0 could never scale anything.
        QCOMPARE(form->ratio(), (QList<int> { 1, 1, 1 }));
        auto *buttons = static_cast<MinMaxButtons *>(form->field(IntensityControl::MINMAX));
        QTest::mouseClick(buttons->allOn(), Qt::LeftButton);
        QCOMPARE(form->getValues(), ints({ 1000, 1000, 1000 }));
        press(switchBox(form, IntensityControl::RATIO_LOCK));
        channel(form, 1)->slider()->setValue(500);
        QCOMPARE(form->getValues(), ints({ 500, 500, 500 }));
        // The button sets every channel itself, even with the ratio lock on.
        QTest::mouseClick(buttons->allOff(), Qt::LeftButton);
        QCOMPARE(form->getValues(), ints({ 0, 0, 0 }));
    }

    void resetWithRatioLockShowsTheSnapshot()
    {
        Greenhouse house;
        house.window.s_lock = false;
        // Set on the window before the rows are built, so the new check box must take its state
        // from there.
        house.window.r_lock = true;
        IntensityControl *form = house.form();
        form->update_intensities(wl({ "450", "660", "735" }), ints({ 100, 200, 400 }));
        QVERIFY(switchBox(form, IntensityControl::RATIO_LOCK)->isChecked());
        QTest::mouseClick(static_cast<MinMaxButtons *>(form->field(IntensityControl::MINMAX))->allOn(), Qt::LeftButton);
        QCOMPARE(form->getValues(), ints({ 1000, 1000, 1000 }));
        // Reset puts the channels back while the lock is on. If each of these changes counted as a
        // move by the user, it would rescale the others and the snapshot would not come back.
        QTest::mouseClick(form->buttonBox()->button(QDialogButtonBox::Reset), Qt::LeftButton);
        QCOMPARE(form->getValues(), ints({ 100, 200, 400 }));
        QCOMPARE(house.window.statusLabel->text(), QStringLiteral("No unsaved changes"));
        // The lock keeps the snapshot's proportions.
        channel(form, 0)->slider()->setValue(200);
        // 200 / 100 doubles the other channels. Weights taken from the all-on state would have
        // given 200, 200, 200 instead.
        QCOMPARE(form->getValues(), ints({ 200, 400, 800 }));
    }

    void loadedValuesAreNotSnapped()
    {
        Greenhouse house;
        QVERIFY(house.window.s_lock);
        IntensityControl *form = house.form();
        form->update_intensities(wl({ "450", "660" }), ints({ 150, 149 }));
        QCOMPARE(form->getValues(), ints({ 150, 149 }));
        channel(form, 0)->slider()->setValue(149);
        // Only the channel that was moved is snapped; its neighbour keeps the loaded 149.
        QCOMPARE(form->getValues(), ints({ 100, 149 }));
        QVERIFY(house.window.s_lock);
    }

    void switchesLiveOnTheWindow()
    {
        Greenhouse house;
        house.select({ QStringLiteral("A") });
        IntensityControl *form = house.form();
        press(switchBox(form, IntensityControl::SNAPLOCK));
        QVERIFY(!house.window.s_lock);
        press(switchBox(form, IntensityControl::RATIO_LOCK));
        QVERIFY(house.window.r_lock);
        // Rebuilt for another wavelength set: the switches come back as they were.
        house.select({ QStringLiteral("D") });
        QCOMPARE(shownLabels(form).size(), 3);
        QVERIFY(!switchBox(form, IntensityControl::SNAPLOCK)->isChecked());
        QVERIFY(switchBox(form, IntensityControl::RATIO_LOCK)->isChecked());
        QVERIFY(!switchBox(form, IntensityControl::REALTIME)->isChecked());
    }

    void saveToAGroupReachesOnlyTheLeader()
    {
        FormWindow window;
        deviceGroups().store(NORTH, QStringLiteral("North"));
        ServedLamp leader(1, { "N1", NORTH, "master", wl({ "450", "660" }), ints({ 100, 200 }) });
        // The follower has a server of its own, so that a command sent to it by mistake would be
        // seen.
        ServedLamp follower(2, { "N2", NORTH, "slave", wl({ "450", "660" }), ints({ 100, 200 }) });
        window.add(leader.device);
        window.add(follower.device);
        window.click(window.groupRow(NORTH));
        IntensityControl *form = window.ui->intensityCtrl;
        QCOMPARE(form->getValues(), ints({ 100, 200 }));
        channel(form, 1)->slider()->setValue(700);
        QCOMPARE(window.statusLabel->text(), QStringLiteral("Unsaved changes made"));
        QTest::mouseClick(form->buttonBox()->button(QDialogButtonBox::Save), Qt::LeftButton);
        QCOMPARE(leader.sent(), QStringList { QStringLiteral("100:700") });
        QVERIFY(follower.sent().isEmpty());
        QCOMPARE(recorded(leader.device), (QStringList { "100", "700" }));
        // The form records new values only for the lamp it sent them to, not for the leader's
        // followers.
        QCOMPARE(recorded(follower.device), (QStringList { "100", "200" }));
        QCOMPARE(window.statusLabel->text(), QStringLiteral("No unsaved changes"));
    }

    void saveToLooseLamps()
    {
        FormWindow window;
        window.s_lock = false;
        ServedLamp a(1, { "A", {}, {}, wl({ "450", "660" }), ints({ 100, 200 }) });
        // This lamp answers 404, and the next one has a third channel. The first two lamps form
        // the larger set, so the form shows two channels and the third lamp cannot take its
        // values.
        ServedLamp b(2, { "B", {}, {}, wl({ "450", "660" }), ints({ 100, 200 }) }, false);
        ServedLamp c(3, { "C", {}, {}, wl({ "450", "660", "735" }), ints({ 1, 2, 3 }) });
        for (ServedLamp *lamp : { &a, &b, &c })
            window.add(lamp->device);
        window.select({ a.device, b.device, c.device });
        IntensityControl *form = window.ui->intensityCtrl;
        QCOMPARE(form->getValues(), ints({ 100, 200 }));
        press(switchBox(form, IntensityControl::REALTIME));
        QVERIFY(window.realtime);
        // With real time on, this move leaves a send waiting. Save follows at once and has to
        // cancel it, or the same values would go out twice.
        channel(form, 0)->slider()->setValue(550);
        StdoutCapture console;
        QTest::mouseClick(form->buttonBox()->button(QDialogButtonBox::Save), Qt::LeftButton);
        // Save turns real time off and nothing goes out later.
        QVERIFY(!window.realtime);
        QVERIFY(!switchBox(form, IntensityControl::REALTIME)->isChecked());
        QVERIFY(!form->realtimePending());
        QCOMPARE(a.sent(), QStringList { QStringLiteral("550:200") });
        QCOMPARE(b.sent(), QStringList { QStringLiteral("550:200") });
        QVERIFY(c.sent().isEmpty());
        QCOMPARE(recorded(a.device), (QStringList { "550", "200" }));
        // The lamp that did not take them keeps what it had.
        QCOMPARE(recorded(b.device), (QStringList { "100", "200" }));
        QVERIFY(console.contains(QStringLiteral("Could not set intesities!")));
        QVERIFY(console.contains(QStringLiteral("it has 3 channels, the form 2")));
        // Waits past the real-time delay, so that a send left behind by Save would show up as a
        // second request.
        QTest::qWait(IntensityControl::SAVE_INTERVAL + 200);
        QCOMPARE(a.sent().size(), 1);
    }

    void saveToAGroupWithoutLeader()
    {
        FormWindow window;
        deviceGroups().store(WEST, QStringLiteral("West"));
        ServedLamp w1(1, { "W1", WEST, "slave", wl({ "450", "660" }), ints({ 100, 200 }) });
        ServedLamp w2(2, { "W2", WEST, "slave", wl({ "450", "660" }), ints({ 100, 200 }) });
        window.add(w1.device);
        window.add(w2.device);
        window.click(window.groupRow(WEST));
        IntensityControl *form = window.ui->intensityCtrl;
        channel(form, 0)->slider()->setValue(800);
        // Capturing starts just before Save, so what is found below was printed by Save and not by
        // the selection.
        StdoutCapture console;
        QTest::mouseClick(form->buttonBox()->button(QDialogButtonBox::Save), Qt::LeftButton);
        QVERIFY(w1.sent().isEmpty());
        QVERIFY(w2.sent().isEmpty());
        QVERIFY(console.contains(QStringLiteral("no leader among the selected lamps")));
        QCOMPARE(window.statusLabel->text(),
                 QStringLiteral("Light settings not sent: no leader among the selected lamps of the group"));
    }

    void realtimeSendsOnceAfterTheLastMove()
    {
        FormWindow window;
        window.s_lock = false;
        ServedLamp a(1, { "A", {}, {}, wl({ "450", "660" }), ints({ 100, 200 }) });
        ServedLamp b(2, { "B", {}, {}, wl({ "450", "660" }), ints({ 100, 200 }) });
        ServedLamp c(3, { "C", {}, {}, wl({ "450", "660" }), ints({ 300, 200 }) });
        for (ServedLamp *lamp : { &a, &b, &c })
            window.add(lamp->device);
        window.realtime = true;
        window.select({ a.device, b.device, c.device });
        IntensityControl *form = window.ui->intensityCtrl;
        QVERIFY(switchBox(form, IntensityControl::REALTIME)->isChecked());
        // The loaded (most common) values reach the lamp that differs.
        QTRY_COMPARE_WITH_TIMEOUT(c.sent(), QStringList { QStringLiteral("100:200") }, 3000);
        // Both lamps already hold 100, 200, so there is nothing to send to them.
        QVERIFY(a.sent().isEmpty() && b.sent().isEmpty());

        QElapsedTimer sinceLast;
        for (int value : { 300, 400, 500 }) {
            channel(form, 0)->slider()->setValue(value);
            // Restarted at every move, so the time checked below runs from the last one. It would
            // come out too short if the delay were counted from the first move.
            sinceLast.start();
            QTest::qWait(100);
        }
        // The moves to 300 and 400 went unsent, because each new move starts the delay again.
        QVERIFY(a.sent().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!a.sent().isEmpty(), 3000);
        QVERIFY(sinceLast.elapsed() >= IntensityControl::SAVE_INTERVAL);
        QCOMPARE(a.sent(), QStringList { QStringLiteral("500:200") });
        QCOMPARE(b.sent(), QStringList { QStringLiteral("500:200") });
        QCOMPARE(c.sent(), (QStringList { QStringLiteral("100:200"), QStringLiteral("500:200") }));
        QTest::qWait(IntensityControl::SAVE_INTERVAL + 200);
        QCOMPARE(a.sent().size(), 1);
    }

    void realtimeChangeBeforeASelectionChangeIsSent()
    {
        FormWindow window;
        window.s_lock = false;
        ServedLamp a(1, { "A", {}, {}, wl({ "450", "660" }), ints({ 100, 200 }) });
        ServedLamp b(2, { "B", {}, {}, wl({ "450", "660", "735" }), ints({ 1, 2, 3 }) });
        window.add(a.device);
        window.add(b.device);
        window.realtime = true;
        window.select({ a.device });
        IntensityControl *form = window.ui->intensityCtrl;
        channel(form, 1)->slider()->setValue(900);
        // There is no wait after the slider move, so its send is still pending when the selection
        // changes.
        window.select({ b.device });
        // Sent at once, to the lamp it was made for, before the new rows came.
        QCOMPARE(a.sent(), QStringList { QStringLiteral("100:900") });
        QCOMPARE(form->getValues(), ints({ 1, 2, 3 }));
        // Long enough for a leftover timer to fire. It must neither send the old values to the new
        // lamp nor repeat them to the first.
        QTest::qWait(IntensityControl::SAVE_INTERVAL + 200);
        QVERIFY(b.sent().isEmpty());
        QCOMPARE(a.sent().size(), 1);
    }
};

// The application object has to exist before any widget is made. qExec returns the number of
// failed tests, so the exit status is 0 only when all pass.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestIntensity test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_intensity_control.moc"
