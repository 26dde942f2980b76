#include "core/exceptions.h"
#include "core/firmware/fw_server_thread.h"
#include "core/firmware/ota_certificates.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

class TestOtaCertificates : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString folder(const QString &name) const { return m_dir.filePath(name); }
    static void write(const QString &path, const QByteArray &data)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(data);
    }
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void generatedPairIsPrivateAndUsable()
    {
        const QString dir = folder(QStringLiteral("made/certificates"));
        QVERIFY(OtaCertificates::generate(dir));
        const QString key = dir + QLatin1Char('/') + OtaCertificates::KEY_FILE;
        const QString certificate = dir + QLatin1Char('/') + OtaCertificates::CERTIFICATE_FILE;
        QCOMPARE(QFile::permissions(key) & ~(QFile::ReadUser | QFile::WriteUser), QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(QFile::permissions(certificate) & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::ReadGroup | QFile::ReadOther);
        // No other file (no copy of the key) is left in the folder.
        QCOMPARE(QDir(dir).entryList(QDir::Files).size(), 2);
        const OtaCertificates::Pair pair = OtaCertificates::load(dir);
        QVERIFY(!pair.certificate.isNull());
        QVERIFY(!pair.key.isNull());
        QCOMPARE(pair.certificate.issuerDisplayName(), pair.certificate.subjectDisplayName());
        QVERIFY(pair.certificate.expiryDate() > QDateTime::currentDateTime().addYears(5));

        // An existing pair is never replaced.
        const QByteArray before = read(key);
        QVERIFY(!OtaCertificates::generate(dir));
        QCOMPARE(read(key), before);
    }

    // scripts/build.sh makes the pair of a build tree with the openssl command.
    void pairOfTheBuildScript()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("no openssl command");
        const QString dir = folder(QStringLiteral("script"));
        QVERIFY(QDir().mkpath(dir));
        QProcess openssl;
        openssl.start(
            QStringLiteral("openssl"),
            { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
              QStringLiteral("-nodes"), QStringLiteral("-sha256"), QStringLiteral("-days"), QStringLiteral("3650"),
              QStringLiteral("-subj"), QStringLiteral("/O=Tessaro/CN=Tessaro OTA server"), QStringLiteral("-keyout"),
              dir + QStringLiteral("/orvex-ota.key"), QStringLiteral("-out"), dir + QStringLiteral("/orvex-ota.crt") });
        QVERIFY(openssl.waitForFinished(30000));
        QCOMPARE(openssl.exitCode(), 0);
        const OtaCertificates::Pair pair = OtaCertificates::load(dir);
        QVERIFY(!pair.key.isNull());
        QCOMPARE(pair.key.algorithm(), QSsl::Rsa);
    }

    void everyInstallationItsOwnPair()
    {
        QVERIFY(OtaCertificates::generate(folder(QStringLiteral("one"))));
        QVERIFY(OtaCertificates::generate(folder(QStringLiteral("two"))));
        QVERIFY(read(folder(QStringLiteral("one/orvex-ota.key"))) != read(folder(QStringLiteral("two/orvex-ota.key"))));
        QVERIFY(OtaCertificates::load(folder(QStringLiteral("one"))).certificate.serialNumber()
                != OtaCertificates::load(folder(QStringLiteral("two"))).certificate.serialNumber());
    }

    void unusablePairs_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing key") << "missing key"
                                     << "Cannot read";
        QTest::newRow("garbage certificate") << "garbage certificate"
                                             << "is not a PEM certificate";
        QTest::newRow("garbage key") << "garbage key"
                                     << "is not an unencrypted PEM private key";
        QTest::newRow("halves of two pairs") << "mixed"
                                             << "do not belong together";
        QTest::newRow("key readable by all") << "key readable by all"
                                             << "is open to other users; make it private with: chmod 600 ";
        QTest::newRow("key readable by the group") << "key readable by the group"
                                                   << "is open to other users; make it private with: chmod 600 ";
    }

    void unusablePairs()
    {
        QFETCH(QString, setup);
        QFETCH(QString, reason);
        const QString dir = folder(QStringLiteral("bad-") + QString(setup).replace(QLatin1Char(' '), QLatin1Char('-')));
        QVERIFY(OtaCertificates::generate(dir));
        const QString key = dir + QStringLiteral("/orvex-ota.key");
        const QString certificate = dir + QStringLiteral("/orvex-ota.crt");
        if (setup == QLatin1String("missing key"))
            QFile::remove(key);
        else if (setup == QLatin1String("garbage certificate"))
            write(certificate, "not a certificate");
        else if (setup == QLatin1String("key readable by all"))
            QVERIFY(
                QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        else if (setup == QLatin1String("key readable by the group"))
            QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        else if (setup == QLatin1String("garbage key"))
            write(key, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
        else {
            QVERIFY(OtaCertificates::generate(folder(QStringLiteral("other"))));
            write(key, read(folder(QStringLiteral("other/orvex-ota.key"))));
        }
        try {
            OtaCertificates::load(dir);
            QFAIL("loaded");
        } catch (const KTException &e) {
            QVERIFY2(e.message().contains(reason), qPrintable(e.message()));
        }

        // The tool then runs without the server and says why; OV updates see it.
        qputenv(OtaCertificates::DIRECTORY_VARIABLE, QFile::encodeName(dir));
        FwServerThread server([](const QString &) { return QString(); });
        QSignalSpy unavailable(&server, &FwServerThread::unavailable);
        QVERIFY(!server.start(QHostAddress::LocalHost, 0));
        qunsetenv(OtaCertificates::DIRECTORY_VARIABLE);
        QVERIFY(!server.running());
        QVERIFY2(server.problem().startsWith(QStringLiteral("OTA file server not running: ")),
                 qPrintable(server.problem()));
        QVERIFY(server.problem().contains(reason));
        QCOMPARE(unavailable.size(), 1);
        QCOMPARE(FwServerThread::serverProblem(), server.problem());
        // A broken pair is the operator's to mend, never replaced.
        QCOMPARE(QFile::exists(key), setup != QLatin1String("missing key"));
    }

    void configuredFolderGetsANewPair()
    {
        const QString dir = folder(QStringLiteral("configured"));
        qputenv(OtaCertificates::DIRECTORY_VARIABLE, QFile::encodeName(dir));
        QCOMPARE(OtaCertificates::directory(), dir);
        FwServerThread server([](const QString &) { return QString(); });
        QVERIFY(server.start(QHostAddress::LocalHost, 0));
        qunsetenv(OtaCertificates::DIRECTORY_VARIABLE);
        QVERIFY(server.running());
        QVERIFY(FwServerThread::serverProblem().isEmpty());
        QVERIFY(QFile::exists(dir + QStringLiteral("/orvex-ota.key")));
    }

    void whereThePairLives_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("beside");
        QTest::newRow("build tree") << folder(QStringLiteral("tree/bin")) << true;
        QTest::newRow("installed in /usr") << QStringLiteral("/usr/bin") << false;
        QTest::newRow("installed in /opt") << QStringLiteral("/opt/tessaro/bin") << false;
        // Not writable, even for root.
        QTest::newRow("read-only folder") << QStringLiteral("/proc/self") << false;
    }

    void whereThePairLives()
    {
        QFETCH(QString, program);
        QFETCH(bool, beside);
        const QString data = folder(QStringLiteral("data-") + QString::fromLatin1(QTest::currentDataTag()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(data));
        QVERIFY(OtaCertificates::userDirectory().startsWith(data));
        if (beside)
            QVERIFY(QDir().mkpath(program));
        const bool existed = QFileInfo::exists(program + QStringLiteral("/certificates"));

        const OtaCertificates::Pair pair = OtaCertificates().obtainFor(program);
        QCOMPARE(pair.directory, beside ? program + QStringLiteral("/certificates") : OtaCertificates::userDirectory());
        QVERIFY(!pair.key.isNull());
        if (!beside)
            QCOMPARE(QFileInfo::exists(program + QStringLiteral("/certificates")), existed);
        // The next start finds the same pair.
        QCOMPARE(OtaCertificates().obtainFor(program).certificate, pair.certificate);
        qunsetenv("XDG_DATA_HOME");
    }

    void portTaken()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        const QString dir = folder(QStringLiteral("made/certificates"));
        const OtaCertificates::Pair pair = OtaCertificates::load(dir);
        FwServerThread server([](const QString &) { return QString(); });
        QVERIFY(!server.start(QHostAddress::LocalHost, holder.serverPort(), pair.certificate, pair.key));
        QVERIFY2(server.problem().contains(QStringLiteral("Cannot listen on 127.0.0.1:%1").arg(holder.serverPort())),
                 qPrintable(server.problem()));
        QVERIFY(!FwServerThread::serverProblem().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestOtaCertificates)

#include "test_ota_certificates.moc"
