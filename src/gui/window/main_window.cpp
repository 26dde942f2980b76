/*
 * Builds the tool's main window and wires its parts together. The constructor follows their
 * dependencies: m7 supplies the tree model that device_manager feeds, the upload manager calls
 * back into device_manager, and the file server asks the upload manager for packages; the
 * destructor stops them from the other end. Menu and button slots mostly take the current
 * selection and hand it to one of these objects. Signals from scans, the selection and single
 * lamps, plus a one-second timer, all lead to update_selection() and update_buttons(), which work
 * out the lamp count and the enabled commands afresh instead of tracking changes.
 */
#include "gui/window/main_window.h"

#include "core/commissioning/commissioning_plan.h"
#include "core/commissioning/inventory_export.h"
#include "core/commissioning/plan_applier.h"
#include "core/commissioning/plan_preflight.h"
#include "core/firmware/fw_server_thread.h"
#include "core/firmware/upload_manager.h"
#include "core/http/system_error.h"
#include "core/lamps/m7_blink_thread.h"
#include "core/lamps/m7_device.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "gui/dialogs/about_window.h"
#include "gui/dialogs/blink_window.h"
#include "gui/dialogs/browser_warning_dialog.h"
#include "gui/dialogs/factory_settings.h"
#include "gui/dialogs/plan_dialog.h"
#include "gui/dialogs/settings_window.h"
#include "gui/window/lamp_item_delegate.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window_upload_page.h"
#include "gui/window/status_manager.h"
#include "gui/window/throbber.h"
#include "ui_about_window.h"
#include "ui_blink_window.h"
#include "ui_factory_settings.h"
#include "ui_main_window.h"
#include "ui_settings_window.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QItemSelectionModel>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#ifdef Q_OS_MACOS
#include <cerrno>
#include <sys/resource.h>
#endif

// Lamp addresses come from the lamps' own documents: only a plain dotted IPv4
// address goes into a URL.
static bool isDottedIpv4(const QString &text)
{
    // Compiled once, on the first call. Each part is limited to three ASCII digits, so the toInt()
    // calls below can neither fail nor overflow.
    static const QRegularExpression dotted(
        QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
    const QRegularExpressionMatch match = dotted.match(text);
    if (!match.hasMatch())
        return false;
    for (int part = 1; part <= 4; ++part) {
        if (match.captured(part).toInt() > 255)
            return false;
    }
    return true;
}

// The resource collection lives in a static library: pull it in by hand.
static void initResources()
{
    // The macro declares a function of the resource object, so it must be expanded outside any
    // namespace; keep this wrapper at file scope.
    Q_INIT_RESOURCE(resources);
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::MainWindow>())
{
    raise_open_file_limit();

    // Has to come before setupUi(), the style sheet and the font, as paths starting with ":/"
    // cannot be opened until the collection is registered.
    initResources();
    log("Setup Main Window");
    ui->setupUi(this);
    QFile style(QStringLiteral(":/style/tessaro.qss"));
    // A style sheet that cannot be opened is passed over, and the window then keeps the platform's
    // look.
    if (style.open(QIODevice::ReadOnly))
        setStyleSheet(QString::fromUtf8(style.readAll()));
    // Plain text buttons in the forms: the platform's stock icons clash with the style.
    for (QDialogButtonBox *box : findChildren<QDialogButtonBox *>()) {
        for (QAbstractButton *button : box->buttons())
            button->setIcon(QIcon());
    }
    ui->labelHeader->setText(QStringLiteral("<p>Quorvane Tessaro<br/>Version %1</p>").arg(VERSION));
    // addApplicationFont() returns -1 on failure. The window still works then, as Qt falls back to
    // another font.
    if (QFontDatabase::addApplicationFont(QStringLiteral(":/font/Roboto.ttf")) < 0)
        log("Could not register font :/font/Roboto.ttf");

    // The toolbar throbber starts hidden because scan_started() and scan_stopped() switch it; the
    // upload one is never hidden here.
    throbber = new Throbber(this);
    ui->m7ButtonToolbar->addWidget(throbber);
    throbber->hide();
    upload_throbber = new Throbber(this);
    ui->layoutUploadInfo->insertWidget(0, upload_throbber);
    upload_throbber->show();

    log("Create M7 UI Manager");
    M7UIManager::Widgets widgets;
    widgets.window = this;
    widgets.view = ui->m7DeviceView;
    widgets.filter = ui->lineDeviceFilter;
    widgets.statusLabel = ui->statusLabel;
    widgets.toolBox = ui->toolBox;
    widgets.host = this;
    // The pages are matched by position with the order documented at Widgets::pages. Swapping two
    // rows still compiles, but puts a form on the wrong tool-box page.
    widgets.pages = { { { ui->lintForm, ui->lintBtnBox },
                        { ui->groupForm, ui->groupBtnBox },
                        { ui->schedForm, ui->schedBtnBox },
                        { ui->confForm, ui->confBtnBox },
                        { ui->networkDetailsForm, ui->networkBtnBox },
                        { ui->wifiForm, ui->wifiBtnBox } } };
    // The member m7 stays null until this constructor returns, although control forms built inside
    // it can already call the LampFormHost methods of this window.
    m7 = new M7UIManager(widgets, this);
    ui->m7DeviceView->setItemDelegate(new LampItemDelegate(ui->m7DeviceView));
    statusmanager = m7->statusmanager;
    connect(m7, &M7UIManager::selection_changed, this, &MainWindow::update_selection);
    // The selected lamps change with the selection and with the rows under it.
    const auto selectionMoved = [this] { m_selectedIds.reset(); };
    // These connections only drop the cached ids; lamp_state_changed() reads them again when it
    // next needs them. The row signals are needed as well, because rows can enter or leave a
    // selected range without a selection change being reported.
    connect(m7->device_selection, &QItemSelectionModel::selectionChanged, this, selectionMoved);
    connect(m7->proxy_model, &QAbstractItemModel::rowsInserted, this, selectionMoved);
    connect(m7->proxy_model, &QAbstractItemModel::rowsRemoved, this, selectionMoved);
    connect(m7->proxy_model, &QAbstractItemModel::layoutChanged, this, selectionMoved);
    connect(m7->proxy_model, &QAbstractItemModel::modelReset, this, selectionMoved);

    log("Create Device Manager");
    device_manager = new DeviceManager(m7->device_model, this);
    connect(device_manager, &DeviceManager::scan_started, this, &MainWindow::scan_started);
    connect(device_manager, &DeviceManager::scan_stopped, this, &MainWindow::scan_stopped);

    connect(ui->actionScan, &QAction::triggered, this, &MainWindow::scan);
    connect(ui->buttonStop, &QPushButton::clicked, this, &MainWindow::stop_scan);
    connect(ui->actionClear_missing_lamps, &QAction::triggered, this, &MainWindow::clear_missing);
    QAction *applyPlan = ui->menuAction->addAction(QStringLiteral("Apply plan…"));
    applyPlan->setObjectName(QStringLiteral("actionApply_plan"));
    connect(applyPlan, &QAction::triggered, this, &MainWindow::apply_plan);
    m_inventoryExport = new InventoryExport(this);
    m_inventoryExport->setObjectName(QStringLiteral("inventoryExport"));
    connect(ui->actionExport_inventory, &QAction::triggered, this, &MainWindow::exportInventory);
    connect(m_inventoryExport, &InventoryExport::finished, this,
            [this](int written, const QString &path, const QString &error) {
                ui->actionExport_inventory->setEnabled(true);
                // The path goes in last on success, and path and error go in with one arg() call
                // on failure. A file name that contains "%2" is therefore not taken for a
                // placeholder.
                const QString line = error.isEmpty()
                    ? QStringLiteral("Exported %1 lamps to %2").arg(written).arg(path)
                    : QStringLiteral("Inventory not exported to %1: %2").arg(path, error);
                log(line);
                statusmanager->show(QStringLiteral("inventory"), line);
            });

    s_lock = true;
    r_lock = false;
    realtime = false;

    log("Create Upload Manager");
    // The upload manager keeps only a plain pointer to the page, so the page is made first and
    // must outlive it.
    m_uploadPage = std::make_unique<MainWindowUploadPage>(this, ui->labelUpload, ui->progressUpload);
    upload_manager = new UploadManager(
        m_uploadPage.get(),
        [this](const DevicePtr &device, double delay, bool lock) { device_manager->look_for(device, delay, lock); },
        this);
    connect(upload_manager, &UploadManager::finished, this, &MainWindow::upload_finished);
    // A lamp back from its update is read again before it counts as updated.
    connect(device_manager, &DeviceManager::deviceFetched, upload_manager, &UploadManager::lampFetched,
            Qt::QueuedConnection);
    connect(ui->actionUpdate_System, &QAction::triggered, this, qOverload<>(&MainWindow::upload_firmware));

    log("Create OTA file server");
    // The lambda holds a copy of the pointer, so clearing upload_manager later would not stop the
    // server from using it. That is why the destructor ends the server first.
    fw_server = std::make_unique<FwServerThread>(
        [manager = upload_manager](const QString &ip) { return manager->get_upload_file(ip); });
    // The page keeps the server's own line for the whole run, beside the batch texts.
    auto *uploadPage = static_cast<MainWindowUploadPage *>(m_uploadPage.get());
    // With this window as the context object, a signal emitted on the server's thread runs the
    // lambda on the GUI thread, where labels may be touched. Connecting before start() means no
    // status is missed.
    connect(fw_server.get(), &FwServerThread::statusChanged, this,
            [uploadPage](const QString &status) { uploadPage->setServerStatus(status); });
    fw_server->start();
    uploadPage->setServerStatus(fw_server->status());

    ui->actionBlink->setEnabled(false);
    // Stays off until update_buttons() first picks the NONE column, the only one that turns
    // Settings on; the scanning and selection columns leave it as they find it.
    ui->actionSettings->setEnabled(false);
    connect(ui->actionSettings, &QAction::triggered, this, &MainWindow::show_settings);
    connect(ui->actionFactory_Reset, &QAction::triggered, this, &MainWindow::factory_settings);

    log("QToolBox sets icons on all tabs");
    // currentChanged is emitted only for a change, so the arrow of the page open at start is set
    // by hand.
    qtoolbox_tab_changed(0);
    connect(ui->toolBox, &QToolBox::currentChanged, this, &MainWindow::qtoolbox_tab_changed);

    // A timer on the GUI thread, where the device manager's scan timers live,
    // so the hourly call needs no hand-over from another thread.
    scanning_thread = new QTimer(this);
    // Single shot, because scheduled_scan() arms the timer again each time it runs.
    scanning_thread->setSingleShot(true);
    // Whole-second accuracy is enough for an hourly interval and lets the system group wake-ups.
    scanning_thread->setTimerType(Qt::VeryCoarseTimer);
    connect(scanning_thread, &QTimer::timeout, this, &MainWindow::scheduled_scan);

    // A selected lamp that leaves or comes back (reboot, update, retries)
    // changes what the selection counts, with no selection change to tell.
    connect(m7->device_model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &parent, int first, int last) {
                // Rows without a parent are the group rows; lamps sit one level below them.
                if (!parent.isValid())
                    return;
                for (int row = first; row <= last; ++row) {
                    const DevicePtr &device =
                        m7->device_model->getItem(m7->device_model->index(row, 0, parent))->device();
                    if (!device)
                        continue;
                    // A lamp shown again under another group is watched once.
                    disconnect(device.get(), &QuorvDevice::stateChanged, this, nullptr);
                    // The lambda takes the id and not the shared pointer: the connection belongs
                    // to the lamp, so a captured pointer would keep the lamp alive through itself.
                    // Queued delivery moves the work to the GUI thread, whichever thread changed
                    // the state.
                    connect(
                        device.get(), &QuorvDevice::stateChanged, this,
                        [this, id = device->id()] { lamp_state_changed(id); }, Qt::QueuedConnection);
                }
            });

    // Fetches change names and texts without telling the tree; this shows
    // them, and re-checks the selection, within a second.
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setInterval(REFRESH_INTERVAL_MS);
    connect(m_refreshTimer, &QTimer::timeout, this, [this] {
        ui->m7DeviceView->viewport()->update();
        update_selection();
    });
    m_refreshTimer->start();

    log("Window initialization finished");
    log("Scheduling scan");
    // Comes last so that the first scan finds its start and stop signals connected and the timer
    // it arms already made.
    scheduled_scan();
}

// Child objects such as m7 and device_manager are deleted by the base class only after this body
// and the smart-pointer members are done. Whatever works across several of them must therefore be
// ended here, in this order.
MainWindow::~MainWindow()
{
    // The server asks the upload manager for packages until it has stopped.
    fw_server.reset();
    // Uploads end before the page they report to.
    delete std::exchange(upload_manager, nullptr);
    // The pipeline must be quiet before the tree it feeds goes away.
    device_manager->stop();
}

void MainWindow::raise_open_file_limit()
{
#ifdef Q_OS_MACOS
    // The soft limit comes first, then the hard one: 512 descriptors may be open at once, and the
    // process could later raise that itself up to 4096. Without privileges a hard limit cannot be
    // raised, so where the current one is below 4096 the call fails and the old limits stay.
    const struct rlimit limit = { 512, 4096 };
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        log("Could not raise the open file limit:", systemErrorText(errno));
#endif
}

QList<DevicePtr> MainWindow::get_selected_devices() const
{
    return m7 ? m7->get_selected_devices() : QList<DevicePtr> {};
}

GroupSelection MainWindow::get_selected_groups() const
{
    return m7 ? m7->get_selected_groups() : GroupSelection {};
}

// Not const, as asking for a group without a row adds that row to the tree. Do not use it just to
// test whether a group exists.
QList<DevicePtr> MainWindow::devices_in_group(const GroupId &group_id)
{
    return m7 ? m7->devices_in_group(group_id) : QList<DevicePtr> {};
}

void MainWindow::clearLampSelection()
{
    if (!m7)
        return;
    // Clearing an empty selection emits no signal, so the forms are updated by a direct call,
    // which also means they are current when this returns.
    m7->device_view->clearSelection();
    m7->_update_ctrls();
}

void MainWindow::repaintLamps()
{
    // Item views paint their rows on the viewport; update() on the view itself would not repaint
    // them.
    if (m7)
        m7->device_view->viewport()->update();
}

M7TreeModel *MainWindow::formTree()
{
    return m7 ? m7->device_model : nullptr;
}

void MainWindow::showFormStatus(const QString &state, const QString &message)
{
    if (statusmanager)
        statusmanager->show(state, message);
}

void MainWindow::show_reply_port_notice()
{
    const QString notice =
        QStringLiteral("Another program on this computer listens for lamp replies; lamps may not answer here");
    log(notice);
    ui->labelPortNotice->setText(notice);
    ui->labelPortNotice->show();
}

void MainWindow::exportInventory()
{
    // The dialog is opened without blocking, so this method returns before a file is chosen. The
    // dialog must live on the heap and deletes itself on close.
    auto *dialog = new QFileDialog(this, QStringLiteral("Export inventory"), QString(),
                                   QStringLiteral("CSV (*.csv);;JSON (*.json)"));
    dialog->setObjectName(QStringLiteral("inventoryFileDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    dialog->selectFile(QStringLiteral("inventory.csv"));
    // The default suffix is added to a name typed without one, so it has to follow the chosen
    // filter: "lamps" becomes lamps.json under the JSON filter and lamps.csv otherwise.
    connect(dialog, &QFileDialog::filterSelected, dialog, [dialog](const QString &filter) {
        dialog->setDefaultSuffix(filter.contains(QLatin1String("json")) ? QStringLiteral("json")
                                                                        : QStringLiteral("csv"));
    });
    // The action is switched off only if start() reports that the export began; the handler of
    // InventoryExport::finished switches it on again, after success and failure alike.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) {
        // The registry as it is now; each lamp is read on the export's thread.
        if (m_inventoryExport->start(device_manager->devices(), path))
            ui->actionExport_inventory->setEnabled(false);
    });
    dialog->open();
}

void MainWindow::bring_to_front()
{
    log("Another start of the tool: bringing the window to the front");
    // Only the minimized bit is cleared, so a window that was maximized before it was minimized
    // comes back maximized.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void MainWindow::scan()
{
    device_manager->scan(0.0, true);
}

void MainWindow::stop_scan()
{
    device_manager->abort_scan();
}

void MainWindow::clear_missing()
{
    // The list must be taken before remove_unseen(), as afterwards nothing tells which lamps were
    // dropped. With A and B unseen and B busy, only A has left the registry, so only A's row is
    // removed.
    const QList<DevicePtr> unseen = device_manager->get_unseen();
    device_manager->remove_unseen();
    // A busy lamp is unseen but stays registered; its row stays with it, or it
    // would never come back to the tree.
    for (const DevicePtr &device : unseen) {
        if (!device_manager->device(device->id()))
            m7->remove_device(device);
    }
}

void MainWindow::scheduled_scan()
{
    log("Running hourly automated scan");
    device_manager->scan();
    // 3600 s times 1000 gives 3,600,000 ms, well within an int. The hour counts from this call and
    // not from the end of the scan, and start() on a running timer begins the interval anew.
    scanning_thread->start(HOUR_INTERVAL * 1000);
}

void MainWindow::scan_started()
{
    show_throbber();
    update_selection();
    update_buttons();
}

void MainWindow::scan_stopped()
{
    log("Scan stopped");
    hide_throbber();
    update_selection();
    update_buttons();
    ui->m7DeviceView->viewport()->update();
}

void MainWindow::update_selection()
{
    // m7 can report a selection change before the constructor has made the device manager. Once
    // device_manager is set, m7 is set too, so this one test covers both.
    if (!device_manager)
        return;
    ui->labelLampCount->setText(QStringLiteral("Selected %1/%2 lamps")
                                    .arg(m7->get_selected_devices().size())
                                    .arg(device_manager->devices().size()));
    update_buttons();
}

void MainWindow::lamp_state_changed(int device_id)
{
    // One pass for the many changes of a scan; only a change of a selected
    // lamp's row can change what the selection counts.
    if (m_selectionRecheckQueued)
        return;
    // A scan changes every lamp's state: looking each one up in the tree was
    // a walk through ten thousand rows per lamp. The ids of the lamps in the
    // selection are read once per selection; a lamp that cannot be selected
    // while it restarts is among them, as it is selected again when it is back.
    if (!m_selectedIds) {
        // An empty set is stored before the walk, so an empty selection also counts as read and is
        // not read again for every lamp.
        m_selectedIds.emplace();
        // The raw ranges are walked because Qt's lists of selected indexes leave out items that
        // are not both enabled and selectable. The ranges hold proxy indexes, which must be mapped
        // before the tree model can use them. Group rows have no device and add no id.
        const QItemSelection selection = m7->device_selection->selection();
        for (const QItemSelectionRange &range : selection) {
            for (int row = range.top(); row <= range.bottom(); ++row) {
                const QModelIndex source = m7->proxy_model->mapToSource(m7->proxy_model->index(row, 0, range.parent()));
                if (const DevicePtr &device = m7->device_model->getItem(source)->device(); device && source.isValid())
                    m_selectedIds->insert(device->id());
            }
        }
    }
    if (!m_selectedIds->contains(device_id))
        return;
    // If 200 selected lamps change before the event loop gets to the queued call, the first one
    // queues it and the other 199 return at the top of the method.
    m_selectionRecheckQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the work starts, so a change that arrives during the update queues
            // another pass and is not lost.
            m_selectionRecheckQueued = false;
            ui->m7DeviceView->viewport()->update();
            update_selection();
        },
        Qt::QueuedConnection);
}

// Picks one column of a fixed table and applies it to every command, so the outcome depends only
// on the shown page, the scan state and the number of selected lamps. To change a rule, edit the
// table and not the slots that call this.
void MainWindow::update_buttons()
{
    if (!device_manager)
        return;
    // Keep leaves the widget in whatever state the previous column gave it.
    enum Entry { Off, On, Keep };
    struct Column {
        Entry scan, stop, blink, launch, reboot, update, factory, settings, menus;
    };
    // Values are matched to the fields of Column by position, so a new field needs an entry at the
    // same place in all five columns.
    static constexpr Column UPLOAD = { Off, On, Off, Off, Off, Off, Off, Off, Off };
    // Update System follows the selection: lamps being looked for after a
    // batch keep a scan running, and a retry is wanted exactly then.
    static constexpr Column SCANNING = { Off, On, Off, Off, Off, Keep, Keep, Keep, On };
    // ONE and MANY differ only in the factory reset, which is offered for exactly one lamp.
    static constexpr Column ONE = { On, Off, On, On, On, On, On, Keep, On };
    static constexpr Column MANY = { On, Off, On, On, On, On, Off, Keep, On };
    static constexpr Column NONE = { On, Off, Off, Off, Off, Off, Off, On, On };

    const int selected = int(m7->get_selected_devices().size());
    // The first match wins. With the upload page shown, a scan running and three lamps selected,
    // the result is UPLOAD; back on the main page it is SCANNING, and MANY once the scan ends.
    const Column &column = ui->ViewStack->currentIndex() == 1 ? UPLOAD
        : device_manager->scanning()                          ? SCANNING
        : selected == 1                                       ? ONE
        : selected >= 2                                       ? MANY
                                                              : NONE;
    const auto apply = [](Entry entry, auto... targets) {
        if (entry != Keep)
            (targets->setEnabled(entry == On), ...);
    };
    apply(column.scan, ui->buttonScan, ui->actionScan);
    apply(column.stop, ui->buttonStop);
    apply(column.blink, ui->buttonBlink, ui->actionBlink);
    apply(column.launch, ui->actionLaunch, ui->buttonLaunch);
    apply(column.reboot, ui->actionRebootSafe, ui->actionRebootRuntime);
    apply(column.update, ui->actionUpdate_System);
    // Compares addresses, which works because column is a reference to one of the static tables.
    // Were column made a copy, this test would never be true.
    if (&column == &SCANNING)
        ui->actionUpdate_System->setEnabled(selected >= 1);
    apply(column.factory, ui->actionFactory_Reset);
    apply(column.settings, ui->actionSettings);
    apply(column.menus, ui->menuAbout, ui->menuAction, ui->menuSystem, ui->menuReboot);

    // Kept out of the table because it depends on the unseen lamps alone, whatever the page or
    // selection. The refresh timer brings it up to date when lamps go missing without a signal.
    ui->actionClear_missing_lamps->setEnabled(!device_manager->get_unseen().isEmpty());
}

void MainWindow::qtoolbox_tab_changed(int index)
{
    const QIcon down(QStringLiteral(":/img/arrow_down"));
    // Resetting every page spares remembering which one was open before; the current page gets its
    // own icon afterwards.
    for (int page = 0; page < ui->toolBox->count(); ++page)
        ui->toolBox->setItemIcon(page, down);
    ui->toolBox->setItemIcon(index, QIcon(QStringLiteral(":/img/arrow_up")));
}

void MainWindow::show_throbber()
{
    throbber->show();
}

void MainWindow::hide_throbber()
{
    throbber->hide();
}

void MainWindow::goto_main()
{
    // Page 0 is the main view and page 1 the upload view. update_buttons() reads this index, so
    // the page has to change first.
    ui->ViewStack->setCurrentIndex(0);
    update_buttons();
}

void MainWindow::goto_upload()
{
    ui->ViewStack->setCurrentIndex(1);
    update_buttons();
}

void MainWindow::upload_firmware()
{
    upload_manager->upload_firmware(get_selected_devices());
}

void MainWindow::upload_finished()
{
    log("Upload finished");
}

void MainWindow::stopBlinkThreads(const QList<BlinkThread *> &threads)
{
    // One loop of stop(true) would wait for the threads one after another: with five lamps, up to
    // five cycles and not about one.
    for (BlinkThread *thread : threads)
        thread->stop(false);
    for (BlinkThread *thread : threads)
        thread->stop(true);
}

// factory_settings() gives up when this returns true. blink() and reboot_selected() ignore the
// result and use the call only to show the message.
bool MainWindow::showHeld(const QList<DevicePtr> &lamps)
{
    for (const DevicePtr &device : lamps) {
        if (const QString held = device->commands_held(); !held.isEmpty()) {
            statusmanager->show(QStringLiteral("error"), held);
            return true;
        }
    }
    return false;
}

void MainWindow::blink()
{
    const QList<DevicePtr> selected = get_selected_devices();
    showHeld(selected);
    // Made before the threads because each of them is connected to it, and deleted unopened below
    // if there is nothing to blink.
    auto *dialog = new BlinkWindow(this);
    QList<DevicePtr> lamps;
    for (const DevicePtr &device : selected) {
        if (!device->commands_held().isEmpty())
            continue;
        if (!device->value(Field::wavelengths).toStringList().isEmpty())
            lamps << device;
    }
    // A lamp still blinking from before is given back its light first, or the
    // new thread would take the blink level for the lamp's own.
    QList<BlinkThread *> earlier;
    // Matches are collected first and removed afterwards, since removing from blink_threads inside
    // this loop would invalidate its iterators.
    for (BlinkThread *thread : std::as_const(blink_threads)) {
        for (const DevicePtr &device : std::as_const(lamps)) {
            if (thread->deviceId() == device->id())
                earlier << thread;
        }
    }
    stopBlinkThreads(earlier);
    for (BlinkThread *thread : std::as_const(earlier))
        blink_threads.removeOne(thread);

    for (const DevicePtr &device : std::as_const(lamps)) {
        auto *thread = new M7BlinkThread(this, device, blink_intensity, blink_times);
        connect(thread, &BlinkThread::done, dialog, &BlinkWindow::threadDone);
        // Runs on the GUI thread after the thread has ended and is the one place where it is
        // deleted, also for threads stopped early. Those have already left the list, and
        // removeOne() then does nothing.
        connect(thread, &QThread::finished, this, [this, thread] {
            blink_threads.removeOne(thread);
            thread->deleteLater();
        });
        thread->start();
        blink_threads << thread;
    }
    if (blink_threads.isEmpty()) {
        delete dialog;
        return;
    }
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->open();
    connect(dialog, &BlinkWindow::stopped, this, &MainWindow::stop_blink);
}

void MainWindow::stop_blink()
{
    // The list is copied and emptied before the wait, so the finished handlers that run afterwards
    // find nothing left to remove and only delete their threads.
    const QList<BlinkThread *> threads = blink_threads;
    blink_threads.clear();
    stopBlinkThreads(threads);
}

void MainWindow::launch(const DevicePtr &device)
{
    const QList<DevicePtr> lamps = device ? QList<DevicePtr> { device } : get_selected_devices();
    QList<QUrl> pages;
    for (const DevicePtr &lamp : lamps) {
        const QString ip = lamp->value(Field::ip).toString();
        if (isDottedIpv4(ip))
            pages << QUrl(QStringLiteral("http://") + ip);
        else
            log("Not opening a web page for", lamp->toString() + ": its address is not an IPv4 address");
    }
    // Counts usable addresses, not lamps: two selected lamps, one with an unusable address, give
    // one page and no question. The pages are already collected, so a selection change while the
    // warning is open has no effect.
    if (pages.size() > 1) {
        BrowserWarningDialog warning(this);
        if (warning.exec() != QDialog::Accepted)
            return;
    }
    for (const QUrl &page : std::as_const(pages))
        QDesktopServices::openUrl(page);
}

void MainWindow::m7view_dbl_clicked()
{
    const QModelIndex source = m7->proxy_model->mapToSource(m7->device_selection->currentIndex());
    if (!source.isValid())
        return;
    // A group row has no lamp. Without this test its null pointer would reach launch(), which
    // would then open the pages of the whole selection.
    if (const DevicePtr &device = m7->device_model->getItem(source)->device())
        launch(device);
}

void MainWindow::runtime_reboot_selected()
{
    reboot_selected(false);
}

void MainWindow::safe_reboot_selected()
{
    reboot_selected(true);
}

void MainWindow::reboot_selected(bool safe)
{
    const QList<DevicePtr> selected = get_selected_devices();
    showHeld(selected);
    device_manager->reboot_devices(selected, safe);
}

void MainWindow::factory_settings()
{
    // During a scan the action keeps its state while the selection changes.
    const QList<DevicePtr> selected = get_selected_devices();
    if (selected.size() != 1) {
        log("Factory reset needs exactly one selected lamp");
        return;
    }
    if (showHeld(selected))
        return;
    // Held weakly, so the open question does not keep alive a lamp that is removed meanwhile;
    // lock() then gives null and nothing is sent.
    m_factoryResetDevice = selected.first();
    auto *dialog = new FactorySettings(this);
    dialog->setWindowModality(Qt::ApplicationModal);
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    connect(dialog->ui->yesButton, &QPushButton::clicked, this, &MainWindow::set_factory_settings);
    dialog->open();
}

void MainWindow::set_factory_settings()
{
    // The stored lamp is used up by the first confirmation, so a second call without a new dialog
    // ends at the check below.
    const DevicePtr device = m_factoryResetDevice.lock();
    m_factoryResetDevice.reset();
    const QList<DevicePtr> selected = get_selected_devices();
    // The reset goes out only if the lamp asked about still exists and is still the only one
    // selected.
    if (!device || selected.size() != 1 || selected.first() != device) {
        log("Factory reset not sent: the selection changed while the question was open");
        return;
    }
    auto *lamp = dynamic_cast<M7Device *>(device.get());
    const LampReply<> reply = lamp ? lamp->set_factory_settings() : LampReply<>();
    // A device that is not an M7Device gets a default reply, so the pointer is tested as well, or
    // such a reply might pass for success.
    if (lamp && !reply.failed()) {
        device_manager->look_for(device, 1.0);
        return;
    }
    // The address stands in for a missing name. Both texts go in with one arg() call, so a "%2"
    // within a lamp's name is left alone.
    const QString name = device->value(Field::name).toString();
    const QString problem = QStringLiteral("Factory reset of %1 failed: %2")
                                .arg(name.isEmpty() ? device->value(Field::ip).toString() : name,
                                     reply.unanswered() ? QStringLiteral("the lamp did not answer")
                                                        : QStringLiteral("the lamp did not take the command"));
    log(problem);
    statusmanager->show(QStringLiteral("error"), problem);
}

void MainWindow::about()
{
    auto *dialog = new AboutWindow(this);
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->open();
}

void MainWindow::show_settings()
{
    auto *dialog = new SettingsWindow(blink_intensity, blink_times, this);
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    // A QPointer turns null by itself when the dialog is deleted, which is what save_settings()
    // tests for.
    settings_window = dialog;
    dialog->open();
    connect(dialog->ui->confirmSettings, &QPushButton::clicked, this, &MainWindow::save_settings);
}

void MainWindow::save_settings()
{
    if (!settings_window)
        return;
    // The positions of the entries are themselves the settings and go to M7BlinkThread unchanged,
    // so reordering the entries in the form would change their meaning. Threads already running
    // keep the values they were started with.
    blink_times = settings_window->ui->blinkDuration->currentIndex();
    blink_intensity = settings_window->ui->blinkIntensity->currentIndex();
    settings_window->close();
}

void MainWindow::apply_plan()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Apply plan"), QString(),
                                                      QStringLiteral("CSV files (*.csv);;All files (*)"));
    // The path is empty when the file dialog is cancelled.
    if (!path.isEmpty())
        open_plan(path);
}

PlanDialog *MainWindow::open_plan(const QString &path)
{
    const QString file = QFileInfo(path).fileName();
    const CommissioningPlan plan = CommissioningPlan::fromFile(path);
    if (plan.refused()) {
        const QString line = QStringLiteral("Plan %1 not read: %2").arg(file, plan.refusal());
        log(line);
        statusmanager->show(QStringLiteral("plan"), line);
        return nullptr;
    }
    // Worked out once, against the lamps registered at this moment; the dialog gets the finished
    // rows.
    const PlanPreflight preflight(plan, device_manager->devices());
    log(QStringLiteral("Plan %1: %2").arg(file, preflight.summary()));
    auto *dialog = new PlanDialog(file, preflight.summary(), preflight.rows(), plan.keyColumn(), plan.columns(),
                                  device_manager, m7->device_model, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &PlanDialog::applied, this, [this, dialog, file] {
        statusmanager->show(QStringLiteral("plan"),
                            QStringLiteral("Plan %1: %2").arg(file, dialog->applier()->summary()));
    });
    dialog->setWindowModality(Qt::WindowModal);
    dialog->show();
    // The dialog deletes itself on close, so a caller may use the returned pointer only while it
    // is open.
    return dialog;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Both timers stop first, so neither can start a scan or refresh the window during the
    // shutdown. The destructor calls device_manager->stop() again, so that method must bear a
    // second call.
    scanning_thread->stop();
    m_refreshTimer->stop();
    device_manager->stop();
    // Waits for the blink threads to end, so closing may take about one blink cycle.
    stop_blink();
    event->accept();
}
