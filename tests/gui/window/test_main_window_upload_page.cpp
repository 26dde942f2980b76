// The upload page's widgets without the window: the firmware dialog (which
// family takes which file, the target version, the folder it remembers), the
// table with its failed-only switch, the buttons that follow their actions
// and the bar of a batch with failures.

#include "core/firmware/firmware_campaign_model.h"
#include "core/lamps/m7_device.h"
#include "gui/window/main_window_upload_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// The number goes into the address, the MAC and the name, so lamps with different numbers differ
// in all three; lamp(2) is named "Lamp 2", which the table checks rely on.
DevicePtr lamp(int n)
{
    return makeDevicePtr(new M7Device(n,
                                      Record { { "ip", QStringLiteral("10.77.1.%1").arg(n) },
                                               { "mac_eth_disco", QStringLiteral("64:1A:22:00:00:%1").arg(n) },
                                               { "fw_ver", "3.2.1" },
                                               { "model", "M7" },
                                               { "name", QStringLiteral("Lamp %1").arg(n) } }));
}

// What the dialog showed, and how it was answered.
struct Dialog {
    QString title;
    QStringList filters;
    // Stays empty when the dialog has no label named labelFirmwareKinds.
    QString hint;
    QString folder;
};

} // namespace

class TestMainWindowUploadPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs init() and cleanup() around every data row as well, so both firmwareDialog rows
    // start with new widgets.
    void init();
    void cleanup();
    void firmwareDialog_data();
    void firmwareDialog();
    void tableAndButtons();

private:
    // Runs chooseFirmware; the dialog is answered with `file` (cancelled when empty).
    FirmwareChoice choose(const FirmwareRequest &request, const QString &file, const QString &target, Dialog *seen);

    std::unique_ptr<QWidget> m_page;
    // Holds pointers to a label and a bar that m_page owns, so it is declared after m_page and
    // released before it.
    std::unique_ptr<MainWindowUploadPage> m_upload;
    // One directory for the whole run, not one per test: files from an earlier data row are still
    // there in the next.
    QTemporaryDir m_dir;
};

void TestMainWindowUploadPage::init()
{
    // The page's grid as the window's layout has it: label, bar, spacers.
    m_page = std::make_unique<QWidget>();
    auto *grid = new QGridLayout(m_page.get());
    grid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 0, 1);
    auto *label = new QLabel(m_page.get());
    grid->addWidget(label, 1, 1);
    auto *bar = new QProgressBar(m_page.get());
    bar->setObjectName(QStringLiteral("progressUpload"));
    grid->addWidget(bar, 2, 1);
    grid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 1);
    // Only the label and the bar are made here. The table, check box and buttons that the tests
    // look up under m_page come from MainWindowUploadPage.
    m_upload = std::make_unique<MainWindowUploadPage>(nullptr, label, bar);
}

void TestMainWindowUploadPage::cleanup()
{
    m_upload.reset();
    m_page.reset();
}

// chooseFirmware() returns only once its dialog is closed, so the answer has to come from a timer
// that fires inside the dialog's own event loop. The timer is therefore started before the call,
// and its lambda can use the locals by reference because they outlive the dialog.
FirmwareChoice TestMainWindowUploadPage::choose(const FirmwareRequest &request, const QString &file,
                                                const QString &target, Dialog *seen)
{
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        // Not open yet: the timer tries again 20 ms later. The object name has to match, or the
        // dialog is never answered.
        if (!dialog || dialog->objectName() != QLatin1String("firmwareDialog"))
            return;
        // Stopped before answering, so that a later tick cannot answer the same dialog twice.
        answer.stop();
        seen->title = dialog->windowTitle();
        seen->filters = dialog->nameFilters();
        // Read before a file name is typed, so this is the folder the dialog opened in.
        seen->folder = dialog->directory().absolutePath();
        if (auto *hint = dialog->findChild<QLabel *>(QStringLiteral("labelFirmwareKinds")))
            seen->hint = hint->text();
        if (file.isEmpty()) {
            QMetaObject::invokeMethod(dialog, "reject");
            return;
        }
        dialog->findChild<QLineEdit *>(QStringLiteral("editTargetVersion"))->setText(target);
        // fileNameEdit is the name field inside Qt's own file dialog; a native dialog has no such
        // child to find.
        dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(file);
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    answer.start(20);
    return m_upload->chooseFirmware(request);
}

void TestMainWindowUploadPage::firmwareDialog_data()
{
    // The kind travels as an int; firmwareDialog() casts it back and also uses the number in its
    // folder name.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("filter");
    QTest::newRow("image") << int(FirmwareRequest::Kind::Image) << "Select firmware image"
                           << "Firmware image (*.bin)";
    QTest::newRow("package") << int(FirmwareRequest::Kind::Package) << "Select firmware package"
                             << "Firmware package (*.zip)";
}

void TestMainWindowUploadPage::firmwareDialog()
{
    QFETCH(int, kind);
    QFETCH(QString, title);
    QFETCH(QString, filter);
    // A folder for each kind, since m_dir is shared: the second row cannot pass on the folder
    // remembered by the first.
    const QString folder = m_dir.filePath(QStringLiteral("firmware-%1").arg(kind));
    QVERIFY(QDir().mkpath(folder));
    // Both rows use fw.bin, although the package row filters for *.zip: the full path is typed in,
    // not picked from the filtered list.
    QFile file(folder + QStringLiteral("/fw.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    const FirmwareRequest request { FirmwareRequest::Kind(kind), 4, QStringLiteral("M7 lamps (4) take an image.") };

    Dialog seen;
    // The blanks around the version are deliberate: " 3.3.0 " must come back as "3.3.0".
    const FirmwareChoice choice = choose(request, file.fileName(), QStringLiteral(" 3.3.0 "), &seen);
    QCOMPARE(choice.path, file.fileName());
    QCOMPARE(choice.target, QStringLiteral("3.3.0"));
    QCOMPARE(seen.title, title);
    QCOMPARE(seen.filters.value(0), filter);
    QCOMPARE(seen.hint, request.hint);
    // The next dialog opens where the last file was, also after a restart.
    QCOMPARE(MainWindowUploadPage::lastFolder(), folder);
    Dialog again;
    // An empty file name makes choose() cancel. The choice then has no path, and the folder
    // remembered from the accepted dialog must survive.
    const FirmwareChoice cancelled = choose(request, QString(), QString(), &again);
    QCOMPARE(again.folder, folder);
    QVERIFY(cancelled.path.isEmpty());
    QCOMPARE(MainWindowUploadPage::lastFolder(), folder);
    // A folder that is gone is not offered.
    MainWindowUploadPage::setLastFolder(m_dir.filePath(QStringLiteral("gone")));
    // "gone" was never created under m_dir, so the path just set comes back as an empty string.
    QCOMPARE(MainWindowUploadPage::lastFolder(), QString());
}

void TestMainWindowUploadPage::tableAndButtons()
{
    FirmwareCampaignModel model;
    model.reset({ lamp(1), lamp(2), lamp(3) });
    // finish() takes a row counted from 0, not a lamp number: row 1 is "Lamp 2".
    model.finish(1, FirmwareCampaignModel::Result::Failed, QStringLiteral("did not come back within 60 s"), 0);
    m_upload->setCampaign(&model);
    // isVisible() is false for every child of a window that is not shown, so without this the
    // visibility checks below would say nothing about the widgets themselves.
    m_page->show();
    auto *table = m_page->findChild<QTableView *>(QStringLiteral("tableUploadLamps"));
    QVERIFY(table && table->isVisible());
    // This is the model the view shows, not the campaign model itself: its row count drops with
    // the filter while the campaign keeps its three lamps.
    QCOMPARE(table->model()->rowCount(), 3);
    // Batch order until a header is clicked.
    QCOMPARE(table->model()->index(0, FirmwareCampaignModel::Name).data().toString(), QStringLiteral("Lamp 1"));
    auto *onlyFailed = m_page->findChild<QCheckBox *>(QStringLiteral("checkUploadOnlyFailed"));
    onlyFailed->click();
    QCOMPARE(table->model()->rowCount(), 1);
    // Row 0 of the filtered view is row 1 of the campaign.
    QCOMPARE(table->model()->index(0, FirmwareCampaignModel::Name).data().toString(), QStringLiteral("Lamp 2"));
    // A row that fails later shows up in the filtered view at once.
    model.finish(2, FirmwareCampaignModel::Result::Failed, QStringLiteral("x"), 0);
    // Lamps 2 and 3 have failed by now; only Lamp 1 is filtered out.
    QCOMPARE(table->model()->rowCount(), 2);
    onlyFailed->click();
    QCOMPARE(table->model()->rowCount(), 3);

    int clicks = 0;
    const QStringList names { "buttonUploadCancel", "buttonUploadStop", "buttonUploadRetry", "buttonUploadReport",
                              "buttonUploadBack" };
    // No action is set yet, so all five buttons must be hidden although the page is shown.
    for (const QString &name : names)
        QVERIFY2(!m_page->findChild<QPushButton *>(name)->isVisible(), qPrintable(name));
    m_upload->setRetryAction([&] { ++clicks; });
    // The action clears itself while it is running, so setBackAction() is called again from within
    // the click it is handling.
    m_upload->setBackAction([&] { m_upload->setBackAction({}); });
    auto *retry = m_page->findChild<QPushButton *>(QStringLiteral("buttonUploadRetry"));
    auto *back = m_page->findChild<QPushButton *>(QStringLiteral("buttonUploadBack"));
    QCOMPARE(retry->text(), QStringLiteral("Retry failed lamps"));
    QCOMPARE(back->text(), QStringLiteral("Back to the lamps"));
    QTest::mouseClick(retry, Qt::LeftButton);
    QCOMPARE(clicks, 1);
    // An action that takes itself away hides its button.
    QTest::mouseClick(back, Qt::LeftButton);
    QVERIFY(!back->isVisible());
    // Retry still has its action: taking one action away must not hide the other button.
    QVERIFY(retry->isVisible());

    auto *bar = m_page->findChild<QProgressBar *>(QStringLiteral("progressUpload"));
    m_upload->setProgressFailed(true);
    QVERIFY(bar->property("failures").toBool());
    m_upload->setProgressFailed(false);
    // toBool() is false both for a property set to false and for one that is not there, so either
    // passes.
    QVERIFY(!bar->property("failures").toBool());
}

int main(int argc, char *argv[])
{
    // The remembered folder goes to a settings file of the test's own.
    QStandardPaths::setTestModeEnabled(true);
    // Created after test mode is switched on and before the test object, so the application
    // outlives all widgets of the test.
    QApplication app(argc, argv);
    TestMainWindowUploadPage test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_upload_page.moc"
