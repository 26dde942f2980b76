#include "core/firmware/fw_server.h"
#include "core/firmware/ota_package.h"
#include "zip_writer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <zip.h>

namespace {

// Rewrites the recorded uncompressed size of the one member, in its local and
// its central header, as a zip bomb would.
bool recordSize(const QString &path, quint32 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    const qsizetype local = bytes.indexOf("PK\x03\x04");
    const qsizetype central = bytes.indexOf("PK\x01\x02");
    if (local < 0 || central < 0)
        return false;
    qToLittleEndian(size, bytes.data() + local + 22);
    qToLittleEndian(size, bytes.data() + central + 24);
    file.seek(0);
    return file.write(bytes) == bytes.size();
}

} // namespace

class TestOtaPackage : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void checkedWhenChosen_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("problem");
        QTest::newRow("a package the lamps take") << "good" << QString();
        QTest::newRow("not a ZIP: left to the updater") << "not a zip" << QString();
        QTest::newRow("10000 members") << "10000 members" << QString();
        QTest::newRow("10001 members") << "10001 members"
                                       << "holds 10001 members, more than the 10000 an OTA package may hold";
        QTest::newRow("member over 256 MiB") << "huge"
                                             << "Orvix.bin in %1 is larger than 256 MiB";
        QTest::newRow("unserved member over 256 MiB") << "huge notes"
                                                      << "notes.bin in %1 is larger than 256 MiB";
        QTest::newRow("member longer than its record")
            << "bomb"
            << "Orvix.bin in %1 is damaged: longer than its recorded size of 1000 bytes";
        QTest::newRow("unserved member longer than its record: never read") << "bomb notes" << QString();
    }

    void checkedWhenChosen()
    {
        QFETCH(QString, kind);
        QFETCH(QString, problem);
        const QString path = m_dir.filePath(QString(kind).replace(QLatin1Char(' '), QLatin1Char('-')) + ".zip");
        const QByteArray info = R"({"version": "2.7.0", "files": ["app.js"]})";
        if (kind == QLatin1String("good")) {
            QVERIFY(writeZip(
                path,
                { { "update_info.json", info }, { "Orvix.bin", QByteArray(300000, 'F') }, { "app.js", "main();" } }));
        } else if (kind == QLatin1String("not a zip")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("FWVERSION=1.0 an M7 image");
        } else if (kind.endsWith(QLatin1String("members"))) {
            QList<std::pair<QByteArray, QByteArray>> members { { "update_info.json", info } };
            while (members.size() < kind.section(QLatin1Char(' '), 0, 0).toInt())
                members.append({ "f" + QByteArray::number(members.size()) + ".txt", {} });
            QVERIFY(writeZip(path, members));
        } else if (kind.startsWith(QLatin1String("huge"))) {
            const QString zeros = m_dir.filePath(QStringLiteral("zeros.bin"));
            QFile sparse(zeros);
            QVERIFY(sparse.open(QIODevice::WriteOnly));
            QVERIFY(sparse.resize(FwServer::MAX_MEMBER_SIZE + 1));
            sparse.close();
            int error = 0;
            zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
            QVERIFY(archive);
            zip_source_t *source = zip_source_file(archive, QFile::encodeName(zeros).constData(), 0, -1);
            const char *name = kind.endsWith(QLatin1String("notes")) ? "notes.bin" : "Orvix.bin";
            QVERIFY(zip_file_add(archive, name, source, 0) >= 0);
            zip_set_file_compression(archive, 0, ZIP_CM_DEFLATE, 1);
            QCOMPARE(zip_close(archive), 0);
            QFile::remove(zeros);
        } else {
            const QByteArray name = kind.endsWith(QLatin1String("notes")) ? "notes.bin" : "Orvix.bin";
            QVERIFY(writeZip(path, { { name, QByteArray(8 << 20, 'B') } }));
            QVERIFY(recordSize(path, 1000));
        }
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(OtaPackage::problem(path),
                 problem.contains(QLatin1String("%1")) ? problem.arg(path)
                     : problem.isEmpty()               ? problem
                                                       : path + QLatin1Char(' ') + problem);
        qInfo("checked in %lld ms", clock.elapsed());
    }

    // The one check both the file step and the M7 uploader use.
    void startsLikeZip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("zip");
        QTest::newRow("member first") << QByteArray("PK\x03\x04\x14\x00rest") << true;
        QTest::newRow("empty archive") << QByteArray("PK\x05\x06" + QByteArray(18, '\0')) << true;
        QTest::newRow("spanned archive") << QByteArray("PK\x07\x08PK\x03\x04") << true;
        QTest::newRow("M7 image") << QByteArray("FWVERSION=3.9.0\n") << false;
        QTest::newRow("central header first") << QByteArray("PK\x01\x02rest") << false;
        QTest::newRow("shorter than the marker") << QByteArray("PK\x03") << false;
        QTest::newRow("empty file") << QByteArray() << false;
    }

    void startsLikeZip()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, zip);
        const QString path = m_dir.filePath(QStringLiteral("%1.bin").arg(QTest::currentDataTag()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
        file.close();
        QCOMPARE(OtaPackage::startsLikeZip(path), zip);
    }

    void startsLikeZipOfAWrittenPackage()
    {
        const QString path = m_dir.filePath(QStringLiteral("written.zip"));
        QVERIFY(writeZip(path, { { "update_info.json", "{}" } }));
        QVERIFY(OtaPackage::startsLikeZip(path));
        // A file that is not there is not a package.
        QVERIFY(!OtaPackage::startsLikeZip(m_dir.filePath(QStringLiteral("missing.zip"))));
    }
};

QTEST_GUILESS_MAIN(TestOtaPackage)
#include "test_ota_package.moc"
