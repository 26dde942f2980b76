// The lamp form base: the save state on the status line, the selection as the
// forms receive it, the roles, and the completion callback of lamp commands.
#include "core/lamps/m7_device.h"
#include "core/record_fields.h"
#include "form_window.h"
#include "gui/fields/name_edit.h"
#include "gui/forms/m7_form_layout_control.h"
#include "lamp_http_server.h"
#include "stdout_capture.h"
#include "tree_test_device.h"

#include <QTest>

namespace {

// GroupId behaves like an optional: a default-built one means no group. Its value may be read with
// * only after a check, as lamp() does.
const GroupId NORTH = 100;

// The smallest lamp form: one name row, and what update() was given.
class NameForm final : public M7FormLayoutControl {
public:
    // The label "Name" doubles as the key that setValue() and getValue() take. All tests here pass
    // a null button box, so the form has to work without Save and Reset buttons.
    NameForm(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns)
        : M7FormLayoutControl(host, form, btns, { FormRow::of<NameEdit>(QStringLiteral("Name")) })
    {
    }
    // Both arguments are kept for the tests to compare, then the row is filled and the result is
    // declared the saved state.
    void update(const QList<GroupId> &groups, const QList<DevicePtr> &devices) override
    {
        lastGroups = groups;
        lastDevices = devices;
        // first() may not be called on an empty list, which a click on a group row alone delivers,
        // so that case shows an empty name. With several lamps the first one's name is shown.
        setValue(QStringLiteral("Name"),
                 devices.isEmpty() ? QString() : devices.first()->value(Field::name).toString());
        // Has to come after setValue(): what the row holds at this point is what restore() goes
        // back to and what the status line calls saved.
        store();
    }
    QList<GroupId> lastGroups;
    QList<DevicePtr> lastDevices;
};

// A lamp without a group still gets the group_id field, but with an invalid QVariant in it. The
// conditional keeps *group from being read when there is no value.
DevicePtr lamp(int id, const QString &name, const GroupId &group, const QString &mode)
{
    return makeLamp(id,
                    { { Field::name, name },
                      { Field::status, QStringLiteral("OK") },
                      { Field::mode, mode },
                      { Field::group_id, group ? QVariant(*group) : QVariant() } });
}

} // namespace

class TestLampFormBase : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The group store is shared by the whole process. Qt Test calls this after each test function,
    // so the name "North" stored by one test does not reach the next.
    void cleanup() { deviceGroups().reset(); }

    void storeAndResetSetTheSavedState()
    {
        // Locals are destroyed in reverse order, so the form goes before the layout and the window
        // whose pointers it was given.
        FormWindow window;
        QFormLayout layout;
        NameForm form(&window, &layout, nullptr);
        form.update({}, { lamp(1, QStringLiteral("Bench A"), {}, QStringLiteral("independent")) });
        QCOMPARE(window.statusLabel->text(), QStringLiteral("No unsaved changes"));
        // Only the status line is changed here; the name row keeps its loaded text. restore()
        // therefore has to rewrite the line even though no field differs from the saved state.
        form.set_status_label(QStringLiteral("unsaved"), QStringLiteral("Unsaved changes made"));
        QCOMPARE(window.statusLabel->text(), QStringLiteral("Unsaved changes made"));
        // Nothing changed: Reset still says so.
        form.restore();
        QCOMPARE(window.statusLabel->text(), QStringLiteral("No unsaved changes"));
        QCOMPARE(form.getValue(QStringLiteral("Name")).toString(), QStringLiteral("Bench A"));
    }

    void selectionAsTheFormsReceiveIt()
    {
        FormWindow window;
        deviceGroups().store(NORTH, QStringLiteral("North"));
        const DevicePtr leader = lamp(1, QStringLiteral("North 1"), NORTH, QStringLiteral("MASTER"));
        const DevicePtr follower = lamp(2, QStringLiteral("North 2"), NORTH, QStringLiteral("Slave"));
        const DevicePtr loose = lamp(3, QStringLiteral("Bench A"), {}, QStringLiteral("independent"));
        for (const DevicePtr &d : { leader, follower, loose })
            window.add(d);
        QFormLayout layout;
        // The form is the context object of the connection below, so deleting it also disconnects
        // the lambda that holds its raw pointer.
        auto *form = new NameForm(&window, &layout, nullptr);
        // As the lamp UI manager hands the selection to its forms.
        QObject::connect(window.ui, &M7UIManager::selection_changed, form, [&window, form] {
            // One call supplies both lists, so the groups and the loose lamps handed to the form
            // describe the same moment of the selection.
            const GroupSelection selection = window.ui->get_selected_groups();
            form->update(selection.groups, selection.devices);
        });

        window.click(window.groupRow(GroupId {}));
        // Clicking the row of ungrouped lamps yields one entry without a value, not an empty list.
        // A form can so tell "that row is selected" from "no group is selected".
        QCOMPARE(form->lastGroups, QList<GroupId> { GroupId {} });
        QVERIFY(form->lastDevices.isEmpty());

        window.click(window.groupRow(NORTH));
        // Ctrl adds the loose lamp to the selected group. The group then stands for its two lamps,
        // which are not repeated in lastDevices, while get_selected_devices() counts them all: 2 +
        // 1 = 3.
        window.click(window.rowOf(loose), Qt::ControlModifier);
        QCOMPARE(form->lastGroups, QList<GroupId> { NORTH });
        QCOMPARE(form->lastDevices, QList<DevicePtr> { loose });
        QCOMPARE(form->get_selected_devices().size(), 3);
        QCOMPARE(form->devices_in_group(NORTH), (QList<DevicePtr> { leader, follower }));

        // The modes are spelled "MASTER" and "Slave" here, so the role checks may not depend on
        // the case of the letters.
        QVERIFY(M7FormLayoutControl::isLeader(leader));
        QVERIFY(M7FormLayoutControl::isFollower(follower));
        QVERIFY(M7FormLayoutControl::inGroup(follower));
        QVERIFY(!M7FormLayoutControl::inGroup(loose));
        QVERIFY(!M7FormLayoutControl::isLeader(loose));
        // Deleted while the window still lives, so no selection change during the window's
        // destruction can reach the form.
        delete form;
    }

    void completionCallback_data()
    {
        QTest::addColumn<bool>("answers");
        QTest::newRow("the lamp answers") << true;
        QTest::newRow("the lamp does not") << false;
    }
    void completionCallback()
    {
        QFETCH(bool, answers);
        FormWindow window;
        QFormLayout layout;
        NameForm form(&window, &layout, nullptr);
        LampHttpServer fixture;
        // The answer is registered before the request goes out. The lamp's ip field below holds
        // the host and port of this server, which is how the command ends up here.
        fixture.serve(QStringLiteral("config.cgi"),
                      answers ? LampHttpServer::ok("") : LampHttpServer::status(500, "Internal"));
        auto device = std::make_unique<M7Device>(9,
                                                 Record { { Field::mac_eth_disco, QStringLiteral("00:11:22:33:44:09") },
                                                          { Field::fw_ver, QStringLiteral("3.4.12") },
                                                          { Field::ip, fixture.hostAndPort() },
                                                          { Field::name, QStringLiteral("Old") } });
        // The capture has to be running before set_tag(), since the failure text is printed during
        // the command.
        StdoutCapture console;
        // completion() joins the text for a failure with the action for a success. The checks
        // follow at once, without waiting, so the callback has to have run by the time set_tag()
        // returns.
        device->set_tag(QStringLiteral("Name"), QStringLiteral("New"),
                        form.completion(QStringLiteral("Could not rename"),
                                        [](M7Device *d) { d->setValue(Field::name, QStringLiteral("New")); }));
        // An empty body is an answer; an HTTP error is not.
        QCOMPARE(device->value(Field::name).toString(), answers ? QStringLiteral("New") : QStringLiteral("Old"));
        QCOMPARE(console.contains(QStringLiteral("Could not rename")), !answers);
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestLampFormBase test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_m7_form_layout_control.moc"
