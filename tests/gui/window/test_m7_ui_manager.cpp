/*
 * Drives a lamp tree with mouse clicks, filter text and direct selection calls, and checks which
 * lamps and groups the UI manager then reports. Each test builds its own Fixture, which hands the
 * widgets to the manager, fills the tree with seven lamps and shows the window. Rows are found in
 * the source model and mapped through the proxy, so they have to be looked up again after a
 * filter, a sort or a move. The group names live in a store shared by the process, which is reset
 * around each test.
 */
#include "core/lamps/device_groups.h"
#include "core/tree/m7_group_item.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "gui/window/lamp_item_delegate.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/status_manager.h"
#include "tree_test_device.h"

#include <QAbstractItemModelTester>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QToolBox>
#include <QTreeView>

namespace {

// The group id comes as a QVariant so that an invalid one can mean "no group"; the field is then
// not set at all.
DevicePtr lamp(int id, const QString &name, const QVariant &groupId)
{
    DevicePtr device = makeDevicePtr(new TreeTestDevice(id));
    device->setValue(QStringLiteral("name"), name);
    device->setValue(QStringLiteral("status"), QStringLiteral("OK"));
    device->setValue(QStringLiteral("on_schedule"), QStringLiteral("none"));
    if (groupId.isValid())
        device->setValue(QStringLiteral("group_id"), groupId);
    // Without this state the lamp could not be selected, and nearly every test here selects lamps.
    device->setState(DeviceStates::SEEN);
    return device;
}

const GroupId NORTH = 100;
const GroupId SOUTH = 200;

// A set drops the order and any duplicates, so it suits the checks where only membership matters.
// The test that compares with the selection model uses lists instead.
QSet<int> ids(const QList<DevicePtr> &devices)
{
    QSet<int> result;
    for (const DevicePtr &d : devices)
        result.insert(d->id());
    return result;
}

// The lamp view as the main window lays it out, with the lamps of a small
// greenhouse: North (tomato 1, tomato 2, pepper 3), South (basil 4, basil 5)
// and two independent lamps.
struct Fixture {
    // The order is part of the setup: the manager needs finished widgets, the model tester needs
    // the manager's proxy, and the lamps come after both, so that their insertion is already
    // checked.
    Fixture()
    {
        // Adding a widget to this layout makes it a child of host, which then deletes it. The
        // members created with new need no delete of their own.
        auto *layout = new QHBoxLayout(&host);
        layout->addWidget(view);
        layout->addWidget(filter);
        layout->addWidget(statusLabel);
        layout->addWidget(toolBox);
        toolBox->addItem(new QWidget, QStringLiteral("Light settings"));
        // In this mode a plain click replaces the selection and a Ctrl+click toggles one row. The
        // clicks in the tests rely on both.
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setSortingEnabled(true);
        view->setHeaderHidden(true);

        M7UIManager::Widgets widgets;
        widgets.window = &host;
        widgets.view = view;
        widgets.filter = filter;
        widgets.statusLabel = statusLabel;
        widgets.toolBox = toolBox;
        // Only the first page gets buttons and no form is attached, which is why forms() is
        // expected to be empty.
        widgets.pages[0].buttons = buttons;
        ui = new M7UIManager(widgets, &host);
        // The tester follows the signals of the proxy and turns any inconsistency of the model
        // into a test failure, also in tests that do not look at the model themselves.
        tester = std::make_unique<QAbstractItemModelTester>(ui->proxy_model,
                                                            QAbstractItemModelTester::FailureReportingMode::QtTest);

        // The lamp with id n stands at position n - 1. some() and lampRow() count on this when
        // they take a lamp by its number.
        lamps = { lamp(1, QStringLiteral("tomato 1"), 100),     lamp(2, QStringLiteral("tomato 2"), 100),
                  lamp(3, QStringLiteral("pepper 3"), 100),     lamp(4, QStringLiteral("basil 4"), 200),
                  lamp(5, QStringLiteral("basil 5"), 200),      lamp(6, QStringLiteral("lone 6"), QVariant()),
                  lamp(7, QStringLiteral("lone 7"), QVariant()) };
        // Lamps name their groups before they reach the tree.
        deviceGroups().store(NORTH, QStringLiteral("North"));
        deviceGroups().store(SOUTH, QStringLiteral("South"));
        for (const DevicePtr &d : std::as_const(lamps))
            ui->device_model->appendDevice(d);

        host.resize(900, 700);
        // The view has to be laid out before click() can ask it where a row is. The size leaves
        // room for all ten rows, three groups and seven lamps.
        host.show();
    }

    // Gives an invalid index for a lamp that is no longer in the tree as well as for one the
    // filter hides. Tests use this to check that a row is gone.
    QModelIndex rowOf(const DevicePtr &device) const
    {
        return ui->proxy_model->mapFromSource(ui->device_model->findDevice(device->id()));
    }
    // The group's row in the view; invalid when the tree has none (getGroup would make one).
    QModelIndex groupRow(const GroupId &id) const
    {
        // Searches the source model, whose top-level rows are all groups, which is what allows the
        // static cast. A group hidden by the filter is found here but maps to an invalid index.
        for (int row = 0; row < ui->device_model->rowCount(); ++row) {
            const QModelIndex index = ui->device_model->index(row, 0);
            if (static_cast<M7GroupItem *>(ui->device_model->getItem(index))->group_id() == id)
                return ui->proxy_model->mapFromSource(index);
        }
        return {};
    }
    void click(const QModelIndex &index, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // A failed check leaves click() only. The calling test is marked as failed but goes on
        // with its next line.
        QVERIFY(index.isValid());
        // The event goes to the viewport, not the view: that is the widget that takes the mouse in
        // an item view, and visualRect() uses its coordinates.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, view->visualRect(index).center());
    }
    // Goes through the line edit, as typing does, so the connection from the field to the proxy is
    // tested too.
    void setFilter(const QString &text) { filter->setText(text); }
    bool selected(const QModelIndex &index) const { return ui->device_selection->isSelected(index); }
    // Positions count from 1 and so match the lamp ids: some({ 1, 3 }) gives the lamps with ids 1
    // and 3.
    QList<DevicePtr> some(std::initializer_list<int> positions) const
    {
        QList<DevicePtr> result;
        for (int p : positions)
            result.append(lamps.at(p - 1));
        return result;
    }

    // Has to stay the first member. The button box below takes its address as parent while the
    // members are being initialised, and being first it is destroyed last, after the model tester.
    QWidget host;
    QTreeView *view = new QTreeView;
    QLineEdit *filter = new QLineEdit;
    QLabel *statusLabel = new QLabel(QStringLiteral("No devices selected"));
    QToolBox *toolBox = new QToolBox;
    QDialogButtonBox *buttons = new QDialogButtonBox(QDialogButtonBox::Reset | QDialogButtonBox::Save, &host);
    M7UIManager *ui = nullptr;
    std::unique_ptr<QAbstractItemModelTester> tester;
    QList<DevicePtr> lamps;
};

} // namespace

class TestM7Ui : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { deviceGroups().reset(); }
    void cleanup() { deviceGroups().reset(); }

    void setupInstallsModelAndHeader()
    {
        Fixture f;
        QCOMPARE(f.view->model(), f.ui->proxy_model);
        QCOMPARE(f.ui->proxy_model->sourceModel(), f.ui->device_model);
        QCOMPARE(f.view->header(), f.ui->device_header);
        QVERIFY(f.view->isHeaderHidden());
        QVERIFY(f.view->uniformRowHeights());
        // For Qt's proxy model, column -1 means that the filter text is looked for in all columns.
        QCOMPARE(f.ui->proxy_model->filterKeyColumn(), -1);
        QCOMPARE(f.ui->proxy_model->filterCaseSensitivity(), Qt::CaseInsensitive);
        QCOMPARE(f.ui->device_header->sectionResizeMode(0), QHeaderView::Stretch);
        QCOMPARE(f.ui->device_header->sectionResizeMode(2), QHeaderView::ResizeToContents);
        QVERIFY(f.ui->statusmanager);
        QCOMPARE(f.ui->statusmanager->label, f.statusLabel);
        QVERIFY(f.ui->forms().isEmpty());
        // Group rows sorted by name: Independent lamps, North, South.
        QCOMPARE(f.ui->proxy_model->rowCount(), 3);
        QCOMPARE(f.ui->proxy_model->index(0, 0).data().toString(), QStringLiteral("Independent lamps"));
        QCOMPARE(f.ui->proxy_model->index(1, 0).data().toString(), QStringLiteral("North"));
        // Group rows open as they appear, also when a filter brings them back.
        QVERIFY(f.view->isExpanded(f.groupRow(NORTH)));
        // Collapsed first, so that finding it open later proves that returning rows are opened
        // anew. "basil" matches no lamp of North, so the group leaves the view and comes back when
        // the filter is cleared.
        f.view->collapse(f.groupRow(NORTH));
        f.setFilter(QStringLiteral("basil"));
        QVERIFY(!f.groupRow(NORTH).isValid());
        f.setFilter(QString());
        QVERIFY(f.view->isExpanded(f.groupRow(NORTH)));
        QVERIFY(f.view->isExpanded(f.groupRow(SOUTH)));
    }

    void clickingAGroupSelectsItsLampsAndCtrlClickDeselects()
    {
        Fixture f;
        // One click may change the selection more than once, so the count is checked for at least
        // one signal and not for an exact number.
        QSignalSpy changed(f.ui, &M7UIManager::selection_changed);
        f.click(f.groupRow(NORTH));
        QCOMPARE(ids(f.ui->get_selected_devices()), ids(f.some({ 1, 2, 3 })));
        GroupSelection selection = f.ui->get_selected_groups();
        // A fully selected group is reported as a group alone. Its lamps appear in
        // get_selected_devices(), not in the devices of the GroupSelection.
        QCOMPARE(selection.groups, QList<GroupId>({ NORTH }));
        QVERIFY(selection.devices.isEmpty());
        QVERIFY(changed.count() >= 1);

        // Toggling the group row off has to take its three lamps along, or they would remain as a
        // selection of single lamps.
        f.click(f.groupRow(NORTH), Qt::ControlModifier);
        QVERIFY(f.ui->get_selected_devices().isEmpty());
        QVERIFY(f.ui->get_selected_groups().groups.isEmpty());
        QVERIFY(!f.selected(f.groupRow(NORTH)));
    }

    // The coupling runs upward too: the group row follows its lamps. With three lamps it stays
    // unselected after the first and second click and turns selected with the third.
    void selectingEveryLampOneByOneSelectsTheGroup()
    {
        Fixture f;
        f.click(f.rowOf(f.lamps[0]));
        QVERIFY(!f.selected(f.groupRow(NORTH)));
        f.click(f.rowOf(f.lamps[1]), Qt::ControlModifier);
        QVERIFY(!f.selected(f.groupRow(NORTH)));
        f.click(f.rowOf(f.lamps[2]), Qt::ControlModifier);
        QVERIFY(f.selected(f.groupRow(NORTH)));
        QCOMPARE(f.ui->get_selected_groups().groups, QList<GroupId>({ NORTH }));
        QVERIFY(f.ui->get_selected_groups().devices.isEmpty());

        // Deselecting one lamp deselects the group row again.
        f.click(f.rowOf(f.lamps[1]), Qt::ControlModifier);
        QVERIFY(!f.selected(f.groupRow(NORTH)));
        const GroupSelection selection = f.ui->get_selected_groups();
        QVERIFY(selection.groups.isEmpty());
        // With the group row off, the two lamps left are reported one by one.
        QCOMPARE(ids(selection.devices), ids(f.some({ 1, 3 })));
    }

    void independentLampsRowSelectsOnlyItself()
    {
        Fixture f;
        f.click(f.groupRow(std::nullopt));
        // One selected row means that the two lamps beneath did not follow, as the lamps of a
        // named group would.
        QCOMPARE(f.ui->device_selection->selectedRows(0).size(), 1);
        const GroupSelection selection = f.ui->get_selected_groups();
        QCOMPARE(selection.groups, QList<GroupId>({ std::nullopt }));
        QVERIFY(selection.devices.isEmpty());
        QVERIFY(f.ui->get_selected_devices().isEmpty());

        // Selecting both independent lamps never selects their row.
        f.click(f.rowOf(f.lamps[5]));
        f.click(f.rowOf(f.lamps[6]), Qt::ControlModifier);
        QVERIFY(!f.selected(f.groupRow(std::nullopt)));
        QCOMPARE(ids(f.ui->get_selected_groups().devices), ids(f.some({ 6, 7 })));
    }

    void filterHidingLampsLimitsTheGroupSelection()
    {
        Fixture f;
        // Upper case on purpose: the lamps are named "tomato", so the match has to ignore case.
        // The pepper of North and all of South disappear.
        f.setFilter(QStringLiteral("TOMATO"));
        QVERIFY(!f.rowOf(f.lamps[2]).isValid());
        QVERIFY(!f.groupRow(SOUTH).isValid());

        f.click(f.groupRow(NORTH));
        // A click on the group takes only what is visible: two of its three lamps. The group row
        // is still selected, because it was clicked itself.
        QCOMPARE(ids(f.ui->get_selected_devices()), ids(f.some({ 1, 2 })));
        QVERIFY(f.selected(f.groupRow(NORTH)));

        // Any lamp click re-checks the group: the hidden pepper counts as unselected.
        f.click(f.rowOf(f.lamps[0]), Qt::ControlModifier);
        // The two Ctrl+clicks take lamp 1 out and put it back. The lamps end up as before, but the
        // group row stays off, so the same two lamps are now reported singly instead of as North.
        f.click(f.rowOf(f.lamps[0]), Qt::ControlModifier);
        QVERIFY(!f.selected(f.groupRow(NORTH)));
        QCOMPARE(ids(f.ui->get_selected_devices()), ids(f.some({ 1, 2 })));
        const GroupSelection selection = f.ui->get_selected_groups();
        QVERIFY(selection.groups.isEmpty());
        QCOMPARE(ids(selection.devices), ids(f.some({ 1, 2 })));
    }

    void groupWithALampOfAnotherGroup()
    {
        Fixture f;
        f.click(f.groupRow(NORTH));
        // Lamp 4 belongs to South, whose other lamp is not selected. The result mixes both forms:
        // North as a group and lamp 4 as a device.
        f.click(f.rowOf(f.lamps[3]), Qt::ControlModifier);
        const GroupSelection selection = f.ui->get_selected_groups();
        QCOMPARE(selection.groups, QList<GroupId>({ NORTH }));
        QCOMPARE(ids(selection.devices), ids(f.some({ 4 })));
        QCOMPARE(ids(f.ui->get_selected_devices()), ids(f.some({ 1, 2, 3, 4 })));
    }

    void lampThatIsNotSeenCannotBeSelected()
    {
        Fixture f;
        // The state changes after the lamp is in the tree, so selectability has to follow the
        // lamp's current state.
        f.lamps[2]->setState(DeviceStates::MISSING);
        f.click(f.groupRow(NORTH));
        QCOMPARE(ids(f.ui->get_selected_devices()), ids(f.some({ 1, 2 })));

        f.click(f.rowOf(f.lamps[0]));
        f.click(f.rowOf(f.lamps[1]), Qt::ControlModifier);
        // The two lamps that can be selected are selected, yet the group is not: the missing lamp
        // keeps it incomplete.
        QVERIFY(!f.selected(f.groupRow(NORTH)));
    }

    void selectionWithoutCurrentIndexLeavesGroupsAlone()
    {
        Fixture f;
        QSignalSpy changed(f.ui, &M7UIManager::selection_changed);
        // The coupling between groups and lamps works from the current row. Without one, selecting
        // the group row brings no lamps with it and sends no selection_changed.
        f.ui->device_selection->clearCurrentIndex();
        f.ui->device_selection->select(f.groupRow(NORTH), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QVERIFY(f.selected(f.groupRow(NORTH)));
        QVERIFY(f.ui->get_selected_devices().isEmpty());
        QCOMPARE(changed.count(), 0);
    }

    // The selected lamps and groups are the rows the selection model calls
    // selected, in its order, whatever ranges make up the selection.
    void selectedLampsAsTheSelectionModelHasThem_data()
    {
        QTest::addColumn<QString>("selection");
        // Each name is both the label of the run and its data, which the test compares to choose a
        // case. "nothing" matches no branch and leaves the selection empty.
        for (const char *name :
             { "whole tree", "overlapping ranges", "one column only", "columns in two ranges", "lamp that is not seen",
               "lamp deselected in a group", "filtered whole tree", "nothing" })
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void selectedLampsAsTheSelectionModelHasThem()
    {
        QFETCH(QString, selection);
        Fixture f;
        QItemSelectionModel *model = f.ui->device_selection;
        // Without a current row the group coupling leaves the selection as made here.
        model->clearCurrentIndex();
        const auto rows = QItemSelectionModel::Select | QItemSelectionModel::Rows;
        const QModelIndex north = f.groupRow(NORTH);
        // Takes the lamp number counted from 1 and a column. It looks the row up on each call, so
        // it stays right after the filter has changed.
        const auto lampRow = [&](int n, int column = 0) { return f.rowOf(f.lamps[n - 1]).siblingAtColumn(column); };
        if (selection == QLatin1String("whole tree")) {
            f.view->selectAll();
        } else if (selection == QLatin1String("overlapping ranges")) {
            model->select(QItemSelection(lampRow(1), lampRow(3)), rows);
            // Selects a row that may already be part of the selection. Each selected row has to be
            // reported once, however many select() calls named it.
            model->select(QItemSelection(lampRow(2), lampRow(2)), rows);
            model->select(north, rows);
            model->select(QItemSelection(lampRow(4), lampRow(5)), rows);
        } else if (selection == QLatin1String("one column only")) {
            // Chosen without the Rows flag, so only one cell of lamp 1 is selected. selectedRows()
            // lists a row only if all its columns are selected, so this lamp must not be reported.
            model->select(lampRow(1, 1), QItemSelectionModel::Select);
            model->select(lampRow(2), rows);
        } else if (selection == QLatin1String("columns in two ranges")) {
            // Lamp 1 is selected in two steps, column 0 and then columns 1 to 2, and lamp 4 in
            // column 2 only. Whether a row counts has to be judged over all ranges together, not
            // range by range.
            model->select(lampRow(1, 0), QItemSelectionModel::Select);
            model->select(QItemSelection(lampRow(1, 1), lampRow(1, 2)), QItemSelectionModel::Select);
            model->select(lampRow(4, 2), QItemSelectionModel::Select);
        } else if (selection == QLatin1String("lamp that is not seen")) {
            f.lamps[1]->setState(DeviceStates::MISSING);
            model->select(QItemSelection(lampRow(1), lampRow(3)), rows);
        } else if (selection == QLatin1String("lamp deselected in a group")) {
            model->select(QItemSelection(lampRow(1), lampRow(3)), rows);
            model->select(lampRow(2), QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        } else if (selection == QLatin1String("filtered whole tree")) {
            f.setFilter(QStringLiteral("basil"));
            // selectAll() on a tree view leaves out what lies under collapsed rows, so the groups
            // are opened first.
            f.view->expandAll();
            f.view->selectAll();
        }
        QList<int> expected;
        QList<GroupId> expectedGroups;
        // The expected lists are derived from the selection model instead of being written out for
        // each case. The cast sorts the rows into groups and lamps.
        for (const QModelIndex &row : model->selectedRows(0)) {
            BaseTreeItem *item = f.ui->device_model->getItem(f.ui->proxy_model->mapToSource(row));
            if (auto *group = dynamic_cast<M7GroupItem *>(item))
                expectedGroups << group->group_id();
            else
                expected << item->device()->id();
        }
        QList<int> selected;
        for (const DevicePtr &d : f.ui->get_selected_devices())
            selected << d->id();
        // Compared as lists, so a different order or a lamp named twice fails as well.
        QCOMPARE(selected, expected);
        QCOMPARE(f.ui->get_selected_groups().groups, expectedGroups);
    }

    void devicesInGroup()
    {
        Fixture f;
        // The lamps come in the order in which they were added to the tree, whatever the sorting
        // of the view.
        QList<DevicePtr> north = f.ui->devices_in_group(NORTH);
        QCOMPARE(north.size(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(north.at(i), f.lamps.at(i));

        const int groups = f.ui->device_model->rowCount();
        // Asking for an unknown group creates an empty one: the tree goes from three to four
        // top-level rows. It stays until cleanupGroups() removes it and the count is three again.
        QVERIFY(f.ui->devices_in_group(GroupId(999)).isEmpty());
        QCOMPARE(f.ui->device_model->rowCount(), groups + 1);
        f.ui->device_model->cleanupGroups();
        QCOMPARE(f.ui->device_model->rowCount(), groups);
    }

    void removeDevice()
    {
        Fixture f;
        // South has two lamps. Its row has to survive the first removal and go with the second,
        // which leaves two of the three top-level rows.
        f.ui->remove_device(f.lamps[3]);
        QVERIFY(!f.ui->device_model->findDevice(f.lamps[3]->id()).isValid());
        QVERIFY(f.groupRow(SOUTH).isValid());
        f.ui->remove_device(f.lamps[4]);
        QVERIFY(!f.groupRow(SOUTH).isValid());
        QCOMPARE(f.ui->device_model->rowCount(), 2);
    }

    // A lamp row leaving a selected group (removed, or moved to another group
    // by a fetch) leaves the group selected with the rest of its lamps.
    void lampLeavingASelectedGroup_data()
    {
        QTest::addColumn<bool>("moved");
        // Whether the group was selected through its lamps. The two ways leave a different current
        // row, the group's or a lamp's, and the coupling depends on the current row.
        QTest::addColumn<bool>("byLamps");
        QTest::newRow("removed, group clicked") << false << false;
        QTest::newRow("moved, group clicked") << true << false;
        QTest::newRow("removed, lamps clicked") << false << true;
        QTest::newRow("moved, lamps clicked") << true << true;
    }
    void lampLeavingASelectedGroup()
    {
        QFETCH(bool, moved);
        QFETCH(bool, byLamps);
        Fixture f;
        if (byLamps) {
            // The last click (the current row) is the lamp that leaves.
            f.click(f.rowOf(f.lamps[0]));
            f.click(f.rowOf(f.lamps[2]), Qt::ControlModifier);
            f.click(f.rowOf(f.lamps[1]), Qt::ControlModifier);
        } else {
            f.click(f.groupRow(NORTH));
        }
        QVERIFY(f.selected(f.groupRow(NORTH)));
        QCOMPARE(ids(f.ui->get_selected_devices()), (QSet<int> { 1, 2, 3 }));
        // Created only after the selection is complete, so it counts just the changes caused by
        // the lamp leaving.
        QSignalSpy changed(f.ui, &M7UIManager::selection_changed);

        if (moved) {
            // The field is changed first; adding the same lamp again then moves its row from North
            // to South, as the new group id demands.
            f.lamps[1]->setValue(QStringLiteral("group_id"), SOUTH.value());
            f.ui->device_model->appendDevice(f.lamps[1]);
        } else {
            f.ui->remove_device(f.lamps[1]);
        }
        // The signal may come after the call has returned, so this waits with the event loop
        // running. The call after it handles what is still queued, so that the checks see the
        // final state.
        QTRY_VERIFY(changed.count() > 0);
        QCoreApplication::processEvents();
        QVERIFY(f.selected(f.groupRow(NORTH)));
        // Lamp 2 has to leave the selection in both cases, even when it was only moved and is
        // still in the tree under South.
        QCOMPARE(ids(f.ui->get_selected_devices()), (QSet<int> { 1, 3 }));
        QCOMPARE(f.ui->get_selected_groups().groups, QList<GroupId> { NORTH });
        QVERIFY(f.ui->get_selected_groups().devices.isEmpty());
    }

    // The 18-pixel bold font of a selected row fits its columns: "Stopped"
    // does not become "Stop…" when its group is selected.
    void selectedRowsAreNotElided()
    {
        Fixture f;
        // Set before the click, because the delegate supplies the larger font and so the size that
        // the columns have to adapt to.
        f.view->setItemDelegate(new LampItemDelegate(f.view));
        for (const DevicePtr &d : std::as_const(f.lamps))
            d->setValue(QStringLiteral("on_schedule"), QStringLiteral("Stopped"));
        f.click(f.groupRow(NORTH));
        QVERIFY(f.selected(f.groupRow(NORTH)));
        // Lets the pending layout work run, so that the header has its new section sizes before
        // they are measured.
        QCoreApplication::processEvents();
        QFont selected = f.view->font();
        selected.setPixelSize(LampItemDelegate::SELECTED_PIXELS);
        selected.setBold(true);
        const QFontMetrics metrics(selected);
        // Item views keep the focus frame margin plus one pixel free on either side of a text,
        // hence twice the sum. Without it a column could seem wide enough and still cut the text.
        const int margins = 2 * (f.view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, f.view) + 1);
        const QModelIndex group = f.groupRow(NORTH);
        // Starts at 1 because column 0 stretches to the space left over and is not sized by its
        // content.
        for (int column = 1; column < f.ui->proxy_model->columnCount(); ++column) {
            const QString text = group.siblingAtColumn(column).data().toString();
            if (text.isEmpty())
                continue;
            QVERIFY2(f.ui->device_header->sectionSize(column) >= metrics.horizontalAdvance(text) + margins,
                     qPrintable(text));
        }
    }

    void sortingFollowsTheView()
    {
        Fixture f;
        // Descending order has to apply on both levels: South comes before North, and within North
        // "tomato 2" leads. The text shown for a lamp has a symbol before its name, so the
        // expected string has it too.
        f.view->sortByColumn(0, Qt::DescendingOrder);
        QCOMPARE(f.ui->proxy_model->index(0, 0).data().toString(), QStringLiteral("South"));
        const QModelIndex north = f.groupRow(NORTH);
        QCOMPARE(f.ui->proxy_model->index(0, 0, north).data().toString(), QStringLiteral("\u2659 tomato 2"));
    }
};

QTEST_MAIN(TestM7Ui)
#include "test_m7_ui_manager.moc"
