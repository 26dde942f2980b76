// Firmware updates of M7 lamps through the tool's real main window, offscreen,
// against the simulated greenhouse (tests/data/lab/firmware_fleet.json): the
// operator selects lamps in the tree and chooses "Update System"; the file
// dialog is replaced by a chooser that names the test's image. Asserted on the
// upload page, the tool's console and lampsim's journal.

#include "core/firmware/firmware_campaign_model.h"
#include "core/firmware/upload_manager.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"
#include "stdout_capture.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

namespace {

// `suffix` is the rest of the address with its leading dot. The default network applies when
// LAB_NET is not set.
QString lampIp(const char *suffix)
{
    return qEnvironmentVariable("LAB_NET", QStringLiteral("10.77")) + QLatin1String(suffix);
}

// An image of `size` bytes with a version marker lampsim takes up.
QByteArray image(qint64 size, const QByteArray &version)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The size is the seed, so a given size gives the same random bytes in every run.
    QRandomGenerator rng(size);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(rng.bounded(256));
    const QByteArray marker = "FWVERSION=" + version + "\n";
    // Overwrites the first bytes and keeps the size: a marker for "3.9.1" takes 16 bytes. The
    // image must be at least as long as its marker.
    bytes.replace(0, marker.size(), marker);
    return bytes;
}

// Returns the entries of one kind in the journal's order, which the tests on command sequences
// rely on. An entry at exactly `ms` is included.
QList<QJsonObject> journalSince(qint64 ms, const QString &kind)
{
    QList<QJsonObject> lines;
    for (const QJsonObject &line : LampLab::journal()) {
        // JSON numbers are doubles, so the mark is converted for the comparison. An entry without
        // a time counts as 0.
        if (line.value(QStringLiteral("ms")).toDouble() >= double(ms) && line.value(QStringLiteral("kind")) == kind)
            lines << line;
    }
    return lines;
}

qint64 journalNow()
{
    const QList<QJsonObject> all = LampLab::journal();
    // The newest entry's own time serves as the mark, so no clock has to agree with the
    // simulator's. With nothing journalled yet the mark is 0 and later entries all pass.
    return all.isEmpty() ? 0 : qint64(all.last().value(QStringLiteral("ms")).toDouble());
}

// The outcome texts of the upload page, as the console shows them.
QStringList pageTexts(const StdoutCapture &console)
{
    QStringList texts;
    const QString marker = QStringLiteral("Set upload text to: ");
    for (const QString &line : console.lines()) {
        const int at = line.indexOf(marker);
        // Lines without the marker are other console output and are dropped. The order is kept, so
        // last() on the result is the latest text.
        if (at >= 0)
            texts << line.mid(at + marker.size());
    }
    return texts;
}

} // namespace

// One window serves all tests, and lamps keep the firmware they were given. The tests therefore
// write images with versions of their own, 3.9.1 to 3.9.6, so that a version read back can be told
// from that of an earlier test.
class TestFirmwareLab : public QObject {
    Q_OBJECT

public:
    explicit TestFirmwareLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void fiveLampsThreeAtOnceThenNewestFirst();
    void tcpRouteWithDriverUpdate();
    void faultyLampsFailOnTheirOwn_data();
    void faultyLampsFailOnTheirOwn();
    void unusableFile_data();
    void unusableFile();
    void wkLampInTheBatch();
    void ovPackageToM7Lamps();
    void failedLampsStayInView();
    void cancelThenStopEndsTricklingLamps();
    // Last: it closes the window.
    void closingDuringATricklingBatch();

private:
    // Null when no listed device has this address. The checks on state and version dereference the
    // result directly, so they need a lamp the scan has found.
    DevicePtr lampAt(const QString &ip) const;
    // Selects exactly these lamps with ctrl-clicks on their rows.
    void select(const QStringList &ips);
    // Selects, triggers "Update System" with `file` and waits for the batch's end.
    QStringList runBatch(const QStringList &ips, const QString &file, int timeoutMs);
    QString writeImage(const QString &name, const QByteArray &bytes);
    // Back to the lamp view with the page's Back button.
    void leaveUploadPage();
    // Replaces the lamp's faults with the given ones; an empty object removes them all.
    void setFaults(const QString &ip, QJsonObject faults);
    // Starts a batch over the two trickling lamps and waits until both hang
    // on their lamp: one in the data port's endless answer, one in the
    // shell's endless driver reply.
    void startTricklingBatch(QSignalSpy &finished);

    bool m_lab = false;
    // Outlives the window because it is declared before it, so the chosen image stays on disk as
    // long as an upload could read it.
    QTemporaryDir m_dir;
    std::unique_ptr<MainWindow> m_window;
    // What the file chooser returns when the batch asks. It must be set before the action is
    // triggered; an empty path acts as a cancelled dialog.
    QString m_chosen;
};

void TestFirmwareLab::initTestCase()
{
    // With no lab all tests are skipped and no window is created.
    if (!m_lab)
        QSKIP("the lamp lab needs root and network namespaces");
    m_window = std::make_unique<MainWindow>();
    // Connected before the window is shown, so that a scan started by showing it cannot stop
    // unrecorded.
    QSignalSpy stopped(m_window->device_manager, &DeviceManager::scan_stopped);
    m_window->show();
    QVERIFY(stopped.wait(20000));
    // Exactly 14 devices must be listed; the tests below look lamps up in this list.
    QTRY_COMPARE_WITH_TIMEOUT(m_window->device_manager->devices().size(), 14, 15000);
    m_window->upload_manager->setFileChooser([this] { return m_chosen; });
}

void TestFirmwareLab::cleanupTestCase()
{
    // Null after a skip, and also after the last test, which destroys the window itself.
    if (m_window)
        m_window->close();
    m_window.reset();
}

DevicePtr TestFirmwareLab::lampAt(const QString &ip) const
{
    // The list is searched afresh at each call, so a test never holds on to a device across a
    // restart.
    for (const DevicePtr &device : m_window->device_manager->devices()) {
        if (device->value(QStringLiteral("ip")).toString() == ip)
            return device;
    }
    return nullptr;
}

void TestFirmwareLab::select(const QStringList &ips)
{
    QTreeView *tree = m_window->findChild<QTreeView *>(QStringLiteral("m7DeviceView"));
    // Ctrl-clicks toggle, so the selection has to start empty.
    tree->clearSelection();
    const QAbstractItemModel *model = tree->model();
    QStringList names;
    for (const QString &ip : ips) {
        const DevicePtr device = lampAt(ip);
        // Unlike the wait for the state below, this does not retry: a lamp that is not in the list
        // fails the test at once.
        QVERIFY2(device, qPrintable(ip));
        names << device->value(QStringLiteral("name")).toString();
    }
    // A lamp that is restarting or being looked for cannot be selected; the
    // operator waits for it to be back, and so does the test.
    for (const QString &ip : ips)
        QTRY_COMPARE_WITH_TIMEOUT(lampAt(ip)->state(), DeviceStates::SEEN, 30000);
    QList<QModelIndex> rows;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // Rebuilt at each try, because a model index is valid only until the model changes and
            // a half-filled list would be counted twice.
            rows.clear();
            for (int g = 0; g < model->rowCount(); ++g) {
                const QModelIndex group = model->index(g, 0);
                // The tree has two levels: groups at the top and the lamps as their children.
                for (int l = 0; l < model->rowCount(group); ++l) {
                    const QModelIndex row = model->index(l, 0, group);
                    if (names.contains(row.data().toString()))
                        rows << row;
                }
            }
            // Equal counts mean that each name was found once, provided that no two lamps share a
            // name.
            return rows.size() == names.size();
        }(),
        20000);
    // Each row is brought into view before its rectangle is taken; a click outside the viewport
    // would select nothing.
    for (const QModelIndex &row : rows) {
        tree->scrollTo(row);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::ControlModifier, tree->visualRect(row).center());
    }
    // A lamp that did not accept its click shows up here, before a batch starts with too few
    // lamps.
    QCOMPARE(m_window->get_selected_devices().size(), ips.size());
}

// The waiting checks below sit in small lambdas because the QTRY macros contain a plain `return;`,
// which a function with a result cannot have. A failed wait is recorded as a test failure, but the
// code after it still runs.
QStringList TestFirmwareLab::runBatch(const QStringList &ips, const QString &file, int timeoutMs)
{
    QAction *update = m_window->findChild<QAction *>(QStringLiteral("actionUpdate_System"));
    // The previous batch's page gives way to the lamp view first.
    leaveUploadPage();
    select(ips);
    // select() returns nothing, so its failure is read from the test framework. The caller then
    // gets an empty list.
    if (QTest::currentTestFailed())
        return {};
    m_chosen = file;
    // Capturing starts after the selection, so the texts returned are those of this batch.
    StdoutCapture console;
    QSignalSpy finished(m_window->upload_manager, &UploadManager::finished);
    // A scan that runs (lamps of the last batch being found) holds the action.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 30000); }();
    // The capture, the spy and m_chosen must all be in place by now, since the chooser may be
    // called during the trigger itself.
    update->trigger();
    [&] { QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, timeoutMs); }();
    return pageTexts(console);
}

QString TestFirmwareLab::writeImage(const QString &name, const QByteArray &bytes)
{
    QFile file(m_dir.filePath(name));
    // An unwritable file gives an empty path, which the batch would then treat as no file picked.
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(bytes);
    // The file is flushed and closed when `file` goes out of scope, so the image is complete on
    // disk once the caller has the path.
    return file.fileName();
}

void TestFirmwareLab::leaveUploadPage()
{
    QStackedWidget *stack = m_window->findChild<QStackedWidget *>(QStringLiteral("ViewStack"));
    QPushButton *back = m_window->findChild<QPushButton *>(QStringLiteral("buttonUploadBack"));
    // Either condition will do: the lamp view is already shown, or the finished batch offers its
    // Back button.
    QTRY_VERIFY_WITH_TIMEOUT(stack->currentIndex() == 0 || (back && back->isVisible()), 5000);
    if (stack->currentIndex() != 0)
        QTest::mouseClick(back, Qt::LeftButton);
    QCOMPARE(stack->currentIndex(), 0);
}

void TestFirmwareLab::setFaults(const QString &ip, QJsonObject faults)
{
    // Inserted into the by-value copy, so the caller's object is unchanged and no fault from an
    // earlier test stays in force.
    faults.insert(QStringLiteral("clear"), true);
    const QJsonObject answer = LampLab::control({ { "cmd", "faults" }, { "lamp", ip }, { "set", faults } });
    QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), qPrintable(ip));
}

// Follows the steps of runBatch() by hand, because it has to look at the running and queued lamps
// right after the trigger.
void TestFirmwareLab::fiveLampsThreeAtOnceThenNewestFirst()
{
    // 3 << 20 is 3145728 bytes, enough for the progress bar to pass through values between empty
    // and full.
    const QByteArray bytes = image(3 << 20, "3.9.1");
    const QString file = writeImage(QStringLiteral("fw_batch.bin"), bytes);
    const QStringList ips { lampIp(".1.1"), lampIp(".1.2"), lampIp(".1.3"), lampIp(".1.4"), lampIp(".1.5") };
    QProgressBar *bar = m_window->findChild<QProgressBar *>(QStringLiteral("progressUpload"));
    QStackedWidget *stack = m_window->findChild<QStackedWidget *>(QStringLiteral("ViewStack"));
    QList<int> values;
    // The context object of the connection. It is declared after `values` and so destroyed first,
    // which ends the connection before the list it writes to is gone.
    QObject watcher;
    connect(bar, &QProgressBar::valueChanged, &watcher, [&](int value) { values << value; });
    QList<DevicePtr> order;
    const qint64 since = journalNow();

    QTRY_COMPARE_WITH_TIMEOUT(stack->currentIndex(), 0, 5000);
    select(ips);
    // The order of the window's selection is the order the lamps are queued in, and it need not be
    // that of `ips`. The expected start order is built from this list.
    order = m_window->get_selected_devices();
    m_chosen = file;
    StdoutCapture console;
    QSignalSpy finished(m_window->upload_manager, &UploadManager::finished);
    m_window->findChild<QAction *>(QStringLiteral("actionUpdate_System"))->trigger();
    QCOMPARE(stack->currentIndex(), 1);
    // Five lamps: three have a thread at work and two wait.
    QCOMPARE(m_window->upload_manager->threads().size(), 3);
    QCOMPARE(m_window->upload_manager->suspendedCount(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
    QElapsedTimer sinceEnd;
    sinceEnd.start();

    // Three at once, then the newest queued lamp first.
    QStringList started;
    for (const QString &line : console.lines()) {
        // The tool logs this line when a lamp's upload starts; the captured word is the lamp's
        // address.
        const QRegularExpression re(QStringLiteral("Upload .*fw_batch\\.bin to (\\S+), a M7 device"));
        const QRegularExpressionMatch m = re.match(line);
        if (m.hasMatch())
            started << m.captured(1);
    }
    QStringList expected;
    // Lamps 0, 1 and 2 start together and leave 3 and 4 queued. The queue is served from its
    // newest end, so 4 comes before 3.
    for (int i : { 0, 1, 2, 4, 3 })
        expected << order.at(i)->value(QStringLiteral("ip")).toString();
    QCOMPARE(started, expected);

    // Every lamp took the whole image, byte for byte, under its own name.
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    QSet<QString> uploaded;
    for (const QJsonObject &e : journalSince(since, QStringLiteral("http"))) {
        // The HTTP journal holds other requests as well; only uploads carry the fields checked
        // below.
        if (e.value(QStringLiteral("event")) != QLatin1String("upload"))
            continue;
        QCOMPARE(e.value(QStringLiteral("end")).toString(), QStringLiteral("complete"));
        QCOMPARE(e.value(QStringLiteral("filename")).toString(), QStringLiteral("fw_batch.bin"));
        QCOMPARE(qint64(e.value(QStringLiteral("bytes")).toDouble()), qint64(bytes.size()));
        QCOMPARE(e.value(QStringLiteral("sha256")).toString(), sha);
        uploaded << e.value(QStringLiteral("lamp")).toString();
    }
    // Equal sets mean that each of the five lamps took an upload and no other lamp did.
    QCOMPARE(uploaded, QSet<QString>(ips.cbegin(), ips.cend()));

    // Overall progress only goes forward and ends full.
    QVERIFY(values.size() >= 3);
    // Equal neighbours are allowed, a step back is not: 10, 40, 40, 100 passes and 40, 10 fails.
    QVERIFY(std::is_sorted(values.cbegin(), values.cend()));
    QCOMPARE(values.last(), 100);
    // Without this a bar that jumped from 0 straight to 100 would pass the checks on order and end
    // value.
    QVERIFY(std::any_of(values.cbegin(), values.cend(), [](int v) { return v > 0 && v < 100; }));
    const QStringList texts = pageTexts(console);
    QCOMPARE(texts.filter(QStringLiteral("Finished uploading update to ")).size(), 5);
    // The label must still show the last text that was logged, so nothing may have changed it
    // silently.
    QCOMPARE(m_window->findChild<QLabel *>(QStringLiteral("labelUpload"))->text(), texts.last());

    // The batch ends once every lamp is back on the new firmware; the page
    // stays with its summary until the operator goes back.
    for (const QString &ip : ips)
        QCOMPARE(lampAt(ip)->value(QStringLiteral("fw_ver")).toString(), QStringLiteral("3.9.1"));
    // The summary is the last text of the batch, after the five lines for the single lamps.
    QCOMPARE(texts.last(), QStringLiteral("5 updated, 0 failed, 0 left"));
    // Events are processed during the wait, so a page that closed itself by a timer would be
    // noticed.
    QTest::qWait(3500);
    QCOMPARE(stack->currentIndex(), 1);
    QVERIFY2(sinceEnd.elapsed() >= 3500, qPrintable(QString::number(sinceEnd.elapsed())));
    QVERIFY(m_window->findChild<QPushButton *>(QStringLiteral("buttonUploadBack"))->isVisible());
}

void TestFirmwareLab::tcpRouteWithDriverUpdate()
{
    const QByteArray bytes = image(1 << 20, "3.9.2");
    const QString file = writeImage(QStringLiteral("fw_tcp.bin"), bytes);
    const QString driverLamp = lampIp(".1.11");
    const QString plainLamp = lampIp(".1.12");
    const qint64 since = journalNow();
    const QStringList texts = runBatch({ driverLamp, plainLamp }, file, 60000);
    QVERIFY(texts.contains(QStringLiteral("Finished uploading update to %1").arg(driverLamp)));
    QVERIFY(texts.contains(QStringLiteral("Finished uploading update to %1").arg(plainLamp)));

    const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    // Commands are collected per lamp in journal order. The two lamps run at the same time, so
    // their entries may be interleaved.
    QHash<QString, QStringList> commands;
    QHash<QString, int> transfers;
    for (const QJsonObject &e : journalSince(since, QStringLiteral("tcp"))) {
        const QString lamp = e.value(QStringLiteral("lamp")).toString();
        if (e.value(QStringLiteral("event")) == QLatin1String("command"))
            commands[lamp] << e.value(QStringLiteral("command")).toString();
        if (e.value(QStringLiteral("event")) == QLatin1String("transfer")) {
            QCOMPARE(qint64(e.value(QStringLiteral("bytes")).toDouble()), qint64(bytes.size()));
            QCOMPARE(e.value(QStringLiteral("sha256")).toString(), sha);
            // Counted so that a second transfer to the same lamp fails the test, even if it
            // carried the right bytes.
            ++transfers[lamp];
        }
    }
    QCOMPARE(transfers.value(driverLamp), 1);
    QCOMPARE(transfers.value(plainLamp), 1);
    // The order is the point of the check: image first, then the drivers, then the restart. The
    // entry in brackets must stand before "updatedriverfw", so the tool has to wait until the
    // drivers have their firmware.
    QCOMPARE(commands.value(driverLamp),
             (QStringList { "uploadfirmware", "bye", "sendfwtodrivers", "(sendfwtodrivers finished)", "updatedriverfw",
                            "bye", "reboot new" }));
    // A lamp without drivers to update goes from the transfer straight to the restart.
    QCOMPARE(commands.value(plainLamp), (QStringList { "uploadfirmware", "bye", "reboot new" }));
    // The plain lamp names its own data port.
    bool ownPort = false;
    // The flag stays false when the plain lamp has no transfer at all, so the check also fails in
    // that case.
    for (const QJsonObject &e : journalSince(since, QStringLiteral("tcp"))) {
        if (e.value(QStringLiteral("lamp")) == plainLamp
            && e.value(QStringLiteral("event")) == QLatin1String("transfer"))
            ownPort = e.value(QStringLiteral("port")).toInt() == 50641;
    }
    QVERIFY(ownPort);
    // The update counts once the tool itself has read the new version back, which needs the lamp
    // to have restarted.
    for (const QString &ip : { driverLamp, plainLamp })
        QTRY_COMPARE_WITH_TIMEOUT(lampAt(ip)->value(QStringLiteral("fw_ver")).toString(), QStringLiteral("3.9.2"),
                                  30000);
}

// The message column has three meanings: "ok" for a lamp that is updated in the end, an empty
// string for a failure with any reason, and other text for the exact reason.
void TestFirmwareLab::faultyLampsFailOnTheirOwn_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("message");
    QTest::newRow("http lamp closes mid-upload") << lampIp(".1.13") << QString();
    QTest::newRow("tcp lamp closes mid-upload") << lampIp(".1.14") << QString();
    QTest::newRow("bad greeting twice, then fine") << lampIp(".1.15") << QStringLiteral("ok");
    QTest::newRow("bad greeting always") << lampIp(".1.16") << QStringLiteral("Wrong response from device");
    // The lamp's tab is shown escaped.
    QTest::newRow("tcp error reply") << lampIp(".1.17") << QStringLiteral("ERROR\\truntime image broken");
    QTest::newRow("http error reply") << lampIp(".1.18") << QStringLiteral("No updates pushed");
}

void TestFirmwareLab::faultyLampsFailOnTheirOwn()
{
    QFETCH(QString, ip);
    QFETCH(QString, message);
    const QString file = writeImage(QStringLiteral("fw_fault.bin"), image(1 << 20, "3.9.3"));
    // The same good lamp goes with every row. It takes the same version again each time, as no
    // target version is given.
    const QString good = lampIp(".1.1");
    const qint64 since = journalNow();
    const QStringList texts = runBatch({ ip, good }, file, 90000);
    // The healthy lamp of the same batch is updated whatever the other does.
    QVERIFY(texts.contains(QStringLiteral("Finished uploading update to %1").arg(good)));
    QStringList outcomes;
    for (const QString &text : texts) {
        // A success text ends in the address and a failure text has a colon after it. The space in
        // front and the end or colon behind keep an address ending in .1.1 from matching one
        // ending in .1.13.
        if (text.endsWith(QLatin1Char(' ') + ip) || text.contains(QLatin1Char(' ') + ip + QLatin1Char(':')))
            outcomes << text;
    }
    // One outcome per lamp: retries inside the upload may not be reported as failures of their
    // own.
    QCOMPARE(outcomes.size(), 1);
    // Two bad greetings and a good one make three connections. Only connects that journal a
    // greeting are counted, which leaves out those without one.
    if (message == QLatin1String("ok")) {
        QCOMPARE(outcomes.first(), QStringLiteral("Finished uploading update to %1").arg(ip));
        int greetings = 0;
        for (const QJsonObject &e : journalSince(since, QStringLiteral("tcp"))) {
            if (e.value(QStringLiteral("lamp")) == ip && e.value(QStringLiteral("event")) == QLatin1String("connect")
                && e.value(QStringLiteral("greeting")).isString())
                ++greetings;
        }
        QCOMPARE(greetings, 3);
    } else if (message.isEmpty()) {
        // The wording after the address is left open here, so only the beginning is compared.
        QVERIFY2(outcomes.first().startsWith(QStringLiteral("Failed uploading to %1: ").arg(ip)),
                 qPrintable(outcomes.first()));
    } else {
        QCOMPARE(outcomes.first(), QStringLiteral("Failed uploading to %1: %2").arg(ip, message));
    }
    // This lamp never greets properly, so the count shows where the tool gives up: after the fifth
    // greeting.
    if (ip == lampIp(".1.16")) {
        int greetings = 0;
        for (const QJsonObject &e : journalSince(since, QStringLiteral("tcp"))) {
            if (e.value(QStringLiteral("lamp")) == ip && e.value(QStringLiteral("event")) == QLatin1String("connect")
                && e.value(QStringLiteral("greeting")).isString())
                ++greetings;
        }
        QCOMPARE(greetings, 5);
    }
}

// The text column is the exact message, which starts with the full path for a file that was
// picked.
void TestFirmwareLab::unusableFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("ip");
    const QString missing = m_dir.filePath(QStringLiteral("missing.bin"));
    const QString empty = m_dir.filePath(QStringLiteral("empty.bin"));
    // Opening for writing creates the file with zero length; the temporary closes it at the end of
    // the statement.
    QFile(empty).open(QIODevice::WriteOnly);
    // A lamp of its own for each row: each is released and found again.
    QTest::newRow("empty") << empty << empty + QStringLiteral(" is empty") << lampIp(".1.2");
    QTest::newRow("missing") << missing << missing + QStringLiteral(" is not a valid file") << lampIp(".1.4");
    // The chooser hands back an empty path, as a cancelled dialog would.
    QTest::newRow("cancelled") << QString() << QStringLiteral("No file picked") << lampIp(".1.5");
}

void TestFirmwareLab::unusableFile()
{
    QFETCH(QString, file);
    QFETCH(QString, text);
    QFETCH(QString, ip);
    const qint64 since = journalNow();
    // Five seconds are enough, since the file is turned down before anything is sent and no
    // restart has to be awaited.
    const QStringList texts = runBatch({ ip }, file, 5000);
    QVERIFY(!texts.isEmpty());
    QCOMPARE(texts.last(), text);
    QCOMPARE(m_window->findChild<QLabel *>(QStringLiteral("labelUpload"))->text(), text);
    // Checked right after the batch: the lamp has been released and is being looked for, though it
    // was never contacted for an update.
    QCOMPARE(lampAt(ip)->state(), DeviceStates::SCANNING);
    // Nothing went to the lamp; it is found again.
    for (const QJsonObject &e : journalSince(since, QStringLiteral("http")))
        QVERIFY(e.value(QStringLiteral("path")) != QLatin1String("/upload.cgi"));
    // Leaves the lamp selectable for later tests.
    QTRY_COMPARE_WITH_TIMEOUT(lampAt(ip)->state(), DeviceStates::SEEN, 45000);
}

// A model that cannot be updated must fail by itself, with its own message, while the M7 lamp
// beside it is updated as usual.
void TestFirmwareLab::wkLampInTheBatch()
{
    const QString file = writeImage(QStringLiteral("fw_mixed.bin"), image(1 << 20, "3.9.4"));
    const QString wk = lampIp(".1.21");
    const QString m7 = lampIp(".1.3");
    const QStringList texts = runBatch({ wk, m7 }, file, 60000);
    QVERIFY(texts.contains(
        QStringLiteral("Failed uploading to %1: Unknown device model for uploading firmware: WK").arg(wk)));
    QVERIFY(texts.contains(QStringLiteral("Finished uploading update to %1").arg(m7)));
    // The refused lamp too must return to the seen state, although it got no firmware and has no
    // reason to restart.
    QTRY_COMPARE_WITH_TIMEOUT(lampAt(wk)->state(), DeviceStates::SEEN, 20000);
}

void TestFirmwareLab::ovPackageToM7Lamps()
{
    // What an OV package is: a ZIP archive, here under a name an operator might pick.
    const QString file = writeImage(QStringLiteral("ov_package.zip"), "PK\x03\x04" + image(300 * 1024, "2.2.0"));
    // One lamp of each route, because the refusal has to hold for both.
    const QString http = lampIp(".1.2");
    const QString tcp = lampIp(".1.12");
    const qint64 since = journalNow();
    // Recorded before the batch, since earlier tests have already changed these lamps' versions.
    QHash<QString, QString> versions;
    for (const QString &ip : { http, tcp })
        versions.insert(ip, lampAt(ip)->value(QStringLiteral("fw_ver")).toString());
    const QStringList texts = runBatch({ http, tcp }, file, 30000);
    for (const QString &ip : { http, tcp })
        QVERIFY2(texts.contains(
                     QStringLiteral("Failed uploading to %1: %2 is a ZIP archive (an OV package), not M7 firmware")
                         .arg(ip, file)),
                 qPrintable(texts.join(QLatin1Char('\n'))));
    // Nothing reached either lamp.
    for (const QJsonObject &e : journalSince(since, QStringLiteral("http")))
        QVERIFY(e.value(QStringLiteral("path")) != QLatin1String("/upload.cgi"));
    // Stricter than the HTTP check: not even a connection may be journalled, so the file must be
    // refused before the lamp is contacted.
    QVERIFY(journalSince(since, QStringLiteral("tcp")).isEmpty());
    for (const QString &ip : { http, tcp })
        QCOMPARE(lampAt(ip)->value(QStringLiteral("fw_ver")).toString(), versions.value(ip));
}

void TestFirmwareLab::failedLampsStayInView()
{
    const QString file = writeImage(QStringLiteral("fw_view.bin"), image(1 << 20, "3.9.5"));
    const QString cut = lampIp(".1.13");
    const QString error = lampIp(".1.18");
    const QString good = lampIp(".1.3");
    runBatch({ cut, error, good }, file, 60000);
    QStackedWidget *stack = m_window->findChild<QStackedWidget *>(QStringLiteral("ViewStack"));
    QLabel *label = m_window->findChild<QLabel *>(QStringLiteral("labelUpload"));
    QProgressBar *bar = m_window->findChild<QProgressBar *>(QStringLiteral("progressUpload"));
    QPushButton *back = m_window->findChild<QPushButton *>(QStringLiteral("buttonUploadBack"));
    QPushButton *cancel = m_window->findChild<QPushButton *>(QStringLiteral("buttonUploadCancel"));
    // The label is read directly, as the summary with its failed lamps spans several lines.
    const QStringList lines = label->text().split(QLatin1Char('\n'));
    QCOMPARE(lines.value(0), QStringLiteral("1 updated, 2 failed, 0 left"));
    QCOMPARE(lines.value(1), QStringLiteral("2 of 3 lamps not updated:"));
    // The counts, the heading and one line for each of the two failed lamps make four; the updated
    // lamp is not listed.
    QCOMPARE(lines.size(), 4);
    // The cut lamp's reason is left open, so the line is found by the lamp's name and address.
    QVERIFY2(lines.filter(QStringLiteral("Cut http (%1): ").arg(cut)).size() == 1, qPrintable(label->text()));
    QVERIFY(
        lines.contains(QStringLiteral("Error http (%1): refused: the lamp took nothing from the image").arg(error)));
    QCOMPARE(bar->text(), QStringLiteral("1 updated, 2 failed, 0 left"));
    // Full means that no lamp is left, not that all succeeded; the property below carries that
    // difference.
    QCOMPARE(bar->value(), 100);
    QVERIFY(bar->property("failures").toBool());
    QVERIFY(!cancel->isVisible());
    QVERIFY(back->isVisible());
    // The page does not go by itself.
    QTest::qWait(4500);
    QCOMPARE(stack->currentIndex(), 1);
    // The text is joined again from the lines saved before the wait, so a change in any of them
    // shows.
    QCOMPARE(label->text(), lines.join(QLatin1Char('\n')));
    QTest::mouseClick(back, Qt::LeftButton);
    QCOMPARE(stack->currentIndex(), 0);
    // The button belongs to the upload page and must not stay visible on the lamp view.
    QVERIFY(!back->isVisible());
}

// `finished` is connected by the caller before this runs, so that an early end of the batch is
// counted too. The faults stay set on return; the caller has to remove them.
void TestFirmwareLab::startTricklingBatch(QSignalSpy &finished)
{
    const QString file = writeImage(QStringLiteral("fw_trickle.bin"), image(256 * 1024, "3.9.6"));
    const QString shell = lampIp(".1.11");
    const QString data = lampIp(".1.12");
    leaveUploadPage();
    select({ shell, data });
    // Callers repeat this check after the call, since returning here does not stop them.
    if (QTest::currentTestFailed())
        return;
    // The faults are set after select(), which waits for both lamps to be seen and so needs them
    // to answer normally.
    setFaults(shell, { { "shell_trickle_ms", 150 } });
    setFaults(data, { { "data_trickle_ms", 1000 } });
    m_chosen = file;
    // Taken just before the trigger, because both lamps have TCP entries from earlier tests that
    // would satisfy the wait at once.
    const qint64 since = journalNow();
    QAction *update = m_window->findChild<QAction *>(QStringLiteral("actionUpdate_System"));
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 30000);
    update->trigger();
    // Both lamps have taken the image; the shell lamp is in its driver step.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // Both flags start false at each try and are worked out again from the journal since
            // the mark.
            bool shellInDrivers = false;
            bool dataAnswered = false;
            for (const QJsonObject &e : journalSince(since, QStringLiteral("tcp"))) {
                const QString lamp = e.value(QStringLiteral("lamp")).toString();
                // The driver command comes after the image transfer, so seeing it also shows that
                // this lamp has the whole image.
                if (lamp == shell && e.value(QStringLiteral("command")) == QLatin1String("sendfwtodrivers"))
                    shellInDrivers = true;
                if (lamp == data && e.value(QStringLiteral("event")) == QLatin1String("transfer"))
                    dataAnswered = true;
            }
            return shellInDrivers && dataAnswered;
        }(),
        90000);
    // Well past the point where a healthy lamp would have answered.
    QTest::qWait(8000);
    // Both lamps keep sending, so a timeout that starts again with every byte would never end the
    // batch. The tests that follow need it still running.
    QCOMPARE(finished.size(), 0);
}

void TestFirmwareLab::cancelThenStopEndsTricklingLamps()
{
    QSignalSpy finished(m_window->upload_manager, &UploadManager::finished);
    startTricklingBatch(finished);
    if (QTest::currentTestFailed())
        return;
    QPushButton *cancel = m_window->findChild<QPushButton *>(QStringLiteral("buttonUploadCancel"));
    QPushButton *stop = m_window->findChild<QPushButton *>(QStringLiteral("buttonUploadStop"));
    QVERIFY(cancel->isVisible());
    QVERIFY(!stop->isVisible());
    // Started after the batch is under way, so the texts are those from the click on Cancel
    // onwards.
    StdoutCapture console;
    // Cancel lets running lamps go on: nothing queued, so nothing ends yet.
    QTest::mouseClick(cancel, Qt::LeftButton);
    QVERIFY(!cancel->isVisible());
    // Stop is offered only after Cancel, as the second and harder step.
    QVERIFY(stop->isVisible());
    QTest::qWait(2000);
    QCOMPARE(finished.size(), 0);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(stop, Qt::LeftButton);
    // The batch must end although neither lamp ever completes its reply, so Stop has to break off
    // the waiting itself.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
    qInfo("Stop now with two trickling lamps: batch ended %lld ms after the click", clock.elapsed());
    // Both had their whole image: cut while the lamp was taking it in.
    FirmwareCampaignModel *table = m_window->upload_manager->campaign();
    // The row is found through the device pointer, so both lamps must still be in the device list.
    for (const QString &ip : { lampIp(".1.11"), lampIp(".1.12") })
        QCOMPARE(table->row(table->rowOf(lampAt(ip).get())).reason,
                 QStringLiteral("cut by Stop while the lamp was flashing"));
    const QStringList texts = pageTexts(console);
    for (const QString &ip : { lampIp(".1.11"), lampIp(".1.12") })
        QVERIFY2(texts.contains(QStringLiteral("Failed uploading to %1: Upload cancelled").arg(ip)),
                 qPrintable(texts.join(QLatin1Char('\n'))));
    // Cancelled lamps are not restarted.
    for (const QString &ip : { lampIp(".1.11"), lampIp(".1.12") }) {
        // The faults go first: a lamp still trickling its answers might not be found again in
        // time, and the next test selects the same two lamps.
        setFaults(ip, {});
        QTRY_COMPARE_WITH_TIMEOUT(lampAt(ip)->state(), DeviceStates::SEEN, 30000);
        // Both lamps received all of 3.9.6, but without a restart they go on running their earlier
        // firmware.
        QVERIFY(lampAt(ip)->value(QStringLiteral("fw_ver")).toString() != QLatin1String("3.9.6"));
    }
}

void TestFirmwareLab::closingDuringATricklingBatch()
{
    // Declared before the window is destroyed and never read after that; it is there for
    // startTricklingBatch().
    QSignalSpy finished(m_window->upload_manager, &UploadManager::finished);
    startTricklingBatch(finished);
    if (QTest::currentTestFailed())
        return;
    // What closing the window and a SIGTERM both do: close, then the window goes.
    QElapsedTimer clock;
    clock.start();
    m_window->close();
    // Destroying the window has to return although two uploads are waiting on replies without end.
    // If it did not, the test would hang here.
    m_window.reset();
    qInfo("Closing with two trickling lamps: the window was gone %lld ms after the close", clock.elapsed());
    // Talks to the simulator directly and so works without the window.
    for (const QString &ip : { lampIp(".1.11"), lampIp(".1.12") })
        setFaults(ip, {});
}

int main(int argc, char *argv[])
{
    // Sets up the lab before any Qt application object exists; false makes initTestCase skip the
    // tests. The short restart and driver times keep the batches within the tests' time limits.
    const bool lab = LampLab::enter(argc, argv,
                                    QStringLiteral("--fleet " TESSARO_SOURCE_DIR "/tests/data/lab/firmware_fleet.json "
                                                   "--reboot-seconds 1 --driver-seconds 1 --upload-idle-ms 300"));
    QApplication app(argc, argv);
    // Declared after the application and so destroyed before it, which matters when a failed test
    // leaves a window behind.
    TestFirmwareLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_firmware_lab.moc"
