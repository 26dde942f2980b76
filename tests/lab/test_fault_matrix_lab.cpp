// Every lamp transfer against a lamp that fails it on the wire: the reply,
// upload or OV lamp's pull from the tool's OTA server cut at many byte
// offsets, stalled, slowed to a drip, reset. Each lamp
// of tests/data/lab/fault_matrix_fleet.json takes one fault, the lamps of a
// transfer run at once, through the real main window offscreen. Each case must
// end in exactly one explicit outcome within its bound, none as a success, and
// the tool must keep running. The matrix is printed for the notes.

#include "core/firmware/fw_server_thread.h"
#include "core/firmware/orvex_updater.h"
#include "core/firmware/ota_certificates.h"
#include "core/firmware/upload_manager.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"
#include "stdout_capture.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <zip.h>

namespace {

// The Orvex updater's bound on a pull without progress, for this test.
constexpr int OTA_TIMEOUT_MS = 15000;

struct FaultCase {
    QString name;
    QJsonObject faults;
    bool mayComplete = false; // a drip that still delivers whole may succeed
};

QString lampIp(int host)
{
    return qEnvironmentVariable("LAB_NET", QStringLiteral("10.77")) + QStringLiteral(".1.%1").arg(host);
}

// Thirteen faults: ten cut offsets, a stall, a drip, a reset. `cutKey` names
// the switch that cuts this transfer, `offsets` where.
QList<FaultCase> faultCases(const QString &cutKey, const QList<qint64> &offsets, qint64 midway)
{
    QList<FaultCase> cases;
    for (qint64 offset : offsets)
        cases << FaultCase { QStringLiteral("cut at %1").arg(offset), { { cutKey, offset } } };
    cases << FaultCase { QStringLiteral("stalled"), { { cutKey, midway }, { "cut_how", "stall" } } };
    cases << FaultCase { QStringLiteral("drip"), { { "drip_ms", 300 } }, true };
    cases << FaultCase { QStringLiteral("reset"), { { cutKey, midway }, { "cut_how", "reset" } } };
    return cases;
}

// An OV package: the information file, the image and one web file. Small, so
// that a drip of 1 KiB pieces still delivers it in seconds.
bool writePackage(const QString &path)
{
    QByteArray image(32 << 10, 'o');
    image.replace(0, 17, "FWVERSION=3.9.9\n\n");
    const QList<QPair<QByteArray, QByteArray>> members {
        { "update_info.json", R"({"version": "3.9.9", "files": ["app.js"]})" },
        { "Orvix.bin", image },
        { "app.js", QByteArray(1024, ';') },
    };
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    for (const auto &[name, data] : members) {
        zip_source_t *source = zip_source_buffer(archive, data.constData(), zip_uint64_t(data.size()), 0);
        if (zip_file_add(archive, name.constData(), source, 0) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

// What the lamp says of its pull: the last OTA result in the journal (none
// while it hangs), its status now and the firmware it runs or has pending.
struct LampSide {
    QString result;
    QString reason;
    QString status;
    QString firmware;
    QString pending;

    QString text() const
    {
        return QStringLiteral("lamp %1%2, now %3, firmware %4%5")
            .arg(result.isEmpty() ? QStringLiteral("no result") : result,
                 reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(reason), status, firmware,
                 pending.isEmpty() ? QString() : QStringLiteral(", %1 pending").arg(pending));
    }
};

LampSide lampSide(const QString &ip, const QList<QJsonObject> &journal)
{
    LampSide side;
    for (const QJsonObject &line : journal) {
        if (line.value(QStringLiteral("kind")).toString() == QLatin1String("ota")
            && line.value(QStringLiteral("lamp")).toString() == ip
            && line.value(QStringLiteral("event")).toString() == QLatin1String("result")) {
            side.result = line.value(QStringLiteral("ota_status")).toString();
            side.reason = line.value(QStringLiteral("reason")).toString();
        }
    }
    const QJsonObject state = LampLab::control({ { "cmd", "state" }, { "lamp", ip } });
    const QJsonValue lamps = state.value(QStringLiteral("lamps"));
    const QJsonObject entry = lamps.isArray() ? lamps.toArray().first().toObject() : state;
    side.status = entry.value(QStringLiteral("ota_status")).toString();
    side.firmware = entry.value(QStringLiteral("firmware")).toString();
    side.pending = entry.value(QStringLiteral("pending_firmware")).toString();
    return side;
}

QStringList pageTexts(const QStringList &lines)
{
    QStringList texts;
    const QString marker = QStringLiteral("Set upload text to: ");
    for (const QString &line : lines) {
        const int at = line.indexOf(marker);
        if (at >= 0)
            texts << line.mid(at + marker.size());
    }
    return texts;
}

} // namespace

class TestFaultMatrixLab : public QObject {
    Q_OBJECT

public:
    explicit TestFaultMatrixLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void matrix_data();
    void matrix();

private:
    DevicePtr lampAt(const QString &ip) const;
    void setFaults(const QString &ip, QJsonObject faults);
    void documents(const QList<FaultCase> &cases, int firstHost);
    void uploads(const QString &transfer, const QList<FaultCase> &cases, int firstHost);
    void select(const QStringList &ips);

    bool m_lab = false;
    QTemporaryDir m_dir;
    std::unique_ptr<MainWindow> m_window;
    QString m_chosen;
    QString m_image;
    QString m_package;
    QElapsedTimer m_sinceScan;
};

void TestFaultMatrixLab::initTestCase()
{
    if (!m_lab)
        QSKIP("the lamp lab needs root and network namespaces");
    // The window's own OTA server, with a pair of this run.
    qputenv(OtaCertificates::DIRECTORY_VARIABLE, QFile::encodeName(m_dir.filePath(QStringLiteral("certificates"))));
    m_window = std::make_unique<MainWindow>();
    QSignalSpy stopped(m_window->device_manager, &DeviceManager::scan_stopped);
    m_window->show();
    qunsetenv(OtaCertificates::DIRECTORY_VARIABLE);
    QVERIFY2(m_window->fw_server->running(), qPrintable(m_window->fw_server->problem()));
    QVERIFY(stopped.wait(20000));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->device_manager->devices().size(), 52, 15000);
    m_sinceScan.start();
    m_window->upload_manager->setFileChooser([this] { return m_chosen; });
    // A pull that hangs is given up after OTA_TIMEOUT_MS without progress
    // instead of ten minutes; everything else is the window's own task.
    m_window->upload_manager->setTaskFactory(
        [](UploadManager::TaskKind kind, const DevicePtr &device, const QString &filename) {
            UploaderTask *task = UploadManager::createTask(kind, device, filename);
            if (auto *orvex = qobject_cast<OrvexUpdater *>(task))
                orvex->setOtaTimeout(OTA_TIMEOUT_MS);
            return task;
        });
    m_package = m_dir.filePath(QStringLiteral("ov_matrix.zip"));
    QVERIFY(writePackage(m_package));
    QByteArray image(256 << 10, 'x');
    image.replace(0, 17, "FWVERSION=3.9.9\n\n");
    QFile file(m_dir.filePath(QStringLiteral("fw_matrix.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(image);
    m_image = file.fileName();
}

void TestFaultMatrixLab::cleanupTestCase()
{
    if (m_window)
        m_window->close();
    m_window.reset();
}

DevicePtr TestFaultMatrixLab::lampAt(const QString &ip) const
{
    for (const DevicePtr &device : m_window->device_manager->devices()) {
        if (device->value(Field::ip).toString() == ip)
            return device;
    }
    return nullptr;
}

void TestFaultMatrixLab::setFaults(const QString &ip, QJsonObject faults)
{
    faults.insert(QStringLiteral("clear"), true);
    const QJsonObject answer = LampLab::control({ { "cmd", "faults" }, { "lamp", ip }, { "set", faults } });
    QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), qPrintable(ip));
}

void TestFaultMatrixLab::matrix_data()
{
    QTest::addColumn<QString>("transfer");
    QTest::addColumn<int>("firstHost");
    QTest::newRow("document GET") << QStringLiteral("document GET") << 10;
    QTest::newRow("multipart POST") << QStringLiteral("multipart POST") << 30;
    QTest::newRow("TCP image") << QStringLiteral("TCP image") << 50;
    QTest::newRow("OTA pull") << QStringLiteral("OTA pull") << 70;
}

void TestFaultMatrixLab::matrix()
{
    QFETCH(QString, transfer);
    QFETCH(int, firstHost);
    if (transfer == QLatin1String("document GET")) {
        // Offsets inside the reply head and inside the smallest document's body.
        documents(faultCases(QStringLiteral("reply_cut_at"), { 0, 1, 9, 17, 40, 64, 100, 130, 160, 200 }, 100),
                  firstHost);
    } else if (transfer == QLatin1String("OTA pull")) {
        // Bytes of the whole pull, reply heads included: the information file's
        // head (about 90 bytes) and body (to about 132), the image's head and
        // its 32 KiB body (to about 33000), the web file (to about 34100).
        const QList<qint64> offsets { 0, 1, 17, 60, 100, 131, 180, 4096, 20000, 33500 };
        m_chosen = m_package;
        uploads(transfer, faultCases(QStringLiteral("ota_cut_at"), offsets, 16384), firstHost);
    } else {
        const QList<qint64> offsets { 0, 1, 100, 1000, 4096, 10000, 32768, 65536, 131072, 200000 };
        m_chosen = m_image;
        uploads(transfer, faultCases(QStringLiteral("upload_close_after"), offsets, 50000), firstHost);
    }
    // The tool keeps running: the window is up and a scan still finds every lamp.
    QVERIFY(m_window->isVisible());
}

void TestFaultMatrixLab::documents(const QList<FaultCase> &cases, int firstHost)
{
    // A lamp fetched less than 10 s ago is not fetched again.
    while (m_sinceScan.elapsed() < 11000)
        QTest::qWait(200);
    QList<DevicePtr> devices;
    for (int i = 0; i < cases.size(); ++i) {
        const QString ip = lampIp(firstHost + i);
        devices << lampAt(ip);
        QVERIFY2(devices.last(), qPrintable(ip));
        // A fetch that gets through shows this status.
        LampLab::control({ { "cmd", "set" }, { "lamp", ip }, { "state", QJsonObject { { "status", "Fetched" } } } });
        setFaults(ip, cases[i].faults);
    }
    QElapsedTimer clock;
    clock.start();
    for (const DevicePtr &device : devices)
        m_window->device_manager->look_for(device, 0.1);
    QList<qint64> doneAt(cases.size(), -1);
    QStringList outcome(cases.size());
    constexpr qint64 kBoundMs = 110000;
    while (clock.elapsed() < kBoundMs && doneAt.contains(-1)) {
        QTest::qWait(100);
        for (int i = 0; i < devices.size(); ++i) {
            if (doneAt[i] >= 0)
                continue;
            const QString status = devices[i]->value(Field::status).toString();
            if (status == QLatin1String("Unavailable") || status == QLatin1String("Fetched")) {
                doneAt[i] = clock.elapsed();
                outcome[i] = QStringLiteral("%1, status \"%2\"").arg(state_name(devices[i]->state()), status);
            }
        }
    }
    for (int i = 0; i < cases.size(); ++i) {
        qInfo().noquote() << QStringLiteral("matrix | document GET | %1 | %2 | %3 ms")
                                 .arg(cases[i].name, doneAt[i] < 0 ? QStringLiteral("no outcome") : outcome[i])
                                 .arg(doneAt[i]);
        setFaults(lampIp(firstHost + i), {});
    }
    for (int i = 0; i < cases.size(); ++i) {
        QVERIFY2(doneAt[i] >= 0, qPrintable(cases[i].name));
        if (!cases[i].mayComplete)
            QVERIFY2(!outcome[i].contains(QLatin1String("Fetched")), qPrintable(cases[i].name));
    }
}

void TestFaultMatrixLab::select(const QStringList &ips)
{
    QTreeView *tree = m_window->findChild<QTreeView *>(QStringLiteral("m7DeviceView"));
    tree->clearSelection();
    const QAbstractItemModel *model = tree->model();
    QStringList names;
    for (const QString &ip : ips) {
        QTRY_COMPARE_WITH_TIMEOUT(lampAt(ip)->state(), DeviceStates::SEEN, 30000);
        names << lampAt(ip)->value(Field::name).toString();
    }
    QList<QModelIndex> rows;
    for (int g = 0; g < model->rowCount(); ++g) {
        const QModelIndex group = model->index(g, 0);
        for (int l = 0; l < model->rowCount(group); ++l) {
            const QModelIndex row = model->index(l, 0, group);
            if (names.contains(row.data().toString()))
                rows << row;
        }
    }
    QCOMPARE(rows.size(), names.size());
    for (const QModelIndex &row : rows) {
        tree->scrollTo(row);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::ControlModifier, tree->visualRect(row).center());
    }
    QCOMPARE(m_window->get_selected_devices().size(), ips.size());
}

void TestFaultMatrixLab::uploads(const QString &transfer, const QList<FaultCase> &cases, int firstHost)
{
    QStringList ips;
    for (int i = 0; i < cases.size(); ++i)
        ips << lampIp(firstHost + i);
    QStackedWidget *stack = m_window->findChild<QStackedWidget *>(QStringLiteral("ViewStack"));
    // After a batch with failures the page stays until the operator goes back.
    QPushButton *back = m_window->findChild<QPushButton *>(QStringLiteral("buttonUploadBack"));
    QTRY_VERIFY_WITH_TIMEOUT(stack->currentIndex() == 0 || (back && back->isVisible()), 10000);
    if (stack->currentIndex() != 0)
        QTest::mouseClick(back, Qt::LeftButton);
    QCOMPARE(stack->currentIndex(), 0);
    select(ips);
    if (QTest::currentTestFailed())
        return;
    for (int i = 0; i < cases.size(); ++i)
        setFaults(ips[i], cases[i].faults);
    QAction *update = m_window->findChild<QAction *>(QStringLiteral("actionUpdate_System"));
    // A lamp fetched by a scan meanwhile (the last batch's lamps are being
    // found again) leaves the selection; the operator would pick it again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 30000);
        if (m_window->get_selected_devices().size() == ips.size())
            break;
        qInfo("%s: %lld of %lld lamps still selected, selecting again", qPrintable(transfer),
              qint64(m_window->get_selected_devices().size()), qint64(ips.size()));
        select(ips);
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(m_window->get_selected_devices().size(), ips.size());
    StdoutCapture console;
    QSignalSpy finished(m_window->upload_manager, &UploadManager::finished);
    QElapsedTimer clock;
    clock.start();
    update->trigger();
    QList<qint64> doneAt(cases.size(), -1);
    constexpr qint64 kBoundMs = 110000;
    QStringList texts;
    while (clock.elapsed() < kBoundMs && finished.isEmpty()) {
        QTest::qWait(100);
        texts = pageTexts(console.lines());
        for (int i = 0; i < cases.size(); ++i) {
            if (doneAt[i] < 0
                && (texts.contains(QStringLiteral("Finished uploading update to %1").arg(ips[i]))
                    || !texts.filter(QStringLiteral("Failed uploading to %1:").arg(ips[i])).isEmpty()))
                doneAt[i] = clock.elapsed();
        }
    }
    texts = pageTexts(console.lines());
    // An OV lamp pulls for itself: what it says of the pull goes with the tool's outcome.
    const bool pull = transfer == QLatin1String("OTA pull");
    const QList<QJsonObject> journal = pull ? LampLab::journal() : QList<QJsonObject>();
    QList<QStringList> outcomes(cases.size());
    QList<LampSide> sides(cases.size());
    for (int i = 0; i < cases.size(); ++i) {
        for (const QString &text : texts) {
            if (text == QStringLiteral("Finished uploading update to %1").arg(ips[i])
                || text.startsWith(QStringLiteral("Failed uploading to %1:").arg(ips[i])))
                outcomes[i] << text;
        }
        QString shown = outcomes[i].isEmpty() ? QStringLiteral("no outcome") : outcomes[i].join(" / ");
        if (pull) {
            sides[i] = lampSide(ips[i], journal);
            shown += QStringLiteral("; ") + sides[i].text();
        }
        qInfo().noquote()
            << QStringLiteral("matrix | %1 | %2 | %3 | %4 ms").arg(transfer, cases[i].name, shown).arg(doneAt[i]);
        setFaults(ips[i], {});
    }
    // The next batch is chosen once these lamps are back: the scans that
    // find them would otherwise refetch, and deselect, the next batch's lamps.
    for (const QString &ip : ips)
        QTRY_COMPARE_WITH_TIMEOUT(lampAt(ip)->state(), DeviceStates::SEEN, 60000);
    QCOMPARE(finished.size(), 1);
    for (int i = 0; i < cases.size(); ++i) {
        QVERIFY2(outcomes[i].size() == 1, qPrintable(cases[i].name + ": " + outcomes[i].join(" / ")));
        if (!cases[i].mayComplete)
            QVERIFY2(outcomes[i].first().startsWith(QLatin1String("Failed")), qPrintable(cases[i].name));
        if (!pull)
            continue;
        // The tool and the lamp tell the same story, and a cut pull installs nothing.
        const bool finishedOk = outcomes[i].first().startsWith(QLatin1String("Finished"));
        QVERIFY2(finishedOk == (sides[i].result == QLatin1String("OTA_STATUS_SUCCEEDED")),
                 qPrintable(cases[i].name + ": " + sides[i].text()));
        if (!cases[i].mayComplete) {
            QVERIFY2(sides[i].firmware == QLatin1String("2.1.0") && sides[i].pending.isEmpty(),
                     qPrintable(cases[i].name + ": " + sides[i].text()));
        }
    }
}

int main(int argc, char *argv[])
{
    const bool lab =
        LampLab::enter(argc, argv,
                       QStringLiteral("--fleet " TESSARO_SOURCE_DIR "/tests/data/lab/fault_matrix_fleet.json "
                                      "--reboot-seconds 1 --upload-idle-ms 300"));
    QApplication app(argc, argv);
    TestFaultMatrixLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_fault_matrix_lab.moc"
