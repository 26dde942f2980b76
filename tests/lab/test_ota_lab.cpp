// OV lamps of lampsim pull their firmware from the tool's real OTA file server
// on port 8443 of the lab workstation, triggered and followed by the Orvex
// updater; the main window starts that server, or says why it cannot, and
// updates an OV lamp that the operator selects.
#include "core/firmware/fw_server_thread.h"
#include "core/firmware/orvex_updater.h"
#include "core/firmware/ota_certificates.h"
#include "core/firmware/upload_manager.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"
#include "tree_test_device.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QMutex>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <sys/socket.h>
#include <zip.h>

namespace {

// Holds a package twice: as the archive at path, which the server and the updater use, and as the
// plain contents by member name, which verifyPulled hashes to tell what a lamp should have
// fetched.
struct Package {
    QString path;
    QHash<QString, QByteArray> members;
    // Compared with the firmware the lamp reports after its restart, so it must be the same
    // version that is written into the image and into update_info.json.
    QString version;
};

// Builds the archive and keeps its contents. The seed goes into the image and the extra files, so
// two packages differ in those members and a lamp served the wrong one is found out by its hashes.
Package makePackage(const QString &path, const QString &version, const QByteArray &seed, const QStringList &files)
{
    Package package { path, {}, version };
    QByteArray image = "FWVERSION=" + version.toLatin1() + "\n";
    // Each pass adds 256 bytes, a 32-byte hash repeated 8 times, made from the image's own tail so
    // that the blocks differ. Version "2.5.0" starts with 16 bytes, takes 8192 passes and ends at
    // 2,097,168 bytes, just over 2 MiB.
    while (image.size() < (2 << 20))
        image += QCryptographicHash::hash(image.right(64) + seed, QCryptographicHash::Sha256).repeated(8);
    package.members.insert(QStringLiteral("Orvix.bin"), image);
    package.members.insert(QStringLiteral("update_info.json"),
                           QStringLiteral(R"({"version": "%1", "files": ["%2"]})")
                               .arg(version, files.join(QStringLiteral("\", \"")))
                               .toUtf8());
    // The contents carry the file's own name, so two files swapped within one package would show
    // up as well.
    for (const QString &file : files)
        package.members.insert(file, "/* " + file.toUtf8() + ' ' + seed + " */\n");
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (auto it = package.members.cbegin(); it != package.members.cend(); ++it) {
        // The last argument 0 leaves the buffer with the caller: libzip doesn't copy it and reads
        // it only in zip_close. The members must therefore stay unchanged until then.
        zip_source_t *source = zip_source_buffer(archive, it->constData(), zip_uint64_t(it->size()), 0);
        zip_file_add(archive, it.key().toUtf8().constData(), source, 0);
    }
    // The archive is written to disk here and not by the calls above, so path can't be used
    // earlier.
    zip_close(archive);
    return package;
}

// Gives lower-case hex, the form that is compared directly with the sha256 text in the lamp's
// journal lines.
QString sha256(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Covers the whole journal since the lab began, not just the current test. A test that expects a
// fresh pull, or none, needs a lamp that has not pulled before, or has to compare counts.
QList<QJsonObject> otaLines(const QString &lamp)
{
    QList<QJsonObject> lines;
    for (const QJsonObject &line : LampLab::journal()) {
        if (line.value(QStringLiteral("kind")).toString() == QLatin1String("ota")
            && line.value(QStringLiteral("lamp")).toString() == lamp)
            lines << line;
    }
    return lines;
}

QString firmwareOf(const QString &lamp)
{
    const QJsonObject answer =
        LampLab::control({ { QStringLiteral("cmd"), QStringLiteral("state") }, { QStringLiteral("lamp"), lamp } });
    // The answer may hold a list of lamps or be the lamp's entry itself; both are accepted. An
    // answer without a version gives an empty string, so a polling comparison just goes on trying.
    const QJsonValue lamps = answer.value(QStringLiteral("lamps"));
    const QJsonObject entry = lamps.isArray() ? lamps.toArray().first().toObject() : answer;
    return entry.value(QStringLiteral("firmware")).toString();
}

// One updater on its own worker thread, as the upload manager runs it.
class Update {
public:
    // The task gets no parent, because Qt doesn't move an object with a parent to another thread.
    // Signals are connected before the thread starts and _start is emitted last, so no outcome can
    // be missed.
    Update(const QString &ip, const QString &package)
        : task(new OrvexUpdater(makeLamp(1, { { Field::ip, ip } }), package))
    {
        // The context object lives in the thread that made the Update, so the worker's signals are
        // queued to it. The fields are then written and read in one thread and need no lock, but
        // they change only while that thread runs its event loop.
        QObject::connect(task, &OrvexUpdater::_upload_done, &context, [this](bool ok, const QString &text) {
            successful = ok;
            message = text;
            ++outcomes;
        });
        QObject::connect(task, &OrvexUpdater::_stopped, &context, [this] { stopped = true; });
        task->moveToThread(&thread);
        thread.start();
        Q_EMIT task->_start();
    }
    // The task belongs to the worker thread, so its deletion is handed to that thread before it is
    // told to quit. The wait is needed because destroying a QThread that still runs aborts the
    // program.
    ~Update()
    {
        QMetaObject::invokeMethod(task, &QObject::deleteLater);
        thread.quit();
        thread.wait();
    }

    QObject context;
    QThread thread;
    OrvexUpdater *task;
    bool successful = false;
    // Set by _stopped, apart from the outcome in successful. waitAll waits for this one, so that
    // the tests read the result after the updater has ended.
    bool stopped = false;
    // Counts results instead of noting that there was one, so that a second report for the same
    // update can be noticed.
    int outcomes = 0;
    QString message;
};

// qWait runs the event loop, which delivers the queued signals that set stopped; a plain sleep
// would wait in vain. The state is asked once more at the end, so an update that stops during the
// last pause still counts.
bool waitAll(const QList<Update *> &updates, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    const auto done = [&] {
        return std::all_of(updates.cbegin(), updates.cend(), [](const Update *u) { return u->stopped; });
    };
    while (!done() && clock.elapsed() < timeoutMs)
        QTest::qWait(100);
    return done();
}

// One HTTPS GET from the workstation itself; the raw reply.
QByteArray httpsGet(const QString &host, quint16 port, const QByteArray &target)
{
    QSslSocket socket;
    QByteArray reply;
    QObject::connect(&socket, &QSslSocket::readyRead, [&] { reply += socket.readAll(); });
    // The pair is made by the installation itself and no authority vouches for it, so an ordinary
    // peer check would end the handshake.
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(host, port);
    if (!socket.waitForEncrypted(5000))
        return {};
    // "Connection: close" asks the server to hang up after its reply. That is what ends the loop
    // below; otherwise it would run for its full 10 seconds.
    socket.write("GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    QElapsedTimer clock;
    clock.start();
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000)
        socket.waitForReadyRead(200);
    return reply;
}

// Selects the lamp of that name in the window's tree with a click.
bool selectLamp(MainWindow &w, const QString &name)
{
    QTreeView *tree = w.findChild<QTreeView *>(QStringLiteral("m7DeviceView"));
    QModelIndex row;
    QElapsedTimer clock;
    clock.start();
    while (!row.isValid() && clock.elapsed() < 20000) {
        // Rows are looked up afresh in each pass, because the scan is still filling the tree. An
        // empty tree or a missing group just means another try, up to 20 seconds.
        const QAbstractItemModel *model = tree->model();
        for (int g = 0; g < model->rowCount(); ++g) {
            const QModelIndex group = model->index(g, 0);
            for (int l = 0; l < model->rowCount(group); ++l) {
                if (model->index(l, 0, group).data().toString() == name)
                    row = model->index(l, 0, group);
            }
        }
        if (!row.isValid())
            QTest::qWait(100);
    }
    if (!row.isValid())
        return false;
    // The rectangle of a row that is scrolled out of sight lies outside the viewport, and a click
    // there would miss it.
    tree->scrollTo(row);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(row).center());
    // Confirms that the click took effect: exactly one device must be selected, so a group row or
    // an empty spot would give false.
    return w.get_selected_devices().size() == 1;
}

// Runs the system update action on the selected lamps with `package`; true once the batch has ended.
bool updateSelected(MainWindow &w, const QString &package, int timeoutMs)
{
    // Stands in for the file dialog, which would otherwise block the test. The path is captured by
    // value, since the manager keeps the function after this helper has returned.
    w.upload_manager->setFileChooser([package] { return package; });
    QSignalSpy finished(w.upload_manager, &UploadManager::finished);
    QAction *update = w.findChild<QAction *>(QStringLiteral("actionUpdate_System"));
    QElapsedTimer clock;
    clock.start();
    // If the action is still disabled after 30 seconds, trigger() does nothing and the wait for
    // the batch runs out, so the caller gets false.
    while (!update->isEnabled() && clock.elapsed() < 30000)
        QTest::qWait(100);
    update->trigger();
    // A refused package can end the batch while trigger() is still running. The spy has then
    // already recorded the signal, and waiting for another would only time out.
    return !finished.isEmpty() || finished.wait(timeoutMs);
}

} // namespace

// The tests share the certificates and the two packages made in initTestCase, and the simulated
// lamps with their journal. Tests that need a server start it themselves, or let a MainWindow do
// so, and it goes away with them, as the port is the same each time.
class TestOtaLab : public QObject {
    Q_OBJECT

public:
    explicit TestOtaLab(bool lab)
        : m_lab(lab)
    {
    }

private:
    bool m_lab = false;
    QTemporaryDir m_dir;
    OtaCertificates::Pair m_pair;
    Package m_a, m_b;
    // Guards m_packages, which the tests fill while the server may be asking for an address
    // through lookup on its own thread.
    QMutex m_mutex;
    QHash<QString, QString> m_packages;

    // An address that has no package gives an empty string.
    QString lookup(const QString &ip)
    {
        QMutexLocker locker(&m_mutex);
        return m_packages.value(ip);
    }
    // Replaces an earlier package for the same address. It must come before the lamp is told to
    // update, since the server asks for the path when the lamp's requests arrive.
    void assign(const QString &ip, const Package &package)
    {
        QMutexLocker locker(&m_mutex);
        m_packages.insert(ip, package.path);
    }
    // Returns null when the server can't start, for instance because the port is taken, so callers
    // check the result first. The callback uses this object, which therefore has to outlive the
    // server.
    std::unique_ptr<FwServerThread> startServer()
    {
        auto server = std::make_unique<FwServerThread>([this](const QString &ip) { return lookup(ip); });
        if (!server->start(QHostAddress::AnyIPv4, FwServer::PORT, m_pair.certificate, m_pair.key))
            return nullptr;
        return server;
    }

    // The lamp fetched exactly its own package's members, and ran the update.
    void verifyPulled(const QString &lamp, const Package &package)
    {
        // The first line must be the start of this very pull, so the method suits only a lamp that
        // has not pulled before in this run. A failed check marks the test as failed but returns
        // only from here.
        const QList<QJsonObject> lines = otaLines(lamp);
        QVERIFY(!lines.isEmpty());
        const QJsonObject start = lines.first();
        QCOMPARE(start.value(QStringLiteral("event")).toString(), QStringLiteral("start"));
        QCOMPARE(start.value(QStringLiteral("server")).toString(), LampLab::workstationAddress());
        QCOMPARE(start.value(QStringLiteral("port")).toInt(), 8443);
        QCOMPARE(start.value(QStringLiteral("type")).toString(), QStringLiteral("LAMP_TYPE_ORVEX"));
        QHash<QString, QString> fetched;
        for (const QJsonObject &line : lines) {
            if (line.value(QStringLiteral("event")).toString() != QLatin1String("fetch"))
                continue;
            QCOMPARE(line.value(QStringLiteral("status")).toInt(), 200);
            fetched.insert(line.value(QStringLiteral("url")).toString().section(QLatin1Char('/'), 3),
                           line.value(QStringLiteral("sha256")).toString());
        }
        QHash<QString, QString> expected { { QStringLiteral("ota/info?type=LAMP_TYPE_ORVEX"),
                                             sha256(package.members.value(QStringLiteral("update_info.json"))) },
                                           { QStringLiteral("ota/firmware/Orvix.bin"),
                                             sha256(package.members.value(QStringLiteral("Orvix.bin"))) } };
        // The image and update_info.json have paths of their own and are already listed, so only
        // web files are added here. Package a ends up with four entries and package b with three.
        for (auto it = package.members.cbegin(); it != package.members.cend(); ++it) {
            if (it.key().endsWith(QLatin1String(".js")) || it.key().endsWith(QLatin1String(".html")))
                expected.insert(QStringLiteral("ota/files/") + it.key(), sha256(it.value()));
        }
        // The whole maps are compared, so a file that is missing, extra or has the wrong contents
        // fails the test. A file fetched twice still counts once, as the path is the key.
        QCOMPARE(fetched, expected);
        QCOMPARE(lines.last().value(QStringLiteral("ota_status")).toString(), QStringLiteral("OTA_STATUS_SUCCEEDED"));
        // Restarted into the new firmware by the updater's reboot.
        QTRY_COMPARE_WITH_TIMEOUT(firmwareOf(lamp), package.version, 20000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
        QVERIFY(m_dir.isValid());
        QVERIFY(OtaCertificates::generate(m_dir.filePath(QStringLiteral("certificates"))));
        // The pair is generated once and handed to each server that startServer makes. The windows
        // further down use directories of their own instead.
        m_pair = OtaCertificates::load(m_dir.filePath(QStringLiteral("certificates")));
        // The packages differ in version, seed and list of files, so a mix-up between them shows
        // in the hashes, in the set of paths and in the version after the restart.
        m_a = makePackage(m_dir.filePath(QStringLiteral("a.zip")), QStringLiteral("2.5.0"), "a",
                          { QStringLiteral("app.js"), QStringLiteral("index.html") });
        m_b = makePackage(m_dir.filePath(QStringLiteral("b.zip")), QStringLiteral("2.6.1"), "b",
                          { QStringLiteral("main.js") });
    }

    void updatesOneLamp()
    {
        const auto server = startServer();
        QVERIFY(server);
        // This lamp is used again by windowWithoutUsableCertificate, which for that reason
        // compares the number of its journal lines and doesn't expect none.
        const QString lamp = QStringLiteral("10.77.1.51");
        assign(lamp, m_a);
        Update update(lamp, m_a.path);
        QVERIFY(waitAll({ &update }, 60000));
        QCOMPARE(update.outcomes, 1);
        QVERIFY2(update.successful, qPrintable(update.message));
        QCOMPARE(update.message, QStringLiteral("OTA successful"));
        verifyPulled(lamp, m_a);
        // The new version alone doesn't tell how the lamp got there, so the journal must also show
        // a restart of type "normal" for it.
        bool rebooted = false;
        for (const QJsonObject &line : LampLab::journal()) {
            rebooted = rebooted
                || (line.value(QStringLiteral("lamp")).toString() == lamp
                    && line.value(QStringLiteral("event")).toString() == QLatin1String("reboot")
                    && line.value(QStringLiteral("type")).toString() == QLatin1String("normal"));
        }
        QVERIFY(rebooted);
    }

    // Both pulls run at the same time against one server, which can tell the lamps apart only by
    // address. Each must get its own package, and neither may spoil the other's.
    void twoLampsTwoPackages()
    {
        const auto server = startServer();
        QVERIFY(server);
        const QString b = QStringLiteral("10.77.1.52");
        const QString c = QStringLiteral("10.77.1.53");
        assign(b, m_b);
        assign(c, m_a);
        Update first(b, m_b.path);
        Update second(c, m_a.path);
        QVERIFY(waitAll({ &first, &second }, 90000));
        QVERIFY2(first.successful, qPrintable(first.message));
        QVERIFY2(second.successful, qPrintable(second.message));
        verifyPulled(b, m_b);
        verifyPulled(c, m_a);
    }

    // Each row has its own lamp, because verifyPulled reads a lamp's journal from the start.
    void stalledClientsDoNotHoldTheServer_data()
    {
        QTest::addColumn<bool>("handshake");
        QTest::addColumn<QString>("lamp");
        QTest::newRow("connected, nothing sent") << false << QStringLiteral("10.77.1.54");
        QTest::newRow("handshake, no request") << true << QStringLiteral("10.77.1.55");
    }

    void stalledClientsDoNotHoldTheServer()
    {
        QFETCH(bool, handshake);
        QFETCH(QString, lamp);
        const auto server = startServer();
        QVERIFY(server);
        assign(lamp, m_b);
        // Started before the stalled client connects, so that the lower bound at the end covers
        // the whole life of that connection.
        QElapsedTimer clock;
        clock.start();
        QSslSocket stalled;
        bool closed = false;
        QObject::connect(&stalled, &QSslSocket::disconnected, [&] { closed = true; });
        if (handshake) {
            stalled.setPeerVerifyMode(QSslSocket::VerifyNone);
            stalled.connectToHostEncrypted(LampLab::workstationAddress(), FwServer::PORT);
            QVERIFY(stalled.waitForEncrypted(5000));
        } else {
            // connectToHost on a QSslSocket opens plain TCP and sends no handshake by itself, so
            // the server sees a client that stays silent from the start.
            stalled.connectToHost(LampLab::workstationAddress(), FwServer::PORT);
            QVERIFY(stalled.waitForConnected(5000));
        }
        Update update(lamp, m_b.path);
        QVERIFY(waitAll({ &update }, 60000));
        QVERIFY2(update.successful, qPrintable(update.message));
        verifyPulled(lamp, m_b);
        // The server has to drop the stalled client by itself, and the clock must then show at
        // least 9 seconds. Together they catch both a client that is kept for ever and one that is
        // cut off too early.
        QTRY_VERIFY_WITH_TIMEOUT(closed, 15000);
        QVERIFY(clock.elapsed() >= 9000);
    }

    void pullBesideHostileClients_data()
    {
        QTest::addColumn<QString>("hostile");
        QTest::addColumn<QString>("lamp");
        // The pull with nobody else connected, for comparing the times that the other rows print.
        QTest::newRow("nothing else") << QString() << QStringLiteral("10.77.1.58");
        QTest::newRow("30 handshake hang-ups") << QStringLiteral("hang-ups") << QStringLiteral("10.77.1.59");
        QTest::newRow("3 silent TLS clients") << QStringLiteral("3 silent") << QStringLiteral("10.77.1.60");
        QTest::newRow("10 silent TLS clients") << QStringLiteral("10 silent") << QStringLiteral("10.77.1.61");
        QTest::newRow("a slow reader") << QStringLiteral("slow reader") << QStringLiteral("10.77.1.62");
    }

    // A lamp's pull is not held by hosts that hang up in their handshake,
    // stay silent after it, or take a reply a little at a time.
    void pullBesideHostileClients()
    {
        QFETCH(QString, hostile);
        QFETCH(QString, lamp);
        const auto server = startServer();
        QVERIFY(server);
        assign(lamp, m_b);
        const QString workstation = LampLab::workstationAddress();
        // Keeps the hostile connections open during the lamp's pull. Those that hang up are held
        // elsewhere, so for them, as for the first row, this stays empty.
        std::vector<std::unique_ptr<QSslSocket>> clients;
        QTimer slowReads;
        if (hostile == QLatin1String("hang-ups")) {
            // All open at once, then gone before their ClientHello.
            std::vector<std::unique_ptr<QTcpSocket>> hangUps;
            for (int i = 0; i < 30; ++i) {
                hangUps.push_back(std::make_unique<QTcpSocket>());
                hangUps.back()->connectToHost(workstation, FwServer::PORT);
                QVERIFY(hangUps.back()->waitForConnected(5000));
            }
            // Gives the server time to accept the connections. Clearing the list then closes them
            // together, and the second wait lets it notice that they are gone.
            QTest::qWait(300);
            hangUps.clear();
            QTest::qWait(300);
        } else if (hostile.endsWith(QLatin1String("silent"))) {
            // From one address: those over its share are refused at once.
            for (int i = 0; i < hostile.section(QLatin1Char(' '), 0, 0).toInt(); ++i) {
                // The count comes from the row's own text, "3 silent" or "10 silent". The first
                // MAX_PER_SOURCE clients must finish their handshake and later ones must fail to.
                auto client = std::make_unique<QSslSocket>();
                client->setPeerVerifyMode(QSslSocket::VerifyNone);
                client->connectToHostEncrypted(workstation, FwServer::PORT);
                QCOMPARE(client->waitForEncrypted(5000), i < FwServer::MAX_PER_SOURCE);
                client->flush();
                // Refused clients are left out, so that the final check can demand that each one
                // in the list is still connected.
                if (client->isEncrypted())
                    clients.push_back(std::move(client));
            }
        } else if (hostile == QLatin1String("slow reader")) {
            // The workstation's own address with a package of 64 MiB, taken
            // 4 KiB every 100 ms: never still for long, done in half an hour.
            const QString big = m_dir.filePath(QStringLiteral("big.zip"));
            int error = 0;
            zip_t *archive = zip_open(QFile::encodeName(big).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
            // 67,108,864 bytes, filled with the letter Z in spite of the name. The array must live
            // until zip_close, which is when libzip reads it.
            const QByteArray zeros(64 << 20, 'Z');
            zip_file_add(archive, "Orvix.bin", zip_source_buffer(archive, zeros.constData(), zeros.size(), 0), 0);
            QCOMPARE(zip_close(archive), 0);
            {
                // The lock is held for this one insert. If it lasted into the requests below, the
                // server's lookup would wait for it and the pull could not begin.
                QMutexLocker locker(&m_mutex);
                m_packages.insert(workstation, big);
            }
            clients.push_back(std::make_unique<QSslSocket>());
            QSslSocket *slow = clients.back().get();
            // Without a limit Qt would take in the reply as fast as it comes and the server would
            // never notice a slow reader. The small kernel buffer set below does the same for the
            // layer underneath.
            slow->setReadBufferSize(16 << 10);
            // Binding creates the socket before it connects, so that its receive buffer can be set
            // in time. It also fixes the source address, by which the server finds the big
            // package.
            QVERIFY(slow->bind(QHostAddress(workstation), 0));
            const int small = 16 << 10;
            ::setsockopt(int(slow->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            slow->setPeerVerifyMode(QSslSocket::VerifyNone);
            slow->connectToHostEncrypted(workstation, FwServer::PORT);
            QVERIFY(slow->waitForEncrypted(5000));
            slow->write("GET /ota/firmware/Orvix.bin HTTP/1.1\r\nHost: lamp\r\n\r\n");
            QVERIFY(slow->waitForBytesWritten(5000));
            // 4 KiB every 100 ms is 40 KiB a second, so 64 MiB would take about 1638 seconds. The
            // timer fires only while the event loop runs, which the qWait calls below see to.
            connect(&slowReads, &QTimer::timeout, slow, [slow] { slow->read(4096); });
            slowReads.start(100);
            // Lets the big transfer fill the buffers and slow down before the lamp starts, so that
            // the two really compete.
            QTest::qWait(1000);
        }
        QElapsedTimer clock;
        clock.start();
        Update update(lamp, m_b.path);
        // The lamp's own end of its pull, as its journal tells it.
        const auto pulled = [&] {
            const QList<QJsonObject> lines = otaLines(lamp);
            return !lines.isEmpty()
                && lines.last().value(QStringLiteral("event")).toString() == QLatin1String("result");
        };
        while (!pulled() && clock.elapsed() < 150000)
            QTest::qWait(50);
        const qint64 pull = clock.elapsed();
        // Served while the hostile connections were still open (silent ones
        // are dropped after the idle time).
        int open = 0;
        // Counted before waiting for the updater to end, because during that wait the server may
        // rightly drop clients that have been idle for too long.
        for (const auto &client : clients)
            open += client->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        QVERIFY(waitAll({ &update }, 60000));
        qInfo("%s: the lamp's pull ended after %lld ms (%s), %d of %d hostile connections still open",
              QTest::currentDataTag(), pull, qPrintable(update.message), open, int(clients.size()));
        QVERIFY2(update.successful, qPrintable(update.message));
        verifyPulled(lamp, m_b);
        // Shows that the pull went through beside the hostile clients and not after they had gone.
        // With no clients it compares 0 with 0.
        QCOMPARE(open, int(clients.size()));
        if (hostile == QLatin1String("slow reader")) {
            // Not made to wait until the slow one could be cut for stalling
            // (its socket cannot tell whether the server has cut it).
            QVERIFY2(pull < FwServer::SEND_STALL_MS - 5000, qPrintable(QString::number(pull)));
            // The map outlives this row, so the workstation's entry is taken out again.
            QMutexLocker locker(&m_mutex);
            m_packages.remove(workstation);
        }
    }

    // A package the server could not serve within its bounds is refused when
    // chosen: the lamp is never told to update, and the page says why.
    void windowRefusesAnUnservablePackage()
    {
        // Holds the complete contents of package b plus 10001 empty files, 10004 entries in all.
        // Apart from the crowd it is a package that lamps can use, so the number of entries is
        // what gets it refused.
        const QString package = m_dir.filePath(QStringLiteral("crowded.zip"));
        int error = 0;
        zip_t *archive = zip_open(QFile::encodeName(package).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        QVERIFY(archive);
        for (auto it = m_b.members.cbegin(); it != m_b.members.cend(); ++it)
            zip_file_add(archive, it.key().toUtf8().constData(),
                         zip_source_buffer(archive, it->constData(), zip_uint64_t(it->size()), 0), 0);
        for (int i = 0; i < 10001; ++i)
            zip_file_add(archive, QByteArray("extra/" + QByteArray::number(i) + ".txt").constData(),
                         zip_source_buffer(archive, nullptr, 0, 0), 0);
        QCOMPARE(zip_close(archive), 0);

        const QString certificates = m_dir.filePath(QStringLiteral("refusing-certificates"));
        qputenv(OtaCertificates::DIRECTORY_VARIABLE, QFile::encodeName(certificates));
        MainWindow w;
        w.show();
        qunsetenv(OtaCertificates::DIRECTORY_VARIABLE);
        // With the server running, the refusal below can't come from a missing server.
        QVERIFY(w.fw_server->running());
        const QString lamp = QStringLiteral("10.77.1.57");
        QVERIFY(selectLamp(w, QStringLiteral("Propagation G")));
        QVERIFY(updateSelected(w, package, 60000));
        const QString text = w.findChild<QLabel *>(QStringLiteral("labelUpload"))->text();
        QVERIFY2(text.contains(QStringLiteral("more than the 10000 an OTA package may hold")), qPrintable(text));
        // Works because no other test lets this lamp pull; a single journal line would mean that
        // it had been told to update.
        QVERIFY(otaLines(lamp).isEmpty());
        // No package may stay assigned to the lamp after the refusal, or the server could still
        // hand it out.
        QCOMPARE(w.upload_manager->get_upload_file(lamp), QString());
        QVERIFY(w.close());
    }

    // The operator's road: a lamp selected in the tree, the update action, an
    // OV package; the lamp pulls it from the window's own server and restarts.
    void windowUpdatesAnOvLamp()
    {
        const QString certificates = m_dir.filePath(QStringLiteral("operator-certificates"));
        qputenv(OtaCertificates::DIRECTORY_VARIABLE, QFile::encodeName(certificates));
        MainWindow w;
        // Set up before show(), so that the end of the first scan can't slip by unseen.
        QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
        w.show();
        qunsetenv(OtaCertificates::DIRECTORY_VARIABLE);
        QVERIFY(stopped.wait(20000));
        QVERIFY(w.fw_server->running());
        const QString lamp = QStringLiteral("10.77.1.56");
        QTreeView *tree = w.findChild<QTreeView *>(QStringLiteral("m7DeviceView"));
        QModelIndex row;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The polling macro runs this search again on each try, so the row is taken from
                // the tree as it is at that moment.
                const QAbstractItemModel *model = tree->model();
                for (int g = 0; g < model->rowCount(); ++g) {
                    const QModelIndex group = model->index(g, 0);
                    for (int l = 0; l < model->rowCount(group); ++l) {
                        if (model->index(l, 0, group).data().toString() == QLatin1String("Propagation F"))
                            row = model->index(l, 0, group);
                    }
                }
                return row.isValid();
            }(),
            20000);
        tree->scrollTo(row);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(row).center());
        QCOMPARE(w.get_selected_devices().size(), 1);
        w.upload_manager->setFileChooser([this] { return m_a.path; });
        QSignalSpy finished(w.upload_manager, &UploadManager::finished);
        QAction *update = w.findChild<QAction *>(QStringLiteral("actionUpdate_System"));
        QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 30000);
        update->trigger();
        QVERIFY(finished.wait(90000));
        // Counted as updated once the lamp is back on the package's version.
        QCOMPARE(w.findChild<QLabel *>(QStringLiteral("labelUpload"))->text(),
                 QStringLiteral("1 updated, 0 failed, 0 left"));
        verifyPulled(lamp, m_a);
        QVERIFY(w.close());
    }

    // The window starts the server on 8443 with this installation's pair,
    // loaded without copies on disk.
    void windowServes()
    {
        const QString certificates = m_dir.filePath(QStringLiteral("window-certificates"));
        qputenv(OtaCertificates::DIRECTORY_VARIABLE, QFile::encodeName(certificates));
        // A snapshot from before the window exists. Only files that appear later can be copies
        // made by it, and other programs' files are mostly left out.
        QStringList before;
        for (QDirIterator it(QDir::tempPath(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            before << it.next();
        MainWindow w;
        w.show();
        qunsetenv(OtaCertificates::DIRECTORY_VARIABLE);
        QVERIFY(w.fw_server->running());
        // Nothing is assigned to the workstation, so a 404 that names its address shows that the
        // server completes a handshake, reads the request and looks up the sender.
        const QByteArray reply = httpsGet(LampLab::workstationAddress(), FwServer::PORT, "/ota/firmware/Orvix.bin");
        QVERIFY2(reply.startsWith("HTTP/1.1 404"), reply.constData());
        QVERIFY(reply.contains("No update file specified for: " + LampLab::workstationAddress().toLatin1()));

        QFile keyFile(certificates + QStringLiteral("/orvex-ota.key"));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QByteArray key = keyFile.readAll();
        for (QDirIterator it(QDir::tempPath(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QString path = it.next();
            // The test's own directory lies under the temporary path too and holds the real key
            // file, which would otherwise count as a copy.
            if (before.contains(path) || path.startsWith(m_dir.path()))
                continue;
            QFile file(path);
            // Files of 1 MiB or more, and those that can't be opened, are passed over. A 200-byte
            // piece from inside the key is searched for, so a copy embedded in another file is
            // found as well.
            if (file.size() < (1 << 20) && file.open(QIODevice::ReadOnly))
                QVERIFY2(!file.readAll().contains(key.mid(40, 200)), qPrintable(path));
        }
        QVERIFY(w.close());
    }

    // Without a usable pair: the tool runs, says why, and OV updates fail at once.
    void windowWithoutUsableCertificate()
    {
        // Only the certificate file is written, and with garbage, so the directory exists but
        // holds nothing that can be loaded.
        const QString certificates = m_dir.filePath(QStringLiteral("broken"));
        QVERIFY(QDir().mkpath(certificates));
        QFile garbage(certificates + QStringLiteral("/orvex-ota.crt"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("not a certificate");
        garbage.close();
        qputenv(OtaCertificates::DIRECTORY_VARIABLE, QFile::encodeName(certificates));
        MainWindow w;
        bool seenAtStart = false;
        w.show();
        qunsetenv(OtaCertificates::DIRECTORY_VARIABLE);
        QVERIFY(!w.fw_server->running());
        // The server's own line on the upload page, which no batch text replaces.
        const QLabel *status = w.findChild<QLabel *>(QStringLiteral("labelOtaServer"));
        QVERIFY(status);
        const QString text = status->text();
        QVERIFY2(text.startsWith(QStringLiteral("OTA file server not running: ")), qPrintable(text));
        QVERIFY(text.contains(certificates));
        // The label alone could be wrong, so a real connection attempt confirms that nothing
        // listens on the port.
        QTcpSocket probe;
        probe.connectToHost(LampLab::workstationAddress(), FwServer::PORT);
        QVERIFY(!probe.waitForConnected(2000));

        const QString lamp = QStringLiteral("10.77.1.51");
        // The lamp has pulled in an earlier test, so the check is that its number of lines doesn't
        // grow.
        const qsizetype linesBefore = otaLines(lamp).size();
        Update update(lamp, m_a.path);
        // The short limit is the point: the updater must give up at once with the server's own
        // reason and not wait for a lamp that can never fetch anything.
        QVERIFY(waitAll({ &update }, 5000));
        QVERIFY(!update.successful);
        QCOMPARE(update.message, text);
        QCOMPARE(otaLines(lamp).size(), linesBefore);

        // Through a batch of the operator's, start to end, the line stays.
        QVERIFY(selectLamp(w, QStringLiteral("Propagation G")));
        // In spite of its name this spy records the end of the batch. It exists before the
        // trigger, as the batch may be over by the time that returns.
        QSignalSpy started(w.upload_manager, &UploadManager::finished);
        // Looks at the label at the moment the operator would be choosing a file. It uses local
        // variables by reference, so it must not be called after this test has returned.
        w.upload_manager->setFileChooser([&] {
            // The page as the file dialog opens over it.
            seenAtStart = status->isVisible() && status->text() == text;
            return m_a.path;
        });
        QAction *action = w.findChild<QAction *>(QStringLiteral("actionUpdate_System"));
        QTRY_VERIFY_WITH_TIMEOUT(action->isEnabled(), 30000);
        action->trigger();
        QVERIFY(!started.isEmpty() || started.wait(20000));
        // Also proves that the file chooser was called at all, since the flag starts out false and
        // is set nowhere else.
        QVERIFY(seenAtStart);
        QVERIFY(status->isVisible());
        QCOMPARE(status->text(), text);
        QVERIFY(otaLines(QStringLiteral("10.77.1.57")).isEmpty());
        QVERIFY(w.close());
    }
};

int main(int argc, char **argv)
{
    // The lamp names and addresses in the tests depend on this fleet file, which is found through
    // the source directory fixed at build time. The lab is entered before QApplication so that
    // later sockets open inside it.
    const bool lab =
        LampLab::enter(argc, argv,
                       QStringLiteral("--fleet %1/tests/data/lab/ota_fleet.json --ota-seconds 2 --reboot-seconds 2")
                           .arg(QStringLiteral(TESSARO_SOURCE_DIR)));
    QApplication app(argc, argv);
    TestOtaLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_ota_lab.moc"
