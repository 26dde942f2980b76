// A firmware campaign through the tool's real main window, offscreen, against
// the simulated greenhouse (tests/data/lab/firmware_campaign_fleet.json): the
// upload page's table of lamps with every route and every way a lamp fails,
// versions read back from the lamps, the summary that stays, Cancel, Retry
// failed lamps, the target version and the saved report. The file dialogs are
// replaced by choosers; the report dialog is answered as the operator would.

#include "core/commissioning/csv_codec.h"
#include "core/firmware/firmware_campaign_model.h"
#include "core/firmware/fw_server_thread.h"
#include "core/firmware/ota_certificates.h"
#include "core/firmware/upload_manager.h"
#include "core/registry/device_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"
#include "zip_writer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

namespace {

// The suffix must bring its own leading dot, since the two parts are joined as they are. LAB_NET
// replaces the first two octets.
QString lampIp(const char *suffix)
{
    return qEnvironmentVariable("LAB_NET", QStringLiteral("10.77")) + QLatin1String(suffix);
}

// An image with a version marker lampsim takes up.
QByteArray image(qint64 size, const QByteArray &version)
{
    // Leaving the bytes uninitialised is fine because the loop below writes every one of them.
    QByteArray bytes(size, Qt::Uninitialized);
    // Seeding with the size makes the content repeatable: two images of the same size differ only
    // in their marker, and a rerun gives the same bytes.
    QRandomGenerator rng { quint32(size) };
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(rng.bounded(256));
    // The marker overwrites the head of the image instead of being inserted, so the size stays
    // what the caller asked for. For "3.9.0" it covers 10 + 5 + 1 = 16 bytes.
    const QByteArray marker = "FWVERSION=" + version + "\n";
    bytes.replace(0, marker.size(), marker);
    return bytes;
}

// The firmware the simulated lamp runs now.
QString lampFirmware(const QString &ip)
{
    // Asks the simulator and not the tool's device list, which makes the answer independent
    // evidence against what the table shows. The first entry is taken as the lamp asked for; an
    // absent key ends as an empty string.
    const QJsonObject answer = LampLab::control({ { "cmd", "state" }, { "lamp", ip } });
    return answer.value(QStringLiteral("lamps"))
        .toArray()
        .first()
        .toObject()
        .value(QStringLiteral("firmware"))
        .toString();
}

// Reads the whole journal and keeps the entries of one kind from `ms` on. The bound is inclusive:
// with a mark of 5000 an entry at 5000 is returned and one at 4999 is not.
QList<QJsonObject> journalSince(qint64 ms, const QString &kind)
{
    QList<QJsonObject> lines;
    for (const QJsonObject &line : LampLab::journal()) {
        if (line.value(QStringLiteral("ms")).toDouble() >= double(ms) && line.value(QStringLiteral("kind")) == kind)
            lines << line;
    }
    return lines;
}

// The mark is the time of the newest journal entry, not a clock reading, so it is on the same
// scale journalSince compares with. An empty journal gives 0, which lets everything written later
// through.
qint64 journalNow()
{
    const QList<QJsonObject> all = LampLab::journal();
    return all.isEmpty() ? 0 : qint64(all.last().value(QStringLiteral("ms")).toDouble());
}

} // namespace

// The slots run in the order they are declared and share one window. reportEqualsTheTable reads
// the page that mixedBatchOutcomes leaves behind, and retryFailedLamps retries that batch's
// failures, so these three must stay together and in this order. The last two use lamps the
// earlier ones do not touch.
class TestFirmwareCampaignLab : public QObject {
    Q_OBJECT

public:
    explicit TestFirmwareCampaignLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void mixedBatchOutcomes();
    void reportEqualsTheTable();
    void retryFailedLamps();
    void cancelMidBatch();
    void targetVersionSkips();

private:
    // Gives null while the window does not list the lamp. Most callers dereference the result at
    // once, so select() first waits until it is there.
    DevicePtr lampAt(const QString &ip) const;
    void select(const QStringList &ips);
    // Selects the lamps, triggers Update System and waits for the batch's end.
    void runBatch(const QStringList &ips, int timeoutMs);
    void leaveUploadPage();
    void setFaults(const QString &ip, QJsonObject faults);
    // The model held by the upload manager. shownRow() goes through the table view's model
    // instead, where the filter box and sorting take effect.
    FirmwareCampaignModel *campaign() const { return m_window->upload_manager->campaign(); }
    // The row of the lamp at `ip` as the table shows it, column by column.
    QStringList shownRow(const QString &ip) const;
    // value() gives an empty string when the row is not shown, so a comparison fails with a
    // message instead of reading past the end of the list.
    QString shown(const QString &ip, int column) const { return shownRow(ip).value(column); }
    // Looks a widget or action up by its object name. A name that no longer matches gives null,
    // which the callers do not check.
    template<typename T> T *find(const char *name) const { return m_window->findChild<T *>(QLatin1String(name)); }

    bool m_lab = false;
    // Declared before the window, so it is destroyed after it: the images and the certificates
    // directory outlast their user.
    QTemporaryDir m_dir;
    std::unique_ptr<MainWindow> m_window;
    QString m_image;
    QString m_package;
    // The chooser reads both targets when it is called, so a test must set them before it triggers
    // the update. They keep their values from one test to the next.
    QString m_imageTarget;
    QString m_packageTarget;
    // Counts the chooser's calls, which shows that a batch asks once per kind of file and that a
    // retry does not ask at all.
    int m_requests = 0;
};

void TestFirmwareCampaignLab::initTestCase()
{
    // Skipping here skips all the tests. m_window then stays null, which is why cleanupTestCase
    // checks it.
    if (!m_lab)
        QSKIP("the lamp lab needs root and network namespaces");
    m_image = m_dir.filePath(QStringLiteral("m7_3.9.0.bin"));
    QFile file(m_image);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // 1 << 20 is 1048576 bytes. The close after it flushes them, so that the tool later reads the
    // whole image from disk.
    file.write(image(1 << 20, "3.9.0"));
    file.close();
    m_package = m_dir.filePath(QStringLiteral("ov_2.2.0.zip"));
    // The package states 2.2.0 twice: in the marker at the head of Orvix.bin and in
    // update_info.json.
    QVERIFY(writeZip(m_package,
                     { { "Orvix.bin", image(512 * 1024, "2.2.0") },
                       { "update_info.json", R"({"version": "2.2.0", "files": []})" } }));
    // The window's OTA server with a pair of this test's own.
    qputenv(OtaCertificates::DIRECTORY_VARIABLE, QFile::encodeName(m_dir.filePath(QStringLiteral("certificates"))));
    // The directory variable has to be set while the window is constructed, and is removed right
    // afterwards so that it does not linger in the environment.
    m_window = std::make_unique<MainWindow>();
    qunsetenv(OtaCertificates::DIRECTORY_VARIABLE);
    m_window->resize(1400, 900);
    // Made before show(), because a spy records only what is emitted after it was connected.
    QSignalSpy stopped(m_window->device_manager, &DeviceManager::scan_stopped);
    m_window->show();
    // The first scan has 20 s to stop; after that the list must settle at exactly 14 devices, so a
    // changed fleet needs a changed number here.
    QVERIFY(stopped.wait(20000));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->device_manager->devices().size(), 14, 15000);
    // The OV lamp is expected to take the OTA route, so the server must be up before the first
    // batch.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->fw_server->running(), 10000);
    // The lambda holds `this` and reads the members at each call, so later tests change the target
    // without installing a new chooser. A request of any kind other than Image gets the package.
    m_window->upload_manager->setFirmwareChooser([this](const FirmwareRequest &request) {
        ++m_requests;
        return request.kind == FirmwareRequest::Kind::Image ? FirmwareChoice { m_image, m_imageTarget }
                                                            : FirmwareChoice { m_package, m_packageTarget };
    });
    // Long enough for a lamp that restarts in 1 s, short enough to wait for.
    m_window->upload_manager->setComeBackBoundMs(30000);
}

void TestFirmwareCampaignLab::cleanupTestCase()
{
    // There is no window when the lab was skipped.
    if (m_window)
        m_window->close();
    // Destroyed here and not with the test object, so that the window goes before the test run
    // ends.
    m_window.reset();
}

DevicePtr TestFirmwareCampaignLab::lampAt(const QString &ip) const
{
    // Compares the address as text over the current device list, so a device that was replaced is
    // picked up at the next call.
    for (const DevicePtr &device : m_window->device_manager->devices()) {
        if (device->value(QStringLiteral("ip")).toString() == ip)
            return device;
    }
    return nullptr;
}

void TestFirmwareCampaignLab::select(const QStringList &ips)
{
    QTreeView *tree = find<QTreeView>("m7DeviceView");
    // The clicks below hold Ctrl, which toggles a row: one still selected from an earlier batch
    // would be switched off.
    tree->clearSelection();
    QStringList names;
    for (const QString &ip : ips) {
        // The check returns from select() alone when it fails. Callers therefore look at
        // currentTestFailed() before they go on.
        QTRY_VERIFY_WITH_TIMEOUT(lampAt(ip), 20000);
        names << lampAt(ip)->value(QStringLiteral("name")).toString();
    }
    // Each lamp gets up to 45 s of its own to come back from an earlier restart; the list as a
    // whole has no common limit.
    for (const QString &ip : ips)
        QTRY_COMPARE_WITH_TIMEOUT(lampAt(ip)->state(), DeviceStates::SEEN, 45000);
    const QAbstractItemModel *model = tree->model();
    QList<QModelIndex> rows;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // The lambda runs again at every try and must start from nothing. Without the clear,
            // two of three rows found twice would count as four and never match three.
            rows.clear();
            for (int g = 0; g < model->rowCount(); ++g) {
                const QModelIndex group = model->index(g, 0);
                for (int l = 0; l < model->rowCount(group); ++l) {
                    const QModelIndex row = model->index(l, 0, group);
                    // Rows are matched by their displayed name, so the lamps of the fleet need
                    // names that differ; a second row of the same name would make the count too
                    // large.
                    if (names.contains(row.data().toString()))
                        rows << row;
                }
            }
            return rows.size() == names.size();
        }(),
        20000);
    // scrollTo() comes first, since visualRect() of a row out of view lies outside the viewport
    // and the click would miss it.
    for (const QModelIndex &row : rows) {
        tree->scrollTo(row);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::ControlModifier, tree->visualRect(row).center());
    }
    // Checks the window's own view of the selection, which tells whether every click was taken.
    QCOMPARE(m_window->get_selected_devices().size(), ips.size());
}

void TestFirmwareCampaignLab::runBatch(const QStringList &ips, int timeoutMs)
{
    leaveUploadPage();
    select(ips);
    // A failed check in select() has only left that function; without this test the batch would
    // start with a wrong selection.
    if (QTest::currentTestFailed())
        return;
    QAction *update = find<QAction>("actionUpdate_System");
    // Connected before the trigger, so that even a batch that ends at once is counted.
    QSignalSpy finished(m_window->upload_manager, &UploadManager::finished);
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 30000);
    update->trigger();
    // Page 1 is the upload page and page 0 the lamp view. There is no waiting here: trigger() must
    // have switched the page by the time it returns.
    QCOMPARE(find<QStackedWidget>("ViewStack")->currentIndex(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, timeoutMs);
}

void TestFirmwareCampaignLab::leaveUploadPage()
{
    QStackedWidget *stack = find<QStackedWidget>("ViewStack");
    QPushButton *back = find<QPushButton>("buttonUploadBack");
    // On the lamp view already there is nothing to click, which lets each batch call this without
    // knowing where the last one ended.
    if (stack->currentIndex() != 0) {
        QTRY_VERIFY_WITH_TIMEOUT(back->isVisible(), 5000);
        QTest::mouseClick(back, Qt::LeftButton);
    }
    QCOMPARE(stack->currentIndex(), 0);
}

void TestFirmwareCampaignLab::setFaults(const QString &ip, QJsonObject faults)
{
    // "clear" goes with every request, so the given faults replace the earlier ones. An empty
    // object therefore leaves the lamp without faults.
    faults.insert(QStringLiteral("clear"), true);
    const QJsonObject answer = LampLab::control({ { "cmd", "faults" }, { "lamp", ip }, { "set", faults } });
    QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), qPrintable(ip));
}

QStringList TestFirmwareCampaignLab::shownRow(const QString &ip) const
{
    // Through the view's own model, as the operator reads it.
    const QAbstractItemModel *view = find<QTableView>("tableUploadLamps")->model();
    // The table has no address column to search, so the lamp's name is the key. The lamp must be
    // in the device list at this moment.
    const QString name = lampAt(ip)->value(QStringLiteral("name")).toString();
    for (int r = 0; r < view->rowCount(); ++r) {
        if (view->index(r, FirmwareCampaignModel::Name).data().toString() != name)
            continue;
        QStringList cells;
        // The cells keep the view's column order, which is why callers can index the result with
        // the column names of FirmwareCampaignModel.
        for (int c = 0; c < view->columnCount(); ++c)
            cells << view->index(r, c).data().toString();
        return cells;
    }
    // Empty when the lamp is not in the batch or its row is filtered out.
    return {};
}

void TestFirmwareCampaignLab::mixedBatchOutcomes()
{
    m_imageTarget = QStringLiteral("3.9.0");
    m_packageTarget = QStringLiteral("2.2.0");
    const QString http = lampIp(".1.1");
    const QString tcp = lampIp(".1.2");
    const QString ov = lampIp(".1.3");
    const QString wk = lampIp(".1.4");
    const QString cut = lampIp(".1.5");
    const QString old = lampIp(".1.6");
    const QString away = lampIp(".1.7");
    const QStringList all { http, tcp, ov, wk, cut, old, away };
    // What each lamp ran before the batch, taken from the simulator; the comparison after the
    // batch needs it.
    QHash<QString, QString> before;
    for (const QString &ip : all)
        before.insert(ip, lampFirmware(ip));
    // Set back so that the count covers this batch alone.
    m_requests = 0;
    runBatch(all, 180000);
    if (QTest::currentTestFailed())
        return;
    // One file per kind, each asked for once.
    QCOMPARE(m_requests, 2);

    // The cut lamp has no entry because the rest of its reason is not fixed wording; it is checked
    // by its prefix further down.
    struct Expected {
        QString ip;
        QString route;
        QString outcome;
        QString reason;
        QString firmware;
    };
    // The "30 s" follows from the bound of 30000 ms set in initTestCase and changes with it. The
    // WK lamp has no route, and the firmware column shows an arrow only for a lamp that was
    // updated.
    const QList<Expected> expected {
        { http, "HTTP", "updated", "updated 3.4.12 \u2192 3.9.0", "3.4.12 \u2192 3.9.0" },
        { tcp, "TCP", "updated", "updated 3.4.12 \u2192 3.9.0", "3.4.12 \u2192 3.9.0" },
        { ov, "OTA", "updated", "updated 2.1.0 \u2192 2.2.0", "2.1.0 \u2192 2.2.0" },
        { wk, "", "failed", "refused: WK lamps take no firmware from this tool", "1.8.3" },
        { old, "HTTP", "failed", "not applied: still 3.4.12", "3.4.12" },
        { away, "HTTP", "failed", "did not come back within 30 s", "3.4.12" },
    };
    for (const Expected &e : expected) {
        const QStringList row = shownRow(e.ip);
        // Guards the at() calls below, which may not be used on an empty list.
        QVERIFY2(!row.isEmpty(), qPrintable(e.ip));
        QCOMPARE(row.at(FirmwareCampaignModel::Route), e.route);
        QCOMPARE(row.at(FirmwareCampaignModel::Phase), QStringLiteral("done"));
        QCOMPARE(row.at(FirmwareCampaignModel::Outcome), e.outcome);
        QCOMPARE(row.at(FirmwareCampaignModel::Reason), e.reason);
        QCOMPARE(row.at(FirmwareCampaignModel::Firmware), e.firmware);
    }
    // The cut lamp: failed in plain words, no exception names, no port numbers.
    const QStringList cutRow = shownRow(cut);
    QCOMPARE(cutRow.at(FirmwareCampaignModel::Outcome), QStringLiteral("failed"));
    const QString cutReason = cutRow.at(FirmwareCampaignModel::Reason);
    QVERIFY2(cutReason.startsWith(QLatin1String("cut: ")), qPrintable(cutReason));
    // None is reported updated that is not: the lamps themselves say so.
    for (const QString &ip : all) {
        // The equality works both ways: a lamp shown as updated must run something new, and one
        // shown as failed must still run what it had. For the old-version lamp both sides are
        // false, as 3.4.12 stays 3.4.12.
        const bool updated = shown(ip, FirmwareCampaignModel::Outcome) == QLatin1String("updated");
        const QString now = lampFirmware(ip);
        QVERIFY2(updated == (now != before.value(ip)), qPrintable(ip + ": " + before.value(ip) + " -> " + now));
    }

    // The summary stays, the bar is not a plain success.
    QLabel *label = find<QLabel>("labelUpload");
    QProgressBar *bar = find<QProgressBar>("progressUpload");
    // The first line holds the counts, the second a heading, and the failed lamps follow. The
    // lines are kept to prove later that the text did not change.
    const QStringList lines = label->text().split(QLatin1Char('\n'));
    QCOMPARE(lines.value(0), QStringLiteral("3 updated, 4 failed, 0 left"));
    QCOMPARE(lines.value(1), QStringLiteral("4 of 7 lamps not updated:"));
    QVERIFY(lines.contains(QStringLiteral("Old version (%1): not applied: still 3.4.12").arg(old)));
    QCOMPARE(bar->text(), QStringLiteral("3 updated, 4 failed, 0 left"));
    // The bar is full although four lamps failed, because none is left; the "failures" property is
    // what marks the difference.
    QCOMPARE(bar->value(), 100);
    QVERIFY(bar->property("failures").toBool());
    QVERIFY(find<QPushButton>("buttonUploadRetry")->isVisible());
    QVERIFY(!find<QPushButton>("buttonUploadCancel")->isVisible());
    // qWait() keeps the event loop running, so a timer that left the page or changed the label
    // within 4 s would have fired before the checks below.
    QTest::qWait(4000);
    QCOMPARE(find<QStackedWidget>("ViewStack")->currentIndex(), 1);
    QCOMPARE(label->text(), lines.join(QLatin1Char('\n')));

    // The README's picture of the page, when asked for.
    if (const QString shot = qEnvironmentVariable("TESSARO_FIRMWARE_SCREENSHOT"); !shot.isEmpty())
        QVERIFY(m_window->grab().save(shot));

    // Only the failed rows, then all again.
    QTableView *table = find<QTableView>("tableUploadLamps");
    QCOMPARE(table->model()->rowCount(), 7);
    QCheckBox *onlyFailed = find<QCheckBox>("checkUploadOnlyFailed");
    onlyFailed->click();
    // The four are the WK, cut, old-version and away lamps.
    QCOMPARE(table->model()->rowCount(), 4);
    for (int r = 0; r < 4; ++r)
        QCOMPARE(table->model()->index(r, FirmwareCampaignModel::Outcome).data().toString(), QStringLiteral("failed"));
    // The box must end unticked: shownRow() reads through the filter and would find no row for an
    // updated lamp.
    onlyFailed->click();
    QCOMPARE(table->model()->rowCount(), 7);
    // Sorted by outcome as the operator clicks its header.
    table->sortByColumn(FirmwareCampaignModel::Outcome, Qt::AscendingOrder);
    // Ascending order puts "updated" above "failed", so the sort follows a ranking of outcomes and
    // not the alphabet.
    QCOMPARE(table->model()->index(0, FirmwareCampaignModel::Outcome).data().toString(), QStringLiteral("updated"));
    QCOMPARE(table->model()->index(6, FirmwareCampaignModel::Outcome).data().toString(), QStringLiteral("failed"));
}

void TestFirmwareCampaignLab::reportEqualsTheTable()
{
    // Works on the finished batch of mixedBatchOutcomes and starts none itself.
    QVERIFY(find<QStackedWidget>("ViewStack")->currentIndex() == 1);
    const QString path = m_dir.filePath(QStringLiteral("report.csv"));
    QFileDialog *seen = nullptr;
    // The click on the report button is expected to return only when the dialog is closed, so the
    // answer has to come from a timer that fires while the dialog is open.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, m_window.get(), [&] {
        auto *dialog = m_window->findChild<QFileDialog *>(QStringLiteral("reportDialog"));
        // Until the dialog is up this tick does nothing, and the next one 50 ms later looks again.
        if (!dialog || !dialog->isVisible())
            return;
        seen = dialog;
        // As the operator types it into the name field.
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(path);
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    answer.start(50);
    QTest::mouseClick(find<QPushButton>("buttonUploadReport"), Qt::LeftButton);
    answer.stop();
    // Proves that the dialog was shown and answered, and that the file was not written without
    // asking.
    QVERIFY(seen);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString text;
    QString error;
    QVERIFY2(CsvCodec::decodeUtf8(file.readAll(), &text, &error), qPrintable(error));
    // As a spreadsheet shows it: the formula guard taken off.
    QList<CsvCodec::Row> records;
    QVERIFY2(CsvCodec::parse(text, &records, &error), qPrintable(error));
    const QAbstractItemModel *table = campaign();
    // One record more than there are rows, for the header: seven lamps give eight records.
    QCOMPARE(records.size(), table->rowCount() + 1);
    for (int c = 0; c < table->columnCount(); ++c)
        QCOMPARE(records.at(0).fields.value(c), table->headerData(c, Qt::Horizontal).toString());
    // Row r stands in record r + 1. The rows are compared in the campaign model's order, although
    // the view was left sorted by outcome.
    for (int r = 0; r < table->rowCount(); ++r) {
        for (int c = 0; c < table->columnCount(); ++c)
            QCOMPARE(records.at(r + 1).fields.value(c), table->index(r, c).data().toString());
    }
}

void TestFirmwareCampaignLab::retryFailedLamps()
{
    const QString cut = lampIp(".1.5");
    const QString old = lampIp(".1.6");
    const QString away = lampIp(".1.7");
    for (const QString &ip : { cut, old, away })
        setFaults(ip, {});
    // The lamp that stayed away comes back on its new image by itself.
    QTRY_COMPARE_WITH_TIMEOUT(lampAt(away)->state(), DeviceStates::SEEN, 45000);
    // Being seen again is not enough. The tool's own record must show 3.9.0 before the click,
    // because the skip checked below depends on it.
    QTRY_COMPARE_WITH_TIMEOUT(lampAt(away)->value(QStringLiteral("fw_ver")).toString(), QStringLiteral("3.9.0"), 20000);
    for (const QString &ip : { cut, old })
        QTRY_COMPARE_WITH_TIMEOUT(lampAt(ip)->state(), DeviceStates::SEEN, 45000);
    // Kept to show that the retry does not call the chooser.
    const int requests = m_requests;
    QSignalSpy finished(m_window->upload_manager, &UploadManager::finished);
    QTest::mouseClick(find<QPushButton>("buttonUploadRetry"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 120000);
    // The same files, no dialog; the WK lamp is not offered again.
    QCOMPARE(m_requests, requests);
    // Four lamps had failed; without the WK lamp three are left.
    QCOMPARE(campaign()->rowCount(), 3);
    QCOMPARE(shown(cut, FirmwareCampaignModel::Reason), QStringLiteral("updated 3.4.12 \u2192 3.9.0"));
    QCOMPARE(shown(old, FirmwareCampaignModel::Reason), QStringLiteral("updated 3.4.12 \u2192 3.9.0"));
    // The target is still the 3.9.0 chosen for the first batch, and this lamp reached it after
    // that batch had given it up.
    QCOMPARE(shown(away, FirmwareCampaignModel::Reason), QStringLiteral("already on 3.9.0"));
    QCOMPARE(shown(away, FirmwareCampaignModel::Outcome), QStringLiteral("skipped"));
    for (const QString &ip : { cut, old, away })
        QCOMPARE(lampFirmware(ip), QStringLiteral("3.9.0"));
    // The skipped part is added when there is something to count; the first batch's summary had no
    // such part.
    QCOMPARE(find<QProgressBar>("progressUpload")->text(), QStringLiteral("2 updated, 0 failed, 0 left, 1 skipped"));
    QVERIFY(!find<QPushButton>("buttonUploadRetry")->isVisible());
}

void TestFirmwareCampaignLab::cancelMidBatch()
{
    // Without a target no lamp is skipped for its version, so all five belong to the batch.
    m_imageTarget.clear();
    QStringList queue;
    for (const char *suffix : { ".1.11", ".1.12", ".1.13", ".1.14", ".1.15" })
        queue << lampIp(suffix);
    // runBatch() would wait for the end, but this test has to act in the middle, so it takes the
    // same steps one by one.
    leaveUploadPage();
    select(queue);
    if (QTest::currentTestFailed())
        return;
    // Each lamp answers slowly, so that two of them are still queued at the click.
    for (const QString &ip : queue)
        setFaults(ip, { { "slow_ms", 2500 } });
    const qint64 since = journalNow();
    QSignalSpy finished(m_window->upload_manager, &UploadManager::finished);
    QAction *update = find<QAction>("actionUpdate_System");
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 30000);
    update->trigger();
    // Five lamps with three running at once leave two queued.
    QTRY_COMPARE_WITH_TIMEOUT(m_window->upload_manager->suspendedCount(), 2, 5000);
    QStringList running;
    QStringList queued;
    // The split must be made before the click, because Cancel changes the queued rows. The
    // conditional picks the list that the address is appended to.
    for (const QString &ip : queue)
        (shown(ip, FirmwareCampaignModel::Phase) == QLatin1String("queued") ? queued : running) << ip;
    QCOMPARE(queued.size(), 2);
    QPushButton *cancel = find<QPushButton>("buttonUploadCancel");
    QVERIFY(cancel->isVisible());
    QTest::mouseClick(cancel, Qt::LeftButton);
    for (const QString &ip : queued) {
        // Compared without waiting: Cancel settles the queued lamps within the click itself.
        QCOMPARE(shown(ip, FirmwareCampaignModel::Outcome), QStringLiteral("not started"));
        QCOMPARE(shown(ip, FirmwareCampaignModel::Reason), QStringLiteral("cancelled before it started"));
    }
    QVERIFY(!cancel->isVisible());
    QVERIFY(find<QPushButton>("buttonUploadStop")->isVisible());
    // Three lamps are still running, so the batch may not have ended yet.
    QCOMPARE(finished.size(), 0);
    // Back at full speed, so that the running lamps are found again in time.
    for (const QString &ip : queue)
        setFaults(ip, {});
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 120000);
    // The running lamps took their whole image and run it; the queued ones got nothing.
    for (const QString &ip : running) {
        QCOMPARE(shown(ip, FirmwareCampaignModel::Outcome), QStringLiteral("updated"));
        QCOMPARE(lampFirmware(ip), QStringLiteral("3.9.0"));
    }
    QSet<QString> uploaded;
    for (const QJsonObject &e : journalSince(since, QStringLiteral("http"))) {
        if (e.value(QStringLiteral("event")) == QLatin1String("upload")) {
            // An upload that Cancel had cut short would not end as "complete".
            QCOMPARE(e.value(QStringLiteral("end")).toString(), QStringLiteral("complete"));
            uploaded << e.value(QStringLiteral("lamp")).toString();
        }
    }
    // Comparing sets shows both that no running lamp lacks its upload and that no queued lamp got
    // one.
    QCOMPARE(uploaded, QSet<QString>(running.cbegin(), running.cend()));
    for (const QString &ip : queued)
        QCOMPARE(lampFirmware(ip), QStringLiteral("3.4.12"));
    QCOMPARE(find<QProgressBar>("progressUpload")->text(),
             QStringLiteral("3 updated, 0 failed, 0 left, 2 not started"));
    QVERIFY(!find<QPushButton>("buttonUploadStop")->isVisible());
}

void TestFirmwareCampaignLab::targetVersionSkips()
{
    // Set again because cancelMidBatch cleared it.
    m_imageTarget = QStringLiteral("3.9.0");
    const QString on = lampIp(".1.21");
    const QString below = lampIp(".1.22");
    const qint64 since = journalNow();
    runBatch({ on, below }, 90000);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(shown(on, FirmwareCampaignModel::Outcome), QStringLiteral("skipped"));
    QCOMPARE(shown(on, FirmwareCampaignModel::Reason), QStringLiteral("already on 3.9.0"));
    QCOMPARE(shown(below, FirmwareCampaignModel::Reason), QStringLiteral("updated 3.4.12 \u2192 3.9.0"));
    // Nothing went to the lamp already on the target.
    for (const QJsonObject &e : journalSince(since, QStringLiteral("http"))) {
        // Other requests to this lamp are allowed, such as reading its state; the upload path is
        // the one that must not appear.
        if (e.value(QStringLiteral("lamp")) == on)
            QVERIFY(e.value(QStringLiteral("path")) != QLatin1String("/upload.cgi"));
    }
    QCOMPARE(find<QProgressBar>("progressUpload")->text(), QStringLiteral("1 updated, 0 failed, 0 left, 1 skipped"));
    // A skipped lamp does not count as a failure.
    QVERIFY(!find<QProgressBar>("progressUpload")->property("failures").toBool());
}

int main(int argc, char *argv[])
{
    // The result decides whether the tests run or are skipped. The one-second restart given here
    // is what the 30 s bound for coming back is measured against.
    const bool lab =
        LampLab::enter(argc, argv,
                       QStringLiteral("--fleet " TESSARO_SOURCE_DIR "/tests/data/lab/firmware_campaign_fleet.json "
                                      "--reboot-seconds 1 --driver-seconds 1 --ota-seconds 2 --upload-idle-ms 300"));
    // The report dialog's folder is kept in settings: not the user's own.
    QStandardPaths::setTestModeEnabled(true);
    // Created before the test object and so destroyed after it: a window still held by the test
    // goes while the application exists.
    QApplication app(argc, argv);
    TestFirmwareCampaignLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_firmware_campaign_lab.moc"
