/*
 * Builds the main window and ties it to the lamp tree, the device registry and the OTA file
 * server. The constructor wires these in dependency order and ends with the first automatic scan,
 * which a timer then repeats. The scan signals of the device manager and the selection signal of
 * the tree lead to update_selection() and update_buttons(), where one table picks the enabled
 * commands from the shown page, the scan state and the number of selected lamps. On closing, the
 * timer and the device manager are stopped while the widgets still exist.
 */
#include "app.h"

#include "device_manager.h"
#include "m7/fw_server_thread.h"
#include "m7/status_manager.h"
#include "m7/treeview.h"
#include "m7/ui.h"
#include "ui/lamp_item_delegate.h"
#include "ui/throbber.h"
#include "ui_main_window.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QTimer>

#ifdef Q_OS_MACOS
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#endif

// The resource collection lives in a static library: pull it in by hand.
static void initResources()
{
    // The macro declares a function of its own, so it has to be used outside any namespace.
    Q_INIT_RESOURCE(resources);
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::MainWindow>())
{
    raise_open_file_limit();

    // Has to run before the style sheet, font and icons below are loaded: their ":/" paths resolve
    // only once the collection is registered.
    initResources();
    log("Setup Main Window");
    ui->setupUi(this);
    QFile style(QStringLiteral(":/style/tessaro.qss"));
    if (style.open(QIODevice::ReadOnly))
        setStyleSheet(QString::fromUtf8(style.readAll()));
    // Plain text buttons in the forms: the platform's stock icons clash with the style.
    for (QDialogButtonBox *box : findChildren<QDialogButtonBox *>()) {
        for (QAbstractButton *button : box->buttons())
            button->setIcon(QIcon());
    }
    ui->labelHeader->setText(QStringLiteral("<p>Quorvane Tessaro<br/>Version %1</p>").arg(VERSION));
    if (QFontDatabase::addApplicationFont(QStringLiteral(":/font/Roboto.ttf")) < 0)
        log("Could not register font :/font/Roboto.ttf");

    throbber = new Throbber(this);
    ui->m7ButtonToolbar->addWidget(throbber);
    throbber->hide();
    upload_throbber = new Throbber(this);
    ui->layoutUploadInfo->insertWidget(0, upload_throbber);
    // Left on here, unlike the scan throbber, which waits for scan_started();
    // MainWindowUploadPage::setThrobberVisible() switches it later.
    upload_throbber->show();

    log("Create M7 UI Manager");
    M7UIManager::Widgets widgets;
    widgets.window = this;
    widgets.view = ui->m7DeviceView;
    widgets.filter = ui->lineDeviceFilter;
    widgets.statusLabel = ui->statusLabel;
    widgets.toolBox = ui->toolBox;
    widgets.pages = { { { ui->lintForm, ui->lintBtnBox },
                        { ui->groupForm, ui->groupBtnBox },
                        { ui->schedForm, ui->schedBtnBox },
                        { ui->confForm, ui->confBtnBox },
                        { ui->networkDetailsForm, ui->networkBtnBox },
                        { ui->wifiForm, ui->wifiBtnBox } } };
    m7 = new M7UIManager(widgets, this);
    ui->m7DeviceView->setItemDelegate(new LampItemDelegate(ui->m7DeviceView));
    statusmanager = m7->statusmanager;
    connect(m7, &M7UIManager::selection_changed, this, &MainWindow::update_selection);

    log("Create Device Manager");
    // Works on the tree model of m7, so m7 has to exist first. Both are children of this window,
    // which deletes them.
    device_manager = new DeviceManager(m7->device_model, this);
    connect(device_manager, &DeviceManager::scan_started, this, &MainWindow::scan_started);
    connect(device_manager, &DeviceManager::scan_stopped, this, &MainWindow::scan_stopped);

    log("Create OTA file server");
    // TODO(fwup): after the upload manager: [m = upload_manager](const QString &ip) { return m->get_upload_file(ip); }
    fw_server = std::make_unique<FwServerThread>([](const QString &) { return QString(); });
    // A server that does not start is no reason to give up the window: its problem text goes on
    // the upload label and the setup continues.
    if (!fw_server->start())
        ui->labelUpload->setText(fw_server->problem());

    connect(ui->actionScan, &QAction::triggered, this, &MainWindow::scan);
    connect(ui->buttonStop, &QPushButton::clicked, this, &MainWindow::stop_scan);
    connect(ui->actionClear_missing_lamps, &QAction::triggered, this, &MainWindow::clear_missing);

    s_lock = true;
    r_lock = false;
    realtime = false;

    ui->actionBlink->setEnabled(false);
    ui->actionSettings->setEnabled(false);

    log("QToolBox sets icons on all tabs");
    // Called by hand because currentChanged fires only on a change, so the first page would
    // otherwise start without its up arrow.
    qtoolbox_tab_changed(0);
    connect(ui->toolBox, &QToolBox::currentChanged, this, &MainWindow::qtoolbox_tab_changed);

    // A timer on the GUI thread, where the device manager's scan timers live,
    // so the hourly call needs no hand-over from another thread.
    scanning_thread = new QTimer(this);
    scanning_thread->setSingleShot(true);
    scanning_thread->setTimerType(Qt::VeryCoarseTimer);
    connect(scanning_thread, &QTimer::timeout, this, &MainWindow::scheduled_scan);

    log("Window initialization finished");
    log("Scheduling scan");
    // Comes last, because a scan leads to slots that use the device manager, the throbber and the
    // buttons set up above.
    scheduled_scan();
}

// Both steps belong in the body, where ui and the child objects are still alive: ui is destroyed
// right after the body, the children (m7 and device_manager among them) later, by the base class.
MainWindow::~MainWindow()
{
    // The server asks the upload manager for packages until it has stopped.
    fw_server.reset();
    // The pipeline must be quiet before the tree it feeds goes away.
    device_manager->stop();
}

void MainWindow::raise_open_file_limit()
{
#ifdef Q_OS_MACOS
    // Soft limit first, then the hard limit up to which the soft one may be raised.
    const struct rlimit limit = { 512, 4096 };
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        log("Could not raise the open file limit:", QString::fromLocal8Bit(std::strerror(errno)));
#endif
}

QList<DevicePtr> MainWindow::get_selected_devices() const
{
    return m7->get_selected_devices();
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
    // Taken before the removal, since afterwards the registry can no longer name the lamps whose
    // rows have to go.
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
    // The timer is single-shot, so each run has to arm the next: 3600 s * 1000 = 3,600,000 ms,
    // counted from here and not from the end of the scan.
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
    // The selection signal is connected before the device manager is created, so a call in between
    // finds a null pointer.
    if (!device_manager)
        return;
    ui->labelLampCount->setText(QStringLiteral("Selected %1/%2 lamps")
                                    .arg(m7->get_selected_devices().size())
                                    .arg(device_manager->devices().size()));
    update_buttons();
}

// The first matching case wins: the upload page overrides a running scan, and a scan overrides the
// selection. Two selected lamps on the main page with no scan running give MANY, which differs
// from ONE only in switching the factory reset off.
void MainWindow::update_buttons()
{
    if (!device_manager)
        return;
    enum Entry { Off, On, Keep };
    struct Column {
        Entry scan, stop, blink, launch, reboot, update, factory, settings, menus;
    };
    static constexpr Column UPLOAD = { Off, On, Off, Off, Off, Off, Off, Off, Off };
    static constexpr Column SCANNING = { Off, On, Off, Off, Off, Off, Keep, Keep, On };
    static constexpr Column ONE = { On, Off, On, On, On, On, On, Keep, On };
    static constexpr Column MANY = { On, Off, On, On, On, On, Off, Keep, On };
    static constexpr Column NONE = { On, Off, Off, Off, Off, Off, Off, On, On };

    const int selected = int(m7->get_selected_devices().size());
    const Column &column = ui->ViewStack->currentIndex() == 1 ? UPLOAD
        : device_manager->scanning()                          ? SCANNING
        : selected == 1                                       ? ONE
        : selected >= 2                                       ? MANY
                                                              : NONE;
    // Keep leaves the targets as an earlier call set them. Settings, for example, is switched on
    // by NONE and off by UPLOAD, and the other columns do not touch it.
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
    apply(column.factory, ui->actionFactory_Reset);
    apply(column.settings, ui->actionSettings);
    apply(column.menus, ui->menuAbout, ui->menuAction, ui->menuSystem, ui->menuReboot);

    // Outside the table because it depends on the unseen lamps alone, whatever the page or
    // selection.
    ui->actionClear_missing_lamps->setEnabled(!device_manager->get_unseen().isEmpty());
}

void MainWindow::qtoolbox_tab_changed(int index)
{
    const QIcon down(QStringLiteral(":/img/arrow_down"));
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
    ui->ViewStack->setCurrentIndex(0);
    update_buttons();
}

void MainWindow::goto_upload()
{
    // update_buttons() recognises the upload page by this index 1, so the page has to change
    // before the call; the other way round it would pick the column of the page being left.
    ui->ViewStack->setCurrentIndex(1);
    update_buttons();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // The timer goes first, so that no hourly scan can start on a stopped device manager. The
    // destructor calls stop() once more.
    scanning_thread->stop();
    device_manager->stop();
    event->accept();
}
