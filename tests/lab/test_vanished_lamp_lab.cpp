// Lamps that vanish in the middle of their update (lampsim's vanish_after: the
// lamp stops reading, says nothing more and leaves the network), one per
// update route, through the real main window offscreen against the simulated
// greenhouse (tests/data/lab/vanish_fleet.json). Each must fail within a
// bound an operator can wait for, with one plain line on the page. Prints how
// long each took from the moment the lamp vanished.

#include "core/firmware/ota_certificates.h"
#include "core/firmware/upload_manager.h"
#include "core/registry/device_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"
#include "stdout_capture.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <zip.h>

namespace {

// Longer than any lamp's bound before the change; a hang guard only.
constexpr int BATCH_GUARD_MS = 150000;
// Far more than the socket buffers on both sides hold, so that a lamp gone
// mid-image leaves the tool with data to send.
constexpr qint64 IMAGE_SIZE = 24 << 20;

QString lampIp(const char *suffix)
{
    return qEnvironmentVariable("LAB_NET", QStringLiteral("10.77")) + QLatin1String(suffix);
}

// Random bytes behind a version marker.
QByteArray image(qint64 size, const QByteArray &version)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator(quint32(size)).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    const QByteArray marker = "FWVERSION=" + version + "\n";
    bytes.replace(0, marker.size(), marker);
    return bytes;
}

bool writePackage(const QString &path, const QByteArray &firmware)
{
    const QByteArray info = R"({"version": "2.9.0", "files": ["app.js"]})";
    const QByteArray script = "function main() {}\n";
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    for (const auto &[name, bytes] : { std::pair { "update_info.json", &info }, std::pair { "Orvix.bin", &firmware },
                                       std::pair { "app.js", &script } }) {
        zip_source_t *source = zip_source_buffer(archive, bytes->constData(), zip_uint64_t(bytes->size()), 0);
        if (!source || zip_file_add(archive, name, source, 0) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

// Keeps the workstation's neighbour entry of a lamp after the lamp is gone,
// as for a lamp behind a router: a connection to it then times out instead
// of failing at once for want of an address to send to.
bool pinNeighbour(const QString &ip)
{
    QProcess show;
    show.start(QStringLiteral("ip"), { QStringLiteral("-j"), QStringLiteral("neigh"), QStringLiteral("show"), ip });
    if (!show.waitForFinished(5000))
        return false;
    const QJsonObject entry = QJsonDocument::fromJson(show.readAllStandardOutput()).array().first().toObject();
    const QString mac = entry.value(QStringLiteral("lladdr")).toString();
    const QString dev = entry.value(QStringLiteral("dev")).toString();
    if (mac.isEmpty() || dev.isEmpty())
        return false;
    QProcess pin;
    pin.start(QStringLiteral("ip"),
              { QStringLiteral("neigh"), QStringLiteral("replace"), ip, QStringLiteral("lladdr"), mac,
                QStringLiteral("dev"), dev, QStringLiteral("nud"), QStringLiteral("permanent") });
    return pin.waitForFinished(5000) && pin.exitCode() == 0;
}

} // namespace

class TestVanishedLampLab : public QObject {
    Q_OBJECT

public:
    explicit TestVanishedLampLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void vanishedLampFailsWithinItsBound_data();
    void vanishedLampFailsWithinItsBound();

private:
    DevicePtr lampAt(const QString &ip) const;
    void select(const QString &ip);
    // lampsim's clock (journal "ms") at this moment of the test's clock.
    qint64 simNow();

    bool m_lab = false;
    QTemporaryDir m_dir;
    std::unique_ptr<MainWindow> m_window;
    QString m_image;
    QString m_package;
    QElapsedTimer m_clock;
    qint64 m_simOffset = 0;
};

void TestVanishedLampLab::initTestCase()
{
    if (!m_lab)
        QSKIP("the lamp lab needs root and network namespaces");
    QVERIFY(m_dir.isValid());
    const QByteArray firmware = image(IMAGE_SIZE, "3.9.7");
    QFile file(m_dir.filePath(QStringLiteral("fw_vanish.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(firmware);
    file.close();
    m_image = file.fileName();
    m_package = m_dir.filePath(QStringLiteral("ov_vanish.zip"));
    QVERIFY(writePackage(m_package, image(4 << 20, "2.9.0")));

    qputenv(OtaCertificates::DIRECTORY_VARIABLE, QFile::encodeName(m_dir.filePath(QStringLiteral("certificates"))));
    m_window = std::make_unique<MainWindow>();
    QSignalSpy stopped(m_window->device_manager, &DeviceManager::scan_stopped);
    m_window->show();
    qunsetenv(OtaCertificates::DIRECTORY_VARIABLE);
    QVERIFY(stopped.wait(20000));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->device_manager->devices().size(), 3, 15000);
    for (const char *lamp : { ".1.71", ".1.72", ".1.73" })
        QVERIFY2(pinNeighbour(lampIp(lamp)), lamp);

    // The journal's clock against ours, through a mark written now.
    m_clock.start();
    const qint64 before = m_clock.elapsed();
    QVERIFY(LampLab::control({ { "cmd", "mark" }, { "text", "clock" } }).value(QStringLiteral("ok")).toBool());
    const qint64 after = m_clock.elapsed();
    const QList<QJsonObject> lines = LampLab::journal();
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.last().value(QStringLiteral("kind")).toString(), QStringLiteral("mark"));
    m_simOffset = qint64(lines.last().value(QStringLiteral("ms")).toDouble()) - (before + after) / 2;
}

void TestVanishedLampLab::cleanupTestCase()
{
    if (m_window)
        m_window->close();
    m_window.reset();
}

qint64 TestVanishedLampLab::simNow()
{
    return m_clock.elapsed() + m_simOffset;
}

DevicePtr TestVanishedLampLab::lampAt(const QString &ip) const
{
    for (const DevicePtr &device : m_window->device_manager->devices()) {
        if (device->value(QStringLiteral("ip")).toString() == ip)
            return device;
    }
    return nullptr;
}

void TestVanishedLampLab::select(const QString &ip)
{
    QTRY_VERIFY_WITH_TIMEOUT(lampAt(ip) && lampAt(ip)->state() == DeviceStates::SEEN, 45000);
    const QString name = lampAt(ip)->value(QStringLiteral("name")).toString();
    QTreeView *tree = m_window->findChild<QTreeView *>(QStringLiteral("m7DeviceView"));
    tree->clearSelection();
    QModelIndex row;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QAbstractItemModel *model = tree->model();
            for (int g = 0; g < model->rowCount(); ++g) {
                const QModelIndex group = model->index(g, 0);
                for (int l = 0; l < model->rowCount(group); ++l) {
                    if (model->index(l, 0, group).data().toString() == name)
                        row = model->index(l, 0, group);
                }
            }
            return row.isValid();
        }(),
        20000);
    tree->scrollTo(row);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(row).center());
    QCOMPARE(m_window->get_selected_devices().size(), 1);
}

void TestVanishedLampLab::vanishedLampFailsWithinItsBound_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("package");
    // Image bytes after which the lamp vanishes; -1: gone before the update.
    QTest::addColumn<qint64>("vanishAfter");
    // From the moment the lamp vanished to its line on the page.
    QTest::addColumn<int>("boundMs");
    QTest::addColumn<QString>("reason");
    const QString stoppedTaking = QStringLiteral("The lamp stopped responding: it took no data for 15 s");
    QTest::newRow("http route, mid-image") << lampIp(".1.71") << false << qint64(1 << 20) << 20000 << stoppedTaking;
    // The restart that the route sends whatever the transfer's outcome finds no lamp either.
    QTest::newRow("tcp route, mid-image") << lampIp(".1.72") << false << qint64(1 << 20) << 25000 << stoppedTaking;
    // The lamp's own time to check the image is not shortened: 30 s for its
    // verdict (the HTTP route's own bound ends the wait 5 s later).
    const QString noVerdict = QStringLiteral("The lamp stopped responding: no answer within %1 s after the image");
    const qint64 nearTheEnd = IMAGE_SIZE - (64 << 10);
    QTest::newRow("http route, after the image")
        << lampIp(".1.71") << false << nearTheEnd << 40000 << noVerdict.arg(35);
    QTest::newRow("tcp route, after the image") << lampIp(".1.72") << false << nearTheEnd << 40000 << noVerdict.arg(30);
    // Asked for its data port again every 3 s for a minute, after the probe
    // of its web server could not tell the route.
    QTest::newRow("tcp route, gone before the update")
        << lampIp(".1.72") << false << qint64(-1) << 85000
        << QStringLiteral("The lamp is not responding: its update service could not be reached");
    // The bound counts from the lamp's last status; the poll that finds it
    // over comes up to one poll and one request later.
    QTest::newRow("ov pull, mid-image") << lampIp(".1.73") << true << qint64(1 << 20) << 80000
                                        << QStringLiteral("The lamp stopped responding: it gave no status for 60 s");
}

// The lamp fails on its own line, within its bound, and says why in plain words.
void TestVanishedLampLab::vanishedLampFailsWithinItsBound()
{
    QFETCH(QString, ip);
    QFETCH(bool, package);
    QFETCH(qint64, vanishAfter);
    QFETCH(int, boundMs);
    QFETCH(QString, reason);
    QStackedWidget *stack = m_window->findChild<QStackedWidget *>(QStringLiteral("ViewStack"));
    QPushButton *back = m_window->findChild<QPushButton *>(QStringLiteral("buttonUploadBack"));
    if (stack->currentIndex() != 0 && back && back->isVisible())
        QTest::mouseClick(back, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(stack->currentIndex(), 0, 10000);
    select(ip);
    const QJsonObject set = vanishAfter >= 0
        ? QJsonObject { { "clear", true }, { "vanish_after", double(vanishAfter) } }
        : QJsonObject { { "clear", true }, { "silent", true } };
    const qint64 faultAt = simNow();
    QVERIFY(LampLab::control({ { "cmd", "faults" }, { "lamp", ip }, { "set", set } }).value("ok").toBool());
    m_window->upload_manager->setFileChooser([&] { return package ? m_package : m_image; });

    StdoutCapture console;
    QSignalSpy finished(m_window->upload_manager, &UploadManager::finished);
    const qint64 started = simNow();
    QAction *update = m_window->findChild<QAction *>(QStringLiteral("actionUpdate_System"));
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 30000);
    update->trigger();
    // The time of the lamp's line, as the console shows it first.
    const QString marker = QStringLiteral("Set upload text to: ");
    const QString failed = QStringLiteral("Failed uploading to %1: ").arg(ip);
    QString outcome;
    qint64 outcomeAt = -1;
    // The lamp's log lines and when they came, for where the time goes.
    QList<std::pair<qint64, QString>> timeline;
    qsizetype seen = 0;
    QElapsedTimer guard;
    guard.start();
    while (outcome.isEmpty() && guard.elapsed() < BATCH_GUARD_MS) {
        QTest::qWait(50);
        const QStringList lines = console.lines();
        for (qsizetype i = seen; i < lines.size(); ++i) {
            if (lines.at(i).contains(ip))
                timeline.append({ simNow(), lines.at(i) });
        }
        seen = lines.size();
        for (const QString &line : lines) {
            const int at = line.indexOf(marker);
            const QString text = at >= 0 ? line.mid(at + marker.size()) : QString();
            if (text.startsWith(failed) || text.startsWith(QStringLiteral("Finished uploading update to ") + ip)) {
                outcome = text;
                outcomeAt = simNow();
                break;
            }
        }
    }
    QVERIFY2(!outcome.isEmpty(), "no outcome within the guard");
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);

    qint64 vanishedAt = vanishAfter >= 0 ? -1 : faultAt;
    for (const QJsonObject &line : LampLab::journal()) {
        if (line.value(QStringLiteral("ms")).toDouble() >= double(started)
            && line.value(QStringLiteral("lamp")).toString() == ip
            && line.value(QStringLiteral("event")).toString() == QLatin1String("vanished"))
            vanishedAt = qint64(line.value(QStringLiteral("ms")).toDouble());
    }
    // Bring the lamp back for the next row before anything can fail here.
    QVERIFY(LampLab::control({ { "cmd", "faults" }, { "lamp", ip }, { "set", QJsonObject { { "clear", true } } } })
                .value("ok")
                .toBool());
    QVERIFY2(vanishedAt >= 0, "the lamp never vanished");
    const qint64 tookMs = outcomeAt - vanishedAt;
    qInfo("%s: failed %lld ms after it vanished (%lld ms after the start): %s", QTest::currentDataTag(),
          static_cast<long long>(tookMs), static_cast<long long>(outcomeAt - started), qPrintable(outcome));
    for (const auto &[at, line] : timeline)
        qInfo("  %+8.1f s  %s", double(at - vanishedAt) / 1000, qPrintable(line.left(160)));
    QCOMPARE(outcome, failed + reason);
    QVERIFY2(tookMs <= boundMs, qPrintable(QStringLiteral("%1 ms").arg(tookMs)));
    // The page's summary keeps the plain line, and the log says it without a call chain.
    const QString page = m_window->findChild<QLabel *>(QStringLiteral("labelUpload"))->text();
    QVERIFY2(page.contains(QStringLiteral("(%1): %2").arg(ip, reason)), qPrintable(page));
    QVERIFY(!console.contains(QStringLiteral("Call chain:")));
}

int main(int argc, char **argv)
{
    const bool lab = LampLab::enter(argc, argv,
                                    QStringLiteral("--fleet " TESSARO_SOURCE_DIR "/tests/data/lab/vanish_fleet.json "
                                                   "--reboot-seconds 2 --ota-seconds 2"));
    QApplication app(argc, argv);
    TestVanishedLampLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_vanished_lamp_lab.moc"
