// The main window, built for real. Its device manager binds the discovery port
// and broadcasts, so the test runs in a private network namespace with only
// loopback: the scans find nothing there.
#include "core/lamps/device_groups.h"
#include "core/lamps/m7_device.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "core/version.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "gui/window/status_manager.h"
#include "gui/window/throbber.h"
#include "lamp_record.h"
#include "netns.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolBox>
#include <QTreeView>

namespace {

// A widget, action or layout of the window by its object name.
template<typename T> T *find(const MainWindow &w, const char *name)
{
    // The search goes through all descendants and matches both the type and the object name, so a
    // QAction asked for as a QPushButton counts as absent.
    T *object = w.findChild<T *>(QLatin1String(name));
    if (!object)
        qFatal("no %s in the window", name);
    // Callers use the result without a null check, which holds because qFatal ends the whole run
    // on a wrong name.
    return object;
}

// Not a real lamp address: nothing listens there, so fetches fail at once.
LampRecord discoveryRecord(int n, const QString &ip)
{
    // make_id looks registered lamps up by this same "TST-n" text, so the two patterns have to
    // change together.
    const QString serial = QStringLiteral("TST-%1").arg(n);
    return LampRecord(n).serial(serial).with(Field::serial_nr, serial).with(Field::ip_eth_disco, ip).at(ip);
}

// A lamp straight into the tree, bypassing the registry.
DevicePtr treeLamp(MainWindow &w, int id)
{
    // The id also serves as the record number: treeLamp(w, 11) gives device id 11 with serial
    // TST-11. All tree lamps share one address, so tests tell them apart by id only.
    DevicePtr device = discoveryRecord(id, QStringLiteral("127.0.0.9")).device(id);
    device->setState(DeviceStates::SEEN);
    w.m7->device_model->appendDevice(device);
    return device;
}

// Replaces the window's selection with exactly these lamps. An empty list clears it, which the
// matrix rows with 0 selected lamps rely on.
void selectLamps(MainWindow &w, const QList<DevicePtr> &lamps)
{
    QItemSelection selection;
    for (const DevicePtr &d : lamps) {
        // The selection model works on the proxy model's indexes while findDevice answers with one
        // of the source model, so each index has to be mapped first.
        const QModelIndex row = w.m7->proxy_model->mapFromSource(w.m7->device_model->findDevice(d->id()));
        selection.select(row, row);
    }
    // One index per lamp is enough: the Rows flag widens it to the whole row, and ClearAndSelect
    // drops what was selected before.
    w.m7->device_selection->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Each window starts with a scan; tests want the window idle first.
std::unique_ptr<MainWindow> idleWindow()
{
    auto w = std::make_unique<MainWindow>();
    // Tests that want the starting scan itself, such as startState, build a MainWindow directly
    // instead.
    w->device_manager->abort_scan();
    return w;
}

// QIcon has no equality operator, so icons are compared by the pixels they render at one fixed
// size.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(16, 16).toImage();
}

// The entries of the enable matrix, in the order of the expected-state strings.
QList<bool> entries(const MainWindow &w)
{
    // The order is a contract with the widths in expand: scan 2, stop 1, blink 2, launch 2, reboot
    // 2, update 1, factory 1, settings 1, menus 4, 16 entries in all. A new entry needs its width
    // raised there too.
    return { find<QPushButton>(w, "buttonScan")->isEnabled(),
             find<QAction>(w, "actionScan")->isEnabled(),
             find<QPushButton>(w, "buttonStop")->isEnabled(),
             find<QPushButton>(w, "buttonBlink")->isEnabled(),
             find<QAction>(w, "actionBlink")->isEnabled(),
             find<QAction>(w, "actionLaunch")->isEnabled(),
             find<QPushButton>(w, "buttonLaunch")->isEnabled(),
             find<QAction>(w, "actionRebootSafe")->isEnabled(),
             find<QAction>(w, "actionRebootRuntime")->isEnabled(),
             find<QAction>(w, "actionUpdate_System")->isEnabled(),
             find<QAction>(w, "actionFactory_Reset")->isEnabled(),
             find<QAction>(w, "actionSettings")->isEnabled(),
             find<QMenu>(w, "menuAbout")->isEnabled(),
             find<QMenu>(w, "menuAction")->isEnabled(),
             find<QMenu>(w, "menuSystem")->isEnabled(),
             find<QMenu>(w, "menuReboot")->isEnabled() };
}

// "scan stop blink launch reboot update factory settings menus", one character
// each: 1 on, 0 off; expanded to the entries above.
QList<bool> expand(const QString &states)
{
    // Each width says how many neighbouring entries share one character. "101111101" has 0 for
    // stop and settings, so of the 16 results only index 2 (buttonStop) and index 11
    // (actionSettings) are false.
    static const int widths[] = { 2, 1, 2, 2, 2, 1, 1, 1, 4 };
    QList<bool> result;
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < widths[i]; ++k)
            result.append(states.at(i) == QLatin1Char('1'));
    // On a mismatch QCOMPARE names the first differing index, which counts along the list in
    // entries, not along the characters of the string.
    return result;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name without it.
class TestApp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function and each data row, so lamp groups set up by one do not reach
    // the next.
    void init() { deviceGroups().reset(); }
    // The matrix window is kept from row to row, so no single row can release it; this runs once
    // after the last test, while the application still exists.
    void cleanupTestCase() { m_matrixWindow.reset(); }

    void startState()
    {
        // No idleWindow here, because aborting the scan would remove the very state checked next.
        MainWindow w;
        // A scan is requested at once, and the next one an hour later.
        QVERIFY(w.device_manager->scanning());
        // The timer fires once and does not repeat by itself; hourlyScanRearms checks that
        // scheduled_scan starts it again.
        QVERIFY(w.scanning_thread->isActive());
        QVERIFY(w.scanning_thread->isSingleShot());
        // HOUR_INTERVAL is in seconds and the timer counts milliseconds, hence the factor.
        QCOMPARE(w.scanning_thread->interval(), MainWindow::HOUR_INTERVAL * 1000);

        QCOMPARE(w.windowTitle(), QStringLiteral("Quorvane Tessaro"));
        QCOMPARE(w.size(), QSize(1024, 850));
        QCOMPARE(find<QLabel>(w, "labelHeader")->text(),
                 QStringLiteral("<p>Quorvane Tessaro<br/>Version %1</p>").arg(QLatin1String(TESSARO_VERSION)));
        // The first number counts selected lamps, the second those registered with the device
        // manager.
        QCOMPARE(find<QLabel>(w, "labelLampCount")->text(), QStringLiteral("Selected 0/0 lamps"));
        QCOMPARE(find<QLabel>(w, "statusLabel")->text(), QStringLiteral("No devices selected"));
        QVERIFY(!find<QPushButton>(w, "buttonStop")->isEnabled());
        QVERIFY(!find<QAction>(w, "actionBlink")->isEnabled());
        QVERIFY(!find<QAction>(w, "actionSettings")->isEnabled());
        QVERIFY(!find<QAction>(w, "actionFactory_Reset")->isEnabled());
        QCOMPARE(find<QStackedWidget>(w, "ViewStack")->currentIndex(), 0);
        QCOMPARE(find<QToolBox>(w, "toolBox")->currentIndex(), 0);
        QCOMPARE(find<QToolBox>(w, "toolBox")->count(), 6);
        QVERIFY(w.s_lock);
        QVERIFY(!w.r_lock);
        QVERIFY(!w.realtime);
        QCOMPARE(w.statusmanager, w.m7->statusmanager);
        QCOMPARE(w.m7->device_view, find<QTreeView>(w, "m7DeviceView"));

        // Throbbers: the scan one ends the button row, hidden; the upload one
        // opens the upload info row.
        QCOMPARE(find<QHBoxLayout>(w, "m7ButtonToolbar")
                     ->itemAt(find<QHBoxLayout>(w, "m7ButtonToolbar")->count() - 1)
                     ->widget(),
                 w.throbber);
        // The window is never shown in this test, so isVisible would be false for every widget.
        // isHidden tells whether the widget itself was hidden.
        QVERIFY(w.throbber->isHidden());
        QCOMPARE(find<QHBoxLayout>(w, "layoutUploadInfo")->itemAt(0)->widget(), w.upload_throbber);
        QVERIFY(!w.upload_throbber->isHidden());
        // The throbber turns from construction on, shown or not.
        QCOMPARE(w.throbber->size(), QSize(24, 24));
        const int frame = w.throbber->index();
        // The macro keeps the event loop running while it polls, which lets the animation advance;
        // a throbber that stands still fails after one second.
        QTRY_VERIFY_WITH_TIMEOUT(w.throbber->index() != frame, 1000);
        QVERIFY(!QIcon(QStringLiteral(":/img/app_icon")).isNull());
        QVERIFY(QFontDatabase::families().contains(QStringLiteral("Roboto")));
    }

    // Under the tree on the scan page, apart from the status line the forms write.
    void replyPortNotice()
    {
        MainWindow w;
        // A child is only visible once its window is, so without this the check after the notice
        // call could not succeed.
        w.show();
        QLabel *notice = find<QLabel>(w, "labelPortNotice");
        QVERIFY(!notice->isVisible());
        w.show_reply_port_notice();
        QVERIFY(notice->isVisible());
        QCOMPARE(
            notice->text(),
            QStringLiteral("Another program on this computer listens for lamp replies; lamps may not answer here"));
        // Being inside the scan page means the notice goes out of sight together with that page.
        QVERIFY(find<QWidget>(w, "ScanPage")->isAncestorOf(notice));
        find<QLabel>(w, "statusLabel")->setText(QStringLiteral("No unsaved changes"));
        // Writing the status line must not clear the notice, since the two report independent
        // things.
        QVERIFY(notice->isVisible());
        QVERIFY(w.close());
    }

    void bringToFrontRestoresAMinimisedWindow()
    {
        MainWindow w;
        w.showMinimized();
        QVERIFY(w.isMinimized());
        w.bring_to_front();
        QVERIFY(!w.isMinimized());
        // Not minimised alone would also hold for a hidden window, so both are checked.
        QVERIFY(w.isVisible());
        QVERIFY(w.close());
    }

    // The signals are emitted by hand, so no scan runs here and only the window's reaction to them
    // is tested.
    void scanSignalsDriveThrobberAndButtons()
    {
        auto w = idleWindow();
        w->show();
        Q_EMIT w->device_manager->scan_started();
        QVERIFY(w->throbber->isVisible());
        Q_EMIT w->device_manager->scan_stopped();
        QVERIFY(w->throbber->isHidden());
    }

    void enableMatrix_data()
    {
        // "before" presets Factory Reset and Settings. Two rows that differ only in it show which
        // of the two a situation keeps and which it sets anew.
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("scanning");
        QTest::addColumn<int>("selected");
        QTest::addColumn<bool>("before");
        QTest::addColumn<QString>("expected");

        // scan stop blink launch reboot update factory settings menus
        QTest::newRow("upload, from on") << true << false << 1 << true << "010000000";
        // Upload wins over scanning and selection: the expected string is the same as without a
        // scan, with Stop alone enabled.
        QTest::newRow("upload while scanning") << true << true << 2 << true << "010000000";
        // Update System follows the selection: the scan may be the search for
        // the lamps of the last batch, whose failed ones the operator retries.
        QTest::newRow("scanning keeps on") << false << true << 1 << true << "010001111";
        QTest::newRow("scanning keeps off") << false << true << 0 << false << "010000001";
        // During a scan a second lamp changes nothing for Update System, while Factory Reset and
        // Settings stay off as preset.
        QTest::newRow("scanning, two lamps") << false << true << 2 << false << "010001001";
        // With no lamp Update System goes off, yet Factory Reset and Settings keep the preset on,
        // so a scan leaves those two alone.
        QTest::newRow("scanning, none from on") << false << true << 0 << true << "010000111";
        // When idle, one lamp switches Factory Reset on although it was preset off, but Settings
        // keeps its preset.
        QTest::newRow("one lamp, from off") << false << false << 1 << false << "101111101";
        QTest::newRow("one lamp, from on") << false << false << 1 << true << "101111111";
        // Factory Reset is for a single lamp, so a second one turns it off even from on. Settings
        // is kept here as well.
        QTest::newRow("two lamps, from on") << false << false << 2 << true << "101111011";
        QTest::newRow("two lamps, from off") << false << false << 2 << false << "101111001";
        // An idle window with nothing selected switches Settings on by itself, the one case in
        // this table that turns it on from off.
        QTest::newRow("nothing selected") << false << false << 0 << false << "100000011";
    }

    void enableMatrix()
    {
        QFETCH(bool, upload);
        QFETCH(bool, scanning);
        QFETCH(int, selected);
        QFETCH(bool, before);
        QFETCH(QString, expected);

        // One window for every row: each costs a discovery shutdown.
        if (!m_matrixWindow) {
            // Later rows find the window as the previous row left it, so everything a row depends
            // on is set again below.
            m_matrixWindow = idleWindow();
            // The lamps are added together with the window and only once; adding them per row
            // would put the same ids into the tree again.
            m_matrixLamps = { treeLamp(*m_matrixWindow, 11), treeLamp(*m_matrixWindow, 12) };
        }
        MainWindow *w = m_matrixWindow.get();
        // A previous scanning row leaves its scan pending for an hour, which would make this row
        // count as scanning too.
        w->device_manager->abort_scan();
        // A previous upload row leaves the window on the upload page.
        w->goto_main();
        selectLamps(*w, m_matrixLamps.mid(0, selected));
        // Makes sure the selection really took effect, so a wrong enable state below cannot be
        // blamed on the setup.
        QCOMPARE(w->get_selected_devices().size(), selected);
        // The entries a column keeps start from this.
        find<QAction>(*w, "actionFactory_Reset")->setEnabled(before);
        // The preset comes after the selection because selecting lamps can run the enable rules
        // too and would overwrite it.
        find<QAction>(*w, "actionSettings")->setEnabled(before);
        // A scan that is only scheduled already counts as scanning, so the state holds through the
        // row without any broadcast going out.
        if (scanning)
            w->device_manager->scan(3.6e6); // pending for an hour
        // goto_upload has to apply the enable rules itself; update_buttons is not called on this
        // path.
        if (upload)
            w->goto_upload();
        else
            w->update_buttons();
        QCOMPARE(entries(*w), expand(expected));
    }

    void settingsFollowIdleMoments()
    {
        auto w = idleWindow();
        const QList<DevicePtr> lamps = { treeLamp(*w, 21), treeLamp(*w, 22) };
        // With no lamp selected and no scan, the rules switch Settings on. The steps below start
        // from that.
        w->update_buttons();
        QVERIFY(find<QAction>(*w, "actionSettings")->isEnabled());
        selectLamps(*w, lamps);
        w->update_buttons();
        // Two lamps keep the earlier state, which is on. The same selection right after an upload
        // would keep it off.
        QVERIFY(find<QAction>(*w, "actionSettings")->isEnabled());
        QVERIFY(!find<QAction>(*w, "actionFactory_Reset")->isEnabled());
        selectLamps(*w, lamps.mid(0, 1));
        w->update_buttons();
        QVERIFY(find<QAction>(*w, "actionFactory_Reset")->isEnabled());
        w->goto_upload();
        QVERIFY(!find<QAction>(*w, "actionSettings")->isEnabled());
        QVERIFY(find<QPushButton>(*w, "buttonStop")->isEnabled());
        w->goto_main();
        QCOMPARE(find<QStackedWidget>(*w, "ViewStack")->currentIndex(), 0);
        // One lamp is still selected, and that case keeps Settings as it was. The upload turned it
        // off, so it stays off until an idle moment without a selection, while Factory Reset is
        // worked out anew and comes back.
        QVERIFY(!find<QAction>(*w, "actionSettings")->isEnabled());
        QVERIFY(find<QAction>(*w, "actionFactory_Reset")->isEnabled());
    }

    // A selected lamp whose state changes re-runs the enable rules at once,
    // also after the selection moved to another lamp; other lamps do not.
    void selectedLampsStateChangeRechecks_data()
    {
        // The ids are selected one after the other, each replacing the last: { 41, 42 } ends with
        // only 42 selected.
        QTest::addColumn<QList<int>>("selections");
        QTest::addColumn<int>("changed");
        QTest::addColumn<bool>("rechecked");
        QTest::newRow("the selected lamp") << QList<int> { 41 } << 41 << true;
        QTest::newRow("a lamp not selected") << QList<int> { 41 } << 42 << false;
        QTest::newRow("selected after another") << QList<int> { 41, 42 } << 42 << true;
        // Lamp 41 was watched while it was selected; once 42 takes over, a change of 41 must no
        // longer cause a re-check.
        QTest::newRow("selected before another") << QList<int> { 41, 42 } << 41 << false;
    }
    void selectedLampsStateChangeRechecks()
    {
        QFETCH(QList<int>, selections);
        QFETCH(int, changed);
        QFETCH(bool, rechecked);
        auto w = idleWindow();
        QHash<int, DevicePtr> lamps;
        for (const int id : { 41, 42, 43 })
            lamps.insert(id, treeLamp(*w, id));
        for (const int id : selections) {
            selectLamps(*w, { lamps.value(id) });
            // Lets queued reactions to the selection finish before the next state change.
            QCoreApplication::processEvents();
            // A lamp state change elsewhere reads the selection in between.
            lamps.value(43)->setState(DeviceStates::BUSY);
            lamps.value(43)->setState(DeviceStates::SEEN);
            QCoreApplication::processEvents();
        }
        w->update_buttons();
        // The final check expects the button on or off depending on the re-check, which only means
        // something if the rules would enable it for this selection.
        QVERIFY(find<QPushButton>(*w, "buttonBlink")->isEnabled());
        // The lamp leaves (its row cannot be selected meanwhile) and comes back.
        lamps.value(changed)->setState(DeviceStates::REBOOTING);
        // The window has to notice the lamp leaving before it returns, otherwise the two changes
        // could merge into one.
        QCoreApplication::processEvents();
        // Meanwhile a lamp joins the tree and another one's state changes.
        const DevicePtr joined = treeLamp(*w, 44);
        lamps.value(43)->setState(DeviceStates::BUSY);
        lamps.value(43)->setState(DeviceStates::SEEN);
        // Empties the queue before the button is falsified, so a re-check left over from lamps 43
        // or 44 cannot turn it on later and look like one caused by the changed lamp.
        QCoreApplication::processEvents();
        // Out of date on purpose: only the re-check puts it right.
        find<QPushButton>(*w, "buttonBlink")->setEnabled(false);
        lamps.value(changed)->setState(DeviceStates::SEEN);
        // Delivers queued calls without running timers, over several rounds in case one re-check
        // step queues another.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::sendPostedEvents();
        QCOMPARE(find<QPushButton>(*w, "buttonBlink")->isEnabled(), rechecked);
    }

    void selectionUpdatesLampCount()
    {
        auto w = idleWindow();
        w->show();
        const QList<DevicePtr> lamps = { treeLamp(*w, 31), treeLamp(*w, 32) };
        // A row under a collapsed parent has an empty visual rectangle, and the click would miss
        // it.
        find<QTreeView>(*w, "m7DeviceView")->expandAll();
        const QModelIndex row = w->m7->proxy_model->mapFromSource(w->m7->device_model->findDevice(31));
        // Item rectangles are in viewport coordinates, so the click goes to the viewport and not
        // to the tree view itself.
        QTest::mouseClick(find<QTreeView>(*w, "m7DeviceView")->viewport(), Qt::LeftButton, {},
                          find<QTreeView>(*w, "m7DeviceView")->visualRect(row).center());
        // Tree lamps of this test are not registered: 0 devices.
        QCOMPARE(find<QLabel>(*w, "labelLampCount")->text(), QStringLiteral("Selected 1/0 lamps"));
        // update_buttons is not called in this test: the selection change alone has to run the
        // enable rules.
        QVERIFY(find<QPushButton>(*w, "buttonBlink")->isEnabled());
        QVERIFY(find<QAction>(*w, "actionFactory_Reset")->isEnabled());
    }

    void toolBoxArrows()
    {
        MainWindow w;
        const QImage up = iconImage(QIcon(QStringLiteral(":/img/arrow_up")));
        const QImage down = iconImage(QIcon(QStringLiteral(":/img/arrow_down")));
        // Guards the comparisons below. If both resources failed to load, the two images would be
        // equally empty and every page would match.
        QVERIFY(up != down);
        QCOMPARE(iconImage(find<QToolBox>(w, "toolBox")->itemIcon(0)), up);
        for (int page = 1; page < 6; ++page)
            QCOMPARE(iconImage(find<QToolBox>(w, "toolBox")->itemIcon(page)), down);

        find<QToolBox>(w, "toolBox")->setCurrentIndex(3);
        // Page 0 is included because it was the open one and must have turned its arrow back down.
        for (int page = 0; page < 6; ++page)
            QCOMPARE(iconImage(find<QToolBox>(w, "toolBox")->itemIcon(page)), page == 3 ? up : down);
    }

    void buttonsReachTheirActions()
    {
        auto w = idleWindow();
        QSignalSpy scans(find<QAction>(*w, "actionScan"), &QAction::triggered);
        find<QPushButton>(*w, "buttonScan")->click();
        // Exactly one: a button connected twice would start two scans.
        QCOMPARE(scans.count(), 1);
        QVERIFY(w->device_manager->scanning());
        // click() does nothing on a disabled button, so the test enables it itself instead of
        // depending on the enable rules.
        find<QPushButton>(*w, "buttonStop")->setEnabled(true);
        find<QPushButton>(*w, "buttonStop")->click();
        QVERIFY(!w->device_manager->scanning());

        find<QLineEdit>(*w, "lineDeviceFilter")->setText(QStringLiteral("north"));
        // The filter reacts to the text changing; no Enter key is needed.
        QCOMPARE(w->m7->proxy_model->filterRegularExpression().pattern(), QStringLiteral("north"));
        find<QPushButton>(*w, "buttonClearFilter")->click();
        QVERIFY(find<QLineEdit>(*w, "lineDeviceFilter")->text().isEmpty());
    }

    void clearMissingLamps()
    {
        auto w = idleWindow();
        // found_device is the registry's own route, unlike treeLamp. Clearing missing lamps works
        // on registered devices, so tree-only lamps would not do.
        w->device_manager->found_device(discoveryRecord(1, QStringLiteral("127.0.0.2")));
        w->device_manager->found_device(discoveryRecord(2, QStringLiteral("127.0.0.3")));
        // Created, fetched (and failed: nothing listens), then placed in the tree.
        QTRY_COMPARE_WITH_TIMEOUT(w->device_manager->devices().size(), 2, 5000);
        const auto inTree = [&](const DevicePtr &d) { return w->m7->device_model->findDevice(d->id()).isValid(); };
        // The ids are looked up again on every poll. The wait above for two devices comes first,
        // since make_id answers 0 for a lamp not yet registered.
        QTRY_VERIFY_WITH_TIMEOUT(inTree(w->device_manager->device(make_id(1, *w)))
                                     && inTree(w->device_manager->device(make_id(2, *w))),
                                 15000);
        w->update_buttons();
        // Both lamps are present but neither is missing, so there is nothing to clear.
        QVERIFY(!find<QAction>(*w, "actionClear_missing_lamps")->isEnabled());

        const DevicePtr missing = w->device_manager->device(make_id(1, *w));
        const DevicePtr busy = w->device_manager->device(make_id(2, *w));
        // The states are forced only once both lamps have settled, because a fetch still under way
        // could overwrite them.
        QTRY_VERIFY_WITH_TIMEOUT(missing->state() == DeviceStates::SEEN && busy->state() == DeviceStates::SEEN, 15000);
        missing->setState(DeviceStates::MISSING);
        busy->setState(DeviceStates::BUSY);
        w->update_buttons();
        // One missing lamp is enough to enable the action, whatever the other one is doing.
        QVERIFY(find<QAction>(*w, "actionClear_missing_lamps")->isEnabled());

        // A disabled action ignores trigger(), so this step depends on the check just before it.
        find<QAction>(*w, "actionClear_missing_lamps")->trigger();
        QVERIFY(!w->device_manager->device(missing->id()));
        // Removal has to reach both the registry and the tree; a row left behind would show a lamp
        // the manager no longer knows.
        QVERIFY(!inTree(missing));
        // A busy lamp stays registered, so it keeps its row.
        QVERIFY(w->device_manager->device(busy->id()));
        QVERIFY(inTree(busy));
        busy->setState(DeviceStates::SEEN);
        w->update_buttons();
        // The only missing lamp is gone, so the action goes off again.
        QVERIFY(!find<QAction>(*w, "actionClear_missing_lamps")->isEnabled());
    }

    void hourlyScanRearms()
    {
        auto w = idleWindow();
        // The constructor has already started this timer; with it stopped, an active timer below
        // can only come from scheduled_scan.
        w->scanning_thread->stop();
        w->scheduled_scan();
        QVERIFY(w->device_manager->scanning());
        QVERIFY(w->scanning_thread->isActive());
        // Allows five seconds for a slow run while still telling a full new interval from the rest
        // of an old one.
        QCOMPARE(w->scanning_thread->remainingTime() > (MainWindow::HOUR_INTERVAL - 5) * 1000, true);
    }

    // Status texts wrap within the window: a long one neither widens the
    // window nor pushes the buttons, the lamp count or the header out of it.
    void longStatusTextKeepsTheWindowWidth_data()
    {
        QTest::addColumn<QString>("text");
        // False means the text has a part that word wrap cannot break, so the label's height says
        // nothing about whether it fits.
        QTest::addColumn<bool>("words");
        QTest::newRow("schedule line") << QStringLiteral(
            "Schedule not loaded, line 1: \"06:00:00;100;200;300\" has 3 intensities where the lamps have 4 "
            "channels, and each needs a whole number from 0 to 1000")
                                       << true;
        QTest::newRow("address") << QStringLiteral("Network settings not sent: IP needs a complete address such as "
                                                   "192.168.1.10, with four parts from 0 to 255")
                                 << true;
        // The 160 letters in a row offer no place to break and are wider than the label, the case
        // where wrapping alone does not help.
        QTest::newRow("one long word")
            << QStringLiteral("Schedule not loaded: /home/grower/%1.csv").arg(QString(160, QLatin1Char('x'))) << false;
    }

    void longStatusTextKeepsTheWindowWidth()
    {
        QFETCH(QString, text);
        QFETCH(bool, words);
        auto w = idleWindow();
        w->show();
        // Sizes mean little before the window is on screen, so the measuring waits for that.
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QCOMPARE(w->width(), 1024);
        w->statusmanager->show(QStringLiteral("error"), text);
        // The layout settles over a few turns of the event loop.
        QTest::qWait(200);
        QCOMPARE(w->width(), 1024);
        // A minimum above 1024 would push the window wider at a later layout pass even though the
        // width still looks right now.
        QVERIFY2(w->minimumSize().width() <= 1024, qPrintable(QString::number(w->minimumSize().width())));

        auto *status = find<QLabel>(*w, "statusLabel");
        QCOMPARE(status->text(), text);
        // The tip carries the whole text, so nothing is lost when a long word is cut in the label.
        QCOMPARE(status->toolTip(), text);
        // Wrapped into as many lines as it needs; a word longer than the line is cut, the tip has it.
        if (words)
            QVERIFY2(status->height() >= status->heightForWidth(status->width()), qPrintable(text));
        const auto inside = [&w](const QWidget *widget) {
            // A widget's own position is relative to its parent, so its corner is mapped to the
            // window before the two rectangles are compared.
            const QRect rect(widget->mapTo(w.get(), QPoint(0, 0)), widget->size());
            return QRect(QPoint(0, 0), w->size()).contains(rect);
        };
        QVERIFY(inside(status));
        QVERIFY(inside(find<QLabel>(*w, "labelLampCount")));
        QVERIFY(inside(find<QLabel>(*w, "labelHeader")));
        // Pages that are not open are not laid out, so the page has to change before the positions
        // of its buttons count.
        find<QToolBox>(*w, "toolBox")->setCurrentIndex(4);
        QTest::qWait(20);
        for (QAbstractButton *button : find<QDialogButtonBox>(*w, "networkBtnBox")->buttons())
            QVERIFY2(inside(button), qPrintable(button->text()));
    }

    void closingStopsEverything()
    {
        auto w = idleWindow();
        w->show();
        // Gives close() a pending scan to stop, since idleWindow has just aborted the first one.
        w->device_manager->scan(3.6e6);
        // Connected after idleWindow, so the stop caused by its abort is not counted.
        QSignalSpy stopped(w->device_manager, &DeviceManager::scan_stopped);
        QVERIFY(w->close());
        QVERIFY(!w->scanning_thread->isActive());
        QVERIFY(!w->device_manager->scanning());
        // Closing must announce the stop once and not again for each part it shuts down.
        QCOMPARE(stopped.count(), 1);
    }

private:
    // Built by the first enableMatrix row and shared by the rest.
    std::unique_ptr<MainWindow> m_matrixWindow;
    // The order matters: a row with one selected lamp takes the first entry.
    QList<DevicePtr> m_matrixLamps;

    // Finds the device id the manager gave to lamp n. The id need not equal n, so tests ask for it
    // by serial; 0 means not registered.
    static int make_id(int n, MainWindow &w)
    {
        for (const DevicePtr &d : w.device_manager->devices())
            if (d->value(QStringLiteral("hardware_id")) == QStringLiteral("TST-%1").arg(n))
                return d->id();
        return 0;
    }
};

int main(int argc, char *argv[])
{
    // Runs before any window exists because a socket belongs to the namespace it was opened in; a
    // discovery port bound earlier would be on the real network.
    if (!TestNetns::enter(argc, argv, QStringLiteral("true"))) {
        qWarning("SKIP: private network namespaces are not available here");
        // Exit code 0 lets the run count as passed where namespaces cannot be created; only the
        // warning shows that nothing was tested.
        return 0;
    }
    QApplication app(argc, argv);
    // Declared after the application and so destroyed before it, as widgets must not outlive
    // QApplication.
    TestApp test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window.moc"
