// The five dialogs and the window commands that open them, on the real main
// window offscreen. The window's device manager broadcasts, so the test runs
// in a private network namespace with only loopback; lamps are web servers on
// loopback put straight into the tree.
#include "core/lamps/device_groups.h"
#include "core/lamps/m7_device.h"
#include "core/log_file.h"
#include "core/logging.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "gui/dialogs/about_window.h"
#include "gui/dialogs/blink_window.h"
#include "gui/dialogs/browser_warning_dialog.h"
#include "gui/dialogs/factory_settings.h"
#include "gui/dialogs/settings_window.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lamp_http_server.h"
#include "netns.h"
#include "stdout_capture.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <curl/curl.h>
#include <zip.h>

namespace {

// Builds a main window per test, puts lamps with chosen addresses into its tree model, selects
// them through the proxy and triggers the same actions and buttons a user would. Results are read
// from three places: the widgets of the dialog that appears, the requests the loopback lamp
// servers recorded, and the URLs caught by a handler that stands in for the browser. The URL
// handler, the device groups and the log file outlive a single window, so tests that touch them
// depend on being reset in between. The network namespace has to be entered before the application
// object exists.
const QByteArray STATUS_XML = "<?xml version=\"1.0\"?>\r\n<r>\r\n<j>450:120,660:340,</j>\r\n</r>\r\n";
// The order matches the pairs in STATUS_XML: 450 stands at 120 and 660 at 340. A lamp that gets
// its own light back therefore receives "120:340", the value the blink tests look for.
const QStringList TWO_CHANNELS = { QStringLiteral("450"), QStringLiteral("660") };

// What the system browser would have been asked to open.
class UrlRecorder final : public QObject {
    Q_OBJECT

public:
    // Kept in call order and with duplicates, so comparing the whole list also shows a lamp that
    // was opened twice.
    QList<QUrl> urls;

public Q_SLOTS:
    // Has to stay a slot taking one QUrl: QDesktopServices finds it by the name "open" through the
    // meta-object, not through a pointer the compiler could check.
    void open(const QUrl &url) { urls << url; }
};

// The scan is aborted before a test adds its lamps, so the test decides what is in the tree. The
// window is shown because simulated clicks on its buttons need a visible widget. The caller owns
// it, and dialogs that are its children go with it.
std::unique_ptr<MainWindow> idleWindow()
{
    auto w = std::make_unique<MainWindow>();
    w->device_manager->abort_scan();
    w->show();
    return w;
}

// One id feeds the device id, serial number, name and last MAC byte, so ids must differ within a
// window. The byte is two hex digits: id 31 gives 02:00:00:00:00:1f, and an id above 255 would
// spoil the address. The ip may carry a port, as the loopback servers need, or be plain nonsense,
// as launch() wants.
DevicePtr treeLamp(MainWindow &w, int id, const QString &ip, const QStringList &wavelengths = TWO_CHANNELS)
{
    const Record record { { Field::model, QStringLiteral("M7") },
                          { Field::serial_nr, QStringLiteral("TST-%1").arg(id) },
                          { Field::mac_eth_disco,
                            QStringLiteral("02:00:00:00:00:%1").arg(id, 2, 16, QLatin1Char('0')) },
                          { Field::fw_ver, QStringLiteral("1.0.0") },
                          { Field::ip, ip },
                          { Field::name, QStringLiteral("Lamp %1").arg(id) },
                          { Field::wavelengths, wavelengths } };
    DevicePtr device = makeDevicePtr(new M7Device(id, record));
    // Set before the lamp enters the model, so that the row starts out as a seen lamp;
    // factoryReset() later compares against this state.
    device->setState(DeviceStates::SEEN);
    w.m7->device_model->appendDevice(device);
    return device;
}

QModelIndex viewRow(MainWindow &w, const DevicePtr &device)
{
    // The model finds the device by id in its own coordinates, but the view and the selection work
    // on the sorted and filtered proxy. An unmapped index would belong to the wrong model.
    return w.m7->proxy_model->mapFromSource(w.m7->device_model->findDevice(device->id()));
}

// Replaces the former selection and makes the first lamp current. An empty list clears the
// selection but leaves the current row where it was, which is the "none" case of factoryReset().
void selectLamps(MainWindow &w, const QList<DevicePtr> &lamps)
{
    // As a click does: the current row first, which the window's update follows.
    if (!lamps.isEmpty())
        w.m7->device_selection->setCurrentIndex(viewRow(w, lamps.first()), QItemSelectionModel::NoUpdate);
    QItemSelection selection;
    for (const DevicePtr &d : lamps)
        selection.select(viewRow(w, d), viewRow(w, d));
    // A single call for the whole list lets the window see one change, not a series of partly
    // built selections.
    w.m7->device_selection->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// A missing name ends the whole test program through qFatal, so callers use the result without a
// null check.
QAction *action(MainWindow &w, const char *name)
{
    QAction *a = w.findChild<QAction *>(QLatin1String(name));
    if (!a)
        qFatal("no %s", name);
    return a;
}

// The window type and the title-bar buttons asked for (the platform adds the title and menu hints).
Qt::WindowFlags buttonHints(const QWidget &dialog)
{
    // Just these four hints are compared. A dialog with title, system menu and close hints comes
    // out as Qt::Dialog | Qt::WindowCloseButtonHint, while an additional maximize button would
    // remain and make the comparison fail.
    const Qt::WindowFlags buttons = Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint
        | Qt::WindowMaximizeButtonHint | Qt::WindowContextHelpButtonHint;
    return dialog.windowType() | (dialog.windowFlags() & buttons);
}

// A dialog's widget by its object name.
template<typename T> T *child(const QObject *dialog, const char *name)
{
    // The search goes through nested layouts and frames too, and matches both type and name: a
    // widget of the right name but another type counts as missing.
    T *widget = dialog->findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("no %s", name);
    return widget;
}
// Lets tests pass a dialog on the stack as easily as the pointer shownDialog() returns.
template<typename T> T *child(const QObject &dialog, const char *name)
{
    return child<T>(&dialog, name);
}

// The visible dialog of a type the window opened, if any.
template<typename T> T *shownDialog(MainWindow &w)
{
    // Visibility has to be checked because a closed dialog can still be a child of the window
    // until it is deleted. With several visible ones the first found wins.
    for (T *dialog : w.findChildren<T *>()) {
        if (dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// Runs `answer` on the warning once `exec` shows it; bounded.
void answerWarning(MainWindow &w, std::function<void(BrowserWarningDialog *)> answer, bool *asked)
{
    // Must be set up before the click that opens the warning: that click does not return while
    // exec runs, and the timer fires inside exec's own event loop. The flag behind `asked` is
    // written from there, so it has to outlive the polling.
    auto *timer = new QTimer(&w);
    // Shared because the lambda is copied into the connection. At one tick per 10 ms the 101st
    // miss ends the search, after about a second.
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, &w, [&w, timer, tries, answer, asked] {
        if (BrowserWarningDialog *dialog = shownDialog<BrowserWarningDialog>(w)) {
            *asked = true;
            // Deleted later, not at once, since this lambda is still running from the timer's own
            // signal. It is asked for before the answer, which may close the dialog and let exec
            // return.
            timer->deleteLater();
            answer(dialog);
        } else if (++*tries > 100) {
            timer->deleteLater();
        }
    });
    timer->start(10);
}

// As the window system delivers it: a click, then the second press as a double click.
void doubleClickRow(QTreeView *tree, const QModelIndex &row)
{
    // visualRect is in viewport coordinates, so the events go to the viewport and not to the tree
    // itself. The row has to be visible: inside a collapsed group the rectangle is empty.
    const QPoint at = tree->visualRect(row).center();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
}

// Keeps the order of arrival and skips other requests, so last() is the newest level sent. What
// follows the first "=" is the value, with channels joined by colons, such as "120:340".
QStringList intensityCommands(const LampHttpServer &lamp)
{
    QStringList result;
    for (const QString &target : lamp.requests()) {
        if (target.startsWith(QLatin1String("/intensity.cgi?")))
            result << target.section(QLatin1Char('='), 1);
    }
    return result;
}

} // namespace

class TestDialogs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test and each data row. The groups are shared by the process, so those of
    // an earlier window would otherwise still be there for the next one.
    void init() { deviceGroups().reset(); }

    void cleanup()
    {
        // Runs even when a check failed and left the test early. Without it the handler would stay
        // registered for later tests, and the next data row would start with the URLs of the last.
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        m_urls.urls.clear();
    }

    void aboutSaysWhereTheLogGoes()
    {
        {
            // This dialog is built while no log file is set, and its scope closes before one is,
            // so the two texts cannot be mixed up.
            AboutWindow about;
            QVERIFY(
                child<QLabel>(about, "label")->text().contains(QStringLiteral("The log goes to the console only.")));
        }
        QTemporaryDir dir;
        // The two inner folders do not exist in the fresh temporary folder, so open() has to
        // manage with missing parents.
        const QString path = dir.filePath(QStringLiteral("state/tessaro/tessaro.log"));
        auto file = std::make_unique<LogFile>(path);
        QVERIFY2(file->open(), qPrintable(file->errorString()));
        Logging::setLogFile(std::move(file));
        AboutWindow about;
        // The log file is taken back before the checks, because a failing QVERIFY2 returns at once
        // and would leave it set for the following tests. The label must therefore have got its
        // text when the dialog was constructed.
        Logging::setLogFile(nullptr);
        QVERIFY2(child<QLabel>(about, "label")
                     ->text()
                     .contains(QStringLiteral("The log goes to the console and to ") + path + QLatin1Char('.')),
                 qPrintable(child<QLabel>(about, "label")->text()));
    }

    void layouts()
    {
        // The dialogs here are not shown, so sizes and flags are those their constructors set. The
        // parent is declared first and so is destroyed after its children.
        QWidget parent;
        const Qt::WindowFlags closable = Qt::Dialog | Qt::WindowCloseButtonHint;

        AboutWindow about(&parent);
        QCOMPARE(about.objectName(), QStringLiteral("AboutWindow"));
        QCOMPARE(about.windowTitle(), QStringLiteral("About"));
        QCOMPARE(about.size(), QSize(556, 522));
        QCOMPARE(about.minimumSize(), QSize(350, 400));
        QCOMPARE(about.maximumWidth(), 681);
        QCOMPARE(buttonHints(about), closable);
        const QString credits = child<QLabel>(about, "label")->text();
        // The Qt, libcurl and libzip versions are asked of the libraries at run time, so the check
        // follows whatever is installed.
        for (const QString &part :
             { QStringLiteral("Quorvane Tessaro"), QStringLiteral("For documentation please visit support section at"),
               QStringLiteral(":/img/res/launchicon.png"), QStringLiteral("Qt</a> ") + QString::fromLatin1(qVersion()),
               QStringLiteral("libcurl</a> ") + QString::fromLatin1(curl_version_info(CURLVERSION_NOW)->version),
               QStringLiteral("libzip</a> ") + QString::fromLatin1(zip_libzip_version()),
               QStringLiteral("Roboto</a> font 2.138"), QStringLiteral("https://www.openssl.org") })
            QVERIFY2(credits.contains(part), qPrintable(part));
        // A leftover "%" would mean a placeholder such as %1 was not filled in. It also means the
        // text cannot contain a percent sign for another purpose.
        QVERIFY(!credits.contains(QStringLiteral("%")));
        QCOMPARE(child<QPushButton>(about, "pushButton")->text(), QStringLiteral("Close"));

        // The constructor arguments preselect the entries; values other than the window's starting
        // ones show that they are really used.
        SettingsWindow settings(BlinkThread::MEDIUM, BlinkThread::INFINITE, &parent);
        QCOMPARE(settings.objectName(), QStringLiteral("SettingsDialog"));
        QCOMPARE(settings.windowTitle(), QStringLiteral("Settings"));
        QCOMPARE(settings.size(), QSize(359, 415));
        QCOMPARE(child<QComboBox>(settings, "blinkIntensity")->currentText(), QStringLiteral("Medium"));
        QCOMPARE(child<QComboBox>(settings, "blinkDuration")->currentText(), QStringLiteral("Infinite"));
        // The order of the entries matters as much as their texts, since
        // settingsThroughTheWindow() picks them by index: 1 is "Medium" and 2 is "Infinite".
        const auto items = [](QComboBox *box) {
            QStringList texts;
            for (int i = 0; i < box->count(); ++i)
                texts << box->itemText(i);
            return texts;
        };
        QCOMPARE(items(child<QComboBox>(settings, "blinkIntensity")), (QStringList { "Low", "Medium", "High" }));
        QCOMPARE(items(child<QComboBox>(settings, "blinkDuration")), (QStringList { "Once", "10 times", "Infinite" }));
        QCOMPARE(child<QPushButton>(settings, "pushButton")->text(), QStringLiteral("Cancel"));
        QCOMPARE(child<QPushButton>(settings, "confirmSettings")->text(), QStringLiteral("Confirm"));

        BlinkWindow blink(&parent);
        QCOMPARE(blink.objectName(), QStringLiteral("BlinkDialog"));
        QCOMPARE(blink.windowTitle(), QStringLiteral("Blinking"));
        QCOMPARE(blink.size(), QSize(420, 108));
        QCOMPARE(buttonHints(blink), closable);
        QCOMPARE(blink.windowModality(), Qt::ApplicationModal);
        QCOMPARE(child<QPushButton>(blink, "pushButton")->text(), QStringLiteral("Stop"));
        // A push button in a dialog is auto-default unless told otherwise, and Enter would then
        // press Stop.
        QVERIFY(!child<QPushButton>(blink, "pushButton")->autoDefault());

        BrowserWarningDialog warning(&parent);
        QCOMPARE(warning.objectName(), QStringLiteral("BrowserWarningDialog"));
        QCOMPARE(warning.windowTitle(), QStringLiteral("Warning"));
        QCOMPARE(warning.size(), QSize(300, 200));
        QCOMPARE(buttonHints(warning), closable);
        QCOMPARE(child<QLabel>(warning, "openBrowserLabel")->text(),
                 QStringLiteral("You have selected multiple lights. Are you sure you want to open the web browser "
                                "interface for each light?"));
        QVERIFY(child<QLabel>(warning, "openBrowserLabel")->wordWrap());

        FactorySettings factory(&parent);
        QCOMPARE(factory.objectName(), QStringLiteral("FactorySettings"));
        QCOMPARE(factory.windowTitle(), QStringLiteral("Factory Reset"));
        QCOMPARE(factory.size(), QSize(432, 350));
        QCOMPARE(buttonHints(factory), closable);
        QCOMPARE(factory.styleSheet(), QStringLiteral("QFrame {\n\tborder-radius: 10px;\n}"));
        QCOMPARE(child<QLabel>(factory, "label")->text(),
                 QStringLiteral("Are your sure you want to reset lamp to factory settings?"));
        QVERIFY(child<QLabel>(factory, "label_2")
                    ->text()
                    .startsWith(QStringLiteral("Reseting the lamp includes removing all")));
        QCOMPARE(child<QPushButton>(factory, "yesButton")->text(), QStringLiteral("Yes"));
        QCOMPARE(child<QPushButton>(factory, "noButton")->text(), QStringLiteral("No"));
    }

    void warningAnswers_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("result");
        QTest::newRow("open") << "open" << int(QDialog::Accepted);
        QTest::newRow("cancel") << "cancel" << int(QDialog::Rejected);
        QTest::newRow("close") << "close" << int(QDialog::Rejected);
        QTest::newRow("escape") << "escape" << int(QDialog::Rejected);
    }
    void warningAnswers()
    {
        QFETCH(QString, answer);
        QFETCH(int, result);
        BrowserWarningDialog warning;
        // exec blocks, so the answer is queued beforehand and runs once its event loop starts.
        // Capturing by reference holds because exec returns within this same scope.
        QTimer::singleShot(0, &warning, [&] {
            if (answer == QLatin1String("open"))
                QTest::mouseClick(child<QPushButton>(warning, "openButton"), Qt::LeftButton);
            else if (answer == QLatin1String("cancel"))
                QTest::mouseClick(child<QPushButton>(warning, "cancelButton"), Qt::LeftButton);
            else if (answer == QLatin1String("close"))
                warning.close();
            else
                QTest::keyClick(&warning, Qt::Key_Escape);
        });
        QCOMPARE(warning.exec(), result);
    }

    // The choices live in the window for the run; Cancel keeps them.
    void settingsThroughTheWindow()
    {
        auto w = idleWindow();
        QVERIFY(action(*w, "actionSettings")->isEnabled());
        action(*w, "actionSettings")->trigger();
        SettingsWindow *dialog = shownDialog<SettingsWindow>(*w);
        QVERIFY(dialog);
        // A new window starts with High and Once, so the choices made below differ from both and a
        // Confirm without effect would be noticed.
        QCOMPARE(child<QComboBox>(dialog, "blinkIntensity")->currentText(), QStringLiteral("High"));
        QCOMPARE(child<QComboBox>(dialog, "blinkDuration")->currentText(), QStringLiteral("Once"));
        child<QComboBox>(dialog, "blinkIntensity")->setCurrentIndex(1);
        child<QComboBox>(dialog, "blinkDuration")->setCurrentIndex(2);
        QTest::mouseClick(child<QPushButton>(dialog, "confirmSettings"), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(w->blink_intensity, int(BlinkThread::MEDIUM));
        QCOMPARE(w->blink_times, int(BlinkThread::INFINITE));

        action(*w, "actionSettings")->trigger();
        dialog = shownDialog<SettingsWindow>(*w);
        QVERIFY(dialog);
        QCOMPARE(child<QComboBox>(dialog, "blinkIntensity")->currentText(), QStringLiteral("Medium"));
        QCOMPARE(child<QComboBox>(dialog, "blinkDuration")->currentText(), QStringLiteral("Infinite"));
        // Low is chosen but then cancelled, so the window must still hold Medium from the first
        // round.
        child<QComboBox>(dialog, "blinkIntensity")->setCurrentIndex(0);
        QTest::mouseClick(child<QPushButton>(dialog, "pushButton"), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(w->blink_intensity, int(BlinkThread::MEDIUM));
        QCOMPARE(w->blink_times, int(BlinkThread::INFINITE));
    }

    void aboutThroughTheWindow()
    {
        auto w = idleWindow();
        action(*w, "actionAbout")->trigger();
        AboutWindow *about = shownDialog<AboutWindow>(*w);
        QVERIFY(about);
        QTest::mouseClick(child<QPushButton>(about, "pushButton"), Qt::LeftButton);
        QVERIFY(!about->isVisible());
    }

    void launch_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QStringList>("opened");
        QTest::newRow("one lamp, no question")
            << QStringList { "10.0.0.1" } << "" << false << QStringList { "http://10.0.0.1" };
        QTest::newRow("three lamps, open") << QStringList { "10.0.0.1", "10.0.0.2", "10.0.0.3" } << "open" << true
                                           << QStringList { "http://10.0.0.1", "http://10.0.0.2", "http://10.0.0.3" };
        QTest::newRow("three lamps, cancel")
            << QStringList { "10.0.0.1", "10.0.0.2", "10.0.0.3" } << "cancel" << true << QStringList {};
        QTest::newRow("three lamps, close")
            << QStringList { "10.0.0.1", "10.0.0.2", "10.0.0.3" } << "close" << true << QStringList {};
        // Six lamps are selected but one address passes: the others have a path, a host name, a
        // number above 255, a port or nothing at all. No question is expected, so the warning
        // depends on the addresses that can be opened, not on the lamps selected.
        QTest::newRow("only dotted IPv4 addresses")
            << QStringList { "10.0.0.1", "10.0.0.2/admin?x=1", "lamp.example.com", "10.0.0.300", "127.0.0.1:8080", "" }
            << "" << false << QStringList { "http://10.0.0.1" };
    }
    void launch()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QString, answer);
        QFETCH(bool, asked);
        QFETCH(QStringList, opened);
        auto w = idleWindow();
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_urls, "open");
        QList<DevicePtr> lamps;
        for (int i = 0; i < addresses.size(); ++i)
            lamps << treeLamp(*w, 21 + i, addresses.at(i));
        selectLamps(*w, lamps);
        QVERIFY(action(*w, "actionLaunch")->isEnabled());

        bool wasAsked = false;
        answerWarning(
            *w,
            [answer](BrowserWarningDialog *dialog) {
                // An empty answer ends in the last branch and closes the dialog, so a warning that
                // should not have come fails the check on `asked` and does not block the test.
                if (answer == QLatin1String("open"))
                    QTest::mouseClick(child<QPushButton>(dialog, "openButton"), Qt::LeftButton);
                else if (answer == QLatin1String("cancel"))
                    QTest::mouseClick(child<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);
                else
                    dialog->close();
            },
            &wasAsked);
        // Returns after the warning, if one came, has been answered, so the flag and the URLs can
        // be read straight away.
        QTest::mouseClick(w->findChild<QPushButton *>(QStringLiteral("buttonLaunch")), Qt::LeftButton);
        QCOMPARE(wasAsked, asked);
        QStringList urls;
        for (const QUrl &url : std::as_const(m_urls.urls))
            urls << url.toString();
        QCOMPARE(urls, opened);
    }

    // A double click opens that lamp alone, whatever else is selected; a group row opens nothing.
    void doubleClick()
    {
        auto w = idleWindow();
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_urls, "open");
        const QList<DevicePtr> lamps = { treeLamp(*w, 31, "10.0.0.31"), treeLamp(*w, 32, "10.0.0.32"),
                                         treeLamp(*w, 33, "10.0.0.33") };
        selectLamps(*w, lamps);
        QTreeView *tree = w->findChild<QTreeView *>(QStringLiteral("m7DeviceView"));
        // Lamps sit below group rows, and a row in a collapsed group has no place to click.
        tree->expandAll();
        bool asked = false;
        // The warning is not expected here; rejecting it keeps a wrong one from blocking the test,
        // and `asked` records it.
        answerWarning(
            *w, [](BrowserWarningDialog *dialog) { dialog->reject(); }, &asked);

        const QModelIndex lampRow = viewRow(*w, lamps.at(1));
        doubleClickRow(tree, lampRow);
        // Exactly one URL after a click and a double click: the single click opens nothing, and
        // the double click opens the lamp once.
        QCOMPARE(m_urls.urls, QList<QUrl> { QUrl(QStringLiteral("http://10.0.0.32")) });
        // The same with the other lamps selected again around it.
        m_urls.urls.clear();
        selectLamps(*w, { lamps.at(1), lamps.at(0), lamps.at(2) });
        // Without the leading click, which would reduce the selection to this row, the double
        // click arrives while three lamps are selected. The stored index still holds, since
        // selecting does not move rows.
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(lampRow).center());
        QCOMPARE(m_urls.urls, QList<QUrl> { QUrl(QStringLiteral("http://10.0.0.32")) });

        m_urls.urls.clear();
        const QModelIndex groupRow = lampRow.parent();
        QVERIFY(groupRow.isValid());
        doubleClickRow(tree, groupRow);
        QCOMPARE(m_urls.urls, QList<QUrl> {});
        QVERIFY(!asked);
    }

    // Stop, the close button and Escape all stop the blink; the lamp gets its light back.
    void blinkDialogEndsTheBlink_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("stop") << "stop";
        QTest::newRow("close") << "close";
        QTest::newRow("escape") << "escape";
        QTest::newRow("window closed") << "window";
    }
    void blinkDialogEndsTheBlink()
    {
        QFETCH(QString, how);
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("status.xml"), LampHttpServer::ok(STATUS_XML));
        lamp.serve(QStringLiteral("intensity.cgi"), LampHttpServer::ok("OK"));
        auto w = idleWindow();
        // An endless blink cannot finish by itself, so whatever ends it below is the action under
        // test.
        w->blink_times = BlinkThread::INFINITE;
        const DevicePtr device = treeLamp(*w, 41, lamp.hostAndPort());
        selectLamps(*w, { device });
        QTest::mouseClick(w->findChild<QPushButton *>(QStringLiteral("buttonBlink")), Qt::LeftButton);
        // Guarded pointers, here and for the thread, because closing may delete either object;
        // they then read as null.
        QPointer<BlinkWindow> dialog = shownDialog<BlinkWindow>(*w);
        QVERIFY(dialog);
        QCOMPARE(w->blink_threads.size(), 1);
        QPointer<BlinkThread> thread = w->blink_threads.first();
        // By the second command the lamp no longer has to be at its own level, so a final
        // "120:340" shows a real restore.
        QTRY_VERIFY_WITH_TIMEOUT(intensityCommands(lamp).size() >= 2, 10000);

        if (how == QLatin1String("stop"))
            QTest::mouseClick(child<QPushButton>(dialog, "pushButton"), Qt::LeftButton);
        else if (how == QLatin1String("close"))
            dialog->close();
        else if (how == QLatin1String("escape"))
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            QVERIFY(w->close());
        // The stop waits for the thread: it is over when the slot returns.
        QVERIFY(w->blink_threads.isEmpty());
        // The thread may already be deleted, so null counts as finished too.
        QVERIFY(!thread || thread->isFinished());
        QCOMPARE(intensityCommands(lamp).last(), QStringLiteral("120:340"));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog || !dialog->isVisible(), 5000);
    }

    // A thread that is done closes the dialog without stopping the others.
    void doneClosesWithoutStopping()
    {
        LampHttpServer good;
        good.serve(QStringLiteral("status.xml"), LampHttpServer::ok(STATUS_XML));
        good.serve(QStringLiteral("intensity.cgi"), LampHttpServer::ok("OK"));
        LampHttpServer unreadable;
        // This status has no j element and so no levels to give back. The thread for this lamp
        // ends without sending an intensity, as the empty command list below confirms.
        unreadable.serve(QStringLiteral("status.xml"), LampHttpServer::ok("<?xml version=\"1.0\"?><r><c>OK</c></r>"));
        auto w = idleWindow();
        w->blink_times = BlinkThread::INFINITE;
        selectLamps(*w, { treeLamp(*w, 51, good.hostAndPort()), treeLamp(*w, 52, unreadable.hostAndPort()) });
        action(*w, "actionBlink")->trigger();
        QVERIFY(shownDialog<BlinkWindow>(*w));
        QTRY_VERIFY_WITH_TIMEOUT(!shownDialog<BlinkWindow>(*w), 10000);
        // The finished thread leaves the list a little after the dialog closes, hence the wait.
        // The one that remains belongs to the readable lamp and must still be running.
        QTRY_COMPARE_WITH_TIMEOUT(w->blink_threads.size(), 1, 5000);
        QVERIFY(w->blink_threads.first()->isRunning());
        QCOMPARE(intensityCommands(unreadable), QStringList {});
        // Returns after the restore has been sent, so the next line checks the last command
        // without waiting.
        w->stop_blink();
        QCOMPARE(intensityCommands(good).last(), QStringLiteral("120:340"));
    }

    void blinkWithoutWavelengthsShowsNothing()
    {
        auto w = idleWindow();
        // The empty wavelength list leaves no channel to blink, so neither a dialog nor a thread
        // may appear.
        selectLamps(*w, { treeLamp(*w, 61, QStringLiteral("127.0.0.1:9"), {}) });
        action(*w, "actionBlink")->trigger();
        QVERIFY(!shownDialog<BlinkWindow>(*w));
        QVERIFY(w->blink_threads.isEmpty());
    }

    // Blinking a lamp again first gives it back its light; a finished thread leaves the list.
    void reblinkAndFinishedThreads()
    {
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("status.xml"), LampHttpServer::ok(STATUS_XML));
        lamp.serve(QStringLiteral("intensity.cgi"), LampHttpServer::ok("OK"));
        auto w = idleWindow();
        w->blink_times = BlinkThread::INFINITE;
        selectLamps(*w, { treeLamp(*w, 71, lamp.hostAndPort()) });
        action(*w, "actionBlink")->trigger();
        // A first command means the old thread has read the lamp's levels and therefore has
        // something to restore.
        QTRY_VERIFY_WITH_TIMEOUT(intensityCommands(lamp).size() >= 1, 10000);
        QPointer<BlinkThread> first = w->blink_threads.first();

        // The second blink ends by itself, which lets the test watch the thread leave the list.
        w->blink_times = BlinkThread::ONCE;
        action(*w, "actionBlink")->trigger();
        QVERIFY(!first || first->isFinished());
        QCOMPARE(w->blink_threads.size(), 1);
        QVERIFY(w->blink_threads.first() != first);
        // The old restore comes before the new read.
        QTRY_COMPARE_WITH_TIMEOUT(lamp.count(QStringLiteral("status.xml")), 2, 10000);
        const QStringList targets = lamp.requests();
        // Finds the new thread's read; the request just before it must be the old thread's
        // restore. In the other order the new thread would read a blink level and later restore
        // that as the lamp's own light.
        const qsizetype secondRead = targets.lastIndexOf(QStringLiteral("/status.xml"));
        QVERIFY(targets.at(secondRead - 1).endsWith(QLatin1String("=120:340")));

        QTRY_VERIFY_WITH_TIMEOUT(w->blink_threads.isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!shownDialog<BlinkWindow>(*w), 5000);
        // One blink is off, full and back: "0:0", "1000:1000", "120:340". The intensity was not
        // changed here, so full is the window's starting choice, High.
        QCOMPARE(intensityCommands(lamp).mid(intensityCommands(lamp).size() - 3),
                 (QStringList { "0:0", "1000:1000", "120:340" }));
    }

    void reboots_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("type");
        QTest::newRow("runtime") << "actionRebootRuntime"
                                 << "new";
        QTest::newRow("safe") << "actionRebootSafe"
                              << "safe";
    }
    void reboots()
    {
        QFETCH(QString, entry);
        QFETCH(QString, type);
        LampHttpServer first;
        LampHttpServer second;
        first.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        second.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        auto w = idleWindow();
        const QList<DevicePtr> lamps = { treeLamp(*w, 81, first.hostAndPort()),
                                         treeLamp(*w, 82, second.hostAndPort()) };
        selectLamps(*w, lamps);
        // Started right before the command, so the retry messages checked below cannot come from
        // the setup.
        StdoutCapture capture;
        action(*w, entry.toLatin1().constData())->trigger();
        // Comparing whole lists proves one request per lamp, and reading them without a wait
        // proves the requests are done when trigger() returns.
        for (const LampHttpServer *lamp : { &first, &second })
            QCOMPARE(lamp->requests(), QStringList { "/config.cgi?action=reboot&type=" + type });
        for (const DevicePtr &lamp : lamps) {
            QCOMPARE(lamp->state(), DeviceStates::REBOOTING);
            QVERIFY(capture.contains("Add device " + lamp->value(Field::ip).toString() + " to retrying devices"));
        }
    }

    // "no" picks the button; "other", "both" and "none" change the selection while the question is
    // open and then press Yes. A reset goes out just where the lamp asked about is still the sole
    // one selected.
    void factoryReset_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("sent");
        QTest::newRow("yes") << "" << true;
        QTest::newRow("no") << "no" << false;
        QTest::newRow("another lamp selected meanwhile") << "other" << false;
        QTest::newRow("second lamp added meanwhile") << "both" << false;
        QTest::newRow("selection cleared meanwhile") << "none" << false;
    }
    void factoryReset()
    {
        QFETCH(QString, change);
        QFETCH(bool, sent);
        LampHttpServer lamp;
        LampHttpServer other;
        lamp.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        other.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        auto w = idleWindow();
        const DevicePtr device = treeLamp(*w, 91, lamp.hostAndPort());
        const DevicePtr otherDevice = treeLamp(*w, 92, other.hostAndPort());
        selectLamps(*w, { device });
        QVERIFY(action(*w, "actionFactory_Reset")->isEnabled());
        // Returns while the dialog is still open, which is what allows the selection to change
        // underneath it.
        action(*w, "actionFactory_Reset")->trigger();
        FactorySettings *dialog = shownDialog<FactorySettings>(*w);
        QVERIFY(dialog);
        QCOMPARE(dialog->windowModality(), Qt::WindowModal); // open() makes it so
        if (change == QLatin1String("other"))
            selectLamps(*w, { otherDevice });
        else if (change == QLatin1String("both"))
            selectLamps(*w, { device, otherDevice });
        else if (change == QLatin1String("none"))
            selectLamps(*w, {});

        StdoutCapture capture;
        QTest::mouseClick(change == QLatin1String("no") ? child<QPushButton>(dialog, "noButton")
                                                        : child<QPushButton>(dialog, "yesButton"),
                          Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(lamp.requests(),
                 sent ? QStringList { QStringLiteral("/config.cgi?action=factoryreset") } : QStringList {});
        // The second lamp must stay untouched even where it is the selected one when Yes is
        // pressed.
        QCOMPARE(other.requests(), QStringList {});
        QCOMPARE(device->state(), sent ? DeviceStates::REBOOTING : DeviceStates::SEEN);
        QCOMPARE(capture.contains("Add device " + lamp.hostAndPort() + " to retrying devices"), sent);
        // Declining needs no message, but a Yes that is refused because the selection changed has
        // to be logged.
        if (!sent && change != QLatin1String("no"))
            QVERIFY(capture.contains(QStringLiteral("Factory reset not sent")));
    }

private:
    // A member, not a local of the test: the handler keeps pointing at it until cleanup(), which
    // runs after the test's locals are gone.
    UrlRecorder m_urls;
};

int main(int argc, char *argv[])
{
    // Comes before QApplication and the windows, so their sockets open inside the private network.
    // Where that is not possible the program returns 0, and the skipped run counts as passed.
    if (!TestNetns::enter(argc, argv, QStringLiteral("true"))) {
        qWarning("SKIP: private network namespaces are not available here");
        return 0;
    }
    QApplication app(argc, argv);
    TestDialogs test;
    // The exit code is the number of failed tests, so zero means success.
    return QTest::qExec(&test, argc, argv);
}

#include "test_dialogs.moc"
