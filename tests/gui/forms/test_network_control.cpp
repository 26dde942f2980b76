// The wired network page shows one lamp with a wired MAC, greys the address
// fields while DHCP is on, shows no name servers for a lamp that reports none,
// and refuses half an address with DHCP off.
#include "core/record_fields.h"
#include "gui/fields/boolean_edit.h"
#include "gui/fields/ip_edit.h"
#include "gui/forms/network_control.h"
#include "lamp_forms_fixture.h"

#include <QApplication>
#include <QCheckBox>

using namespace Qt::StringLiterals;

namespace {

// The id is above 2147483647, the largest 32-bit int, so it needs the 64-bit type to stay intact
// in the record and in the comparison with the group row.
const qint64 NORTH = 4009820675LL;

// Meant for the address rows only. The DHCP row is a BooleanEdit, for which the cast gives null,
// and the result is used without a check.
QLineEdit *edit(NetworkControl *form, const QString &label)
{
    return qobject_cast<IPEdit *>(form->field(label))->lineEdit();
}

} // namespace

class TestNetworkControl : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function and empties the group store that all of them share.
    void init() { deviceGroups().reset(); }

    // One form is taken through a series of selections, so each step also checks that nothing of
    // the previous lamp is left: the page has to hide after it was shown, and show again after it
    // was hidden.
    void showsOneWiredLamp()
    {
        LampFormsFixture f;
        const DevicePtr fixed = f.add(1,
                                      { { Field::name, u"A"_s },
                                        { Field::mac_enet, u"64:1a:22:00:00:01"_s },
                                        { Field::use_dhcp, false },
                                        { Field::ip_enet, u"10.0.0.5"_s },
                                        { Field::gateway, u"10.0.0.1"_s },
                                        { Field::netmask, u"255.255.0.0"_s },
                                        { Field::dns, QStringList { u"10.0.0.2"_s, u"10.0.0.3"_s } } });
        // Has no dns field at all, which has to read as empty rows rather than as the servers of
        // the lamp shown before it.
        const DevicePtr dynamic = f.add(2,
                                        { { Field::name, u"B"_s },
                                          { Field::mac_enet, u"64:1a:22:00:00:02"_s },
                                          { Field::use_dhcp, true },
                                          { Field::ip_enet, u"10.0.0.6"_s } });
        // Carries a Wi-Fi MAC and no wired one; that alone keeps the page hidden for it.
        const DevicePtr wireless = f.add(3, { { Field::name, u"C"_s }, { Field::mac_wifi, u"3c:71:bf:00:00:03"_s } });
        // The only lamp of its group, so that a click on the group row resolves to exactly one
        // lamp.
        const DevicePtr single = f.add(4,
                                       { { Field::name, u"D"_s },
                                         { Field::mac_enet, u"64:1a:22:00:00:04"_s },
                                         { Field::group_id, NORTH },
                                         { Field::ip_enet, u"10.0.0.8"_s } });
        // The manager holds the page by another type, and the cast gives null if it is not a
        // NetworkControl. The check comes before the first use.
        auto *form = dynamic_cast<NetworkControl *>(f.ui->networkCtrl);
        QVERIFY(form);

        f.click(f.rowOf(fixed));
        QVERIFY(LampFormsFixture::shown(form));
        QCOMPARE(edit(form, NetworkControl::IP_ADDRESS)->text(), u"10.0.0.5"_s);
        QCOMPARE(edit(form, NetworkControl::DNS2)->text(), u"10.0.0.3"_s);
        QVERIFY(edit(form, NetworkControl::GATEWAY)->isEnabled());

        // DHCP on greys all five; a lamp without name servers shows none.
        f.click(f.rowOf(dynamic));
        QVERIFY(qobject_cast<BooleanEdit *>(form->field(NetworkControl::DHCP))->checkBox()->isChecked());
        // The label is passed as the failure text, since otherwise a failure inside the loop would
        // not tell which of the five rows was still enabled.
        for (const QString &label : { NetworkControl::IP_ADDRESS, NetworkControl::GATEWAY, NetworkControl::NETMASK,
                                      NetworkControl::DNS1, NetworkControl::DNS2 })
            QVERIFY2(!edit(form, label)->isEnabled(), qPrintable(label));
        QVERIFY(edit(form, NetworkControl::DNS1)->text().isEmpty());
        // Toggling the box has to free the rows by itself, without a save or a new selection in
        // between.
        qobject_cast<BooleanEdit *>(form->field(NetworkControl::DHCP))->checkBox()->setChecked(false);
        QVERIFY(edit(form, NetworkControl::IP_ADDRESS)->isEnabled());

        f.click(f.rowOf(wireless));
        QVERIFY(!LampFormsFixture::shown(form));
        f.click(f.rowOf(fixed));
        // Both lamps are wired and either one alone would show the page, so only their number can
        // hide it.
        f.click(f.rowOf(dynamic), Qt::ControlModifier);
        QVERIFY(!LampFormsFixture::shown(form));
        // A group row holding one lamp shows that lamp.
        f.click(f.groupRow(NORTH));
        QVERIFY(LampFormsFixture::shown(form));
        QCOMPARE(edit(form, NetworkControl::IP_ADDRESS)->text(), u"10.0.0.8"_s);
        // The row of ungrouped lamps stands for no lamp, although three lamps of this fixture lie
        // under it.
        f.click(f.groupRow(GroupId {}));
        QVERIFY(!LampFormsFixture::shown(form));
    }

    void resetPutsBackTheLoadedValues()
    {
        LampFormsFixture f;
        const DevicePtr lamp = f.add(1,
                                     { { Field::name, u"A"_s },
                                       { Field::mac_enet, u"64:1a:22:00:00:01"_s },
                                       { Field::ip_enet, u"10.0.0.5"_s } });
        auto *form = dynamic_cast<NetworkControl *>(f.ui->networkCtrl);
        f.click(f.rowOf(lamp));
        edit(form, NetworkControl::IP_ADDRESS)->setText(u"10.0.0.9"_s);
        form->restore();
        QCOMPARE(edit(form, NetworkControl::IP_ADDRESS)->text(), u"10.0.0.5"_s);
    }

    // Checks the refusal in three places: the form's own problem text, the status line, and the
    // lamp, which has to be left as it was.
    void halfAnAddressIsRefused()
    {
        LampFormsFixture f;
        const DevicePtr lamp = f.add(1,
                                     { { Field::name, u"A"_s },
                                       { Field::mac_enet, u"64:1a:22:00:00:01"_s },
                                       { Field::ip_enet, u"10.0.0.5"_s },
                                       { Field::netmask, u"255.0.0.0"_s },
                                       { Field::gateway, u"10.0.0.1"_s } });
        auto *form = dynamic_cast<NetworkControl *>(f.ui->networkCtrl);
        f.click(f.rowOf(lamp));
        // Two of four numbers are given. Netmask and gateway stay complete, so the address is the
        // only thing that can be refused.
        edit(form, NetworkControl::IP_ADDRESS)->setText(u"10.0."_s);
        form->save();
        // Only the beginning is compared, which leaves the rest of the sentence free to change.
        QVERIFY(form->lastProblem().startsWith(u"Network settings not sent: IP needs"_s));
        QCOMPARE(f.statusLabel->text(), form->lastProblem());
        // Nothing went out: the lamp is not taken for restarting and stays selected.
        QCOMPARE(lamp->state(), DeviceStates::SEEN);
        QCOMPARE(f.ui->get_selected_devices().size(), 1);
    }
};

int main(int argc, char *argv[])
{
    // Qt needs the application object before the first widget, and each test here builds a fixture
    // full of them.
    QApplication app(argc, argv);
    TestNetworkControl test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_network_control.moc"
