// The OTA file server serving "Orvix.bin" next to `openssl s_server -WWW`
// serving the same bytes from a plain file, both over TLS on loopback and
// fetched by the same client (curl). Prints throughputs and the ratio (goal:
// the server reaches at least 80 % of s_server).
//
//   bench_fw_server [size MiB, default 64] [runs, default 5]
#include "core/firmware/fw_server_thread.h"
#include "core/firmware/ota_certificates.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <zip.h>

namespace {

// One download in MiB/s, or -1 when it failed.
double download(const QString &url, qint64 size)
{
    // curl discards the body and prints just the byte count and total time, which are parsed
    // below. -k accepts the certificate that main() generates for this run.
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               { QStringLiteral("-k"), QStringLiteral("-s"), QStringLiteral("--http1.1"), QStringLiteral("-o"),
                 QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{size_download} %{time_total}"),
                 url });
    // Also false when curl could not be started, not just after the 120 seconds.
    if (!curl.waitForFinished(120000))
        return -1;
    const QList<QByteArray> out = curl.readAllStandardOutput().split(' ');
    // An error page or a cut-off transfer has a different length and counts as failed. value()
    // yields an empty array for a missing field, so empty output reads as 0 bytes.
    if (out.value(0).toLongLong() != size)
        return -1;
    // The time includes connecting and the TLS handshake: 64 MiB in 0.5 s gives 128 MiB/s.
    return double(size) / (1 << 20) / out.value(1).toDouble();
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    // Sorting puts a failed run's -1 first, so a single failure turns the whole series into -1
    // instead of skewing it. With an even count the upper middle value is taken: index 2 of 4.
    return values.isEmpty() || values.first() < 0 ? -1 : values.at(values.size() / 2);
}

bool writePackage(const QString &path, const QString &image, bool deflate)
{
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    // Start 0 and length -1 mean the whole file. libzip reads it only in zip_close(), so the image
    // must stay in place until then.
    zip_source_t *source = zip_source_file(archive, QFile::encodeName(image).constData(), 0, -1);
    const zip_int64_t index = zip_file_add(archive, "Orvix.bin", source, 0);
    if (index < 0)
        return false;
    zip_set_file_compression(archive, zip_uint64_t(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 6);
    // The reading, compressing and writing happen here, so an unreadable image or a full disk
    // shows up as this call's failure.
    return zip_close(archive) == 0;
}

quint16 freePort()
{
    // Port 0 lets the system pick. The probe closes its socket on return, before openssl is told
    // to bind that number.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Widened before the shift, so 4096 MiB becomes 2^32 bytes instead of overflowing an int.
    const qint64 size = qint64(argc > 1 ? QByteArray(argv[1]).toInt() : 64) << 20;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    for (const char *tool : { "openssl", "curl" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            std::printf("bench_fw_server: %s is missing\n", tool);
            return 1;
        }
    }
    QTemporaryDir dir;
    const QString certificates = dir.filePath(QStringLiteral("certificates"));
    OtaCertificates::generate(certificates);
    const OtaCertificates::Pair pair = OtaCertificates::load(certificates);

    // Firmware images hardly compress; random bytes are a fair stand-in.
    const QString image = dir.filePath(QStringLiteral("Orvix.bin"));
    {
        // The inner scope closes the file, so all bytes are flushed before writePackage() reads
        // it.
        QFile file(image);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        // size is a whole number of MiB, so full blocks end exactly on it and download() can
        // compare exact lengths.
        for (qint64 written = 0; written < size; written += block.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            file.write(block);
        }
    }
    const QString stored = dir.filePath(QStringLiteral("stored.zip"));
    const QString deflated = dir.filePath(QStringLiteral("deflated.zip"));
    if (!writePackage(stored, image, false) || !writePackage(deflated, image, true)) {
        std::printf("bench_fw_server: cannot write the packages\n");
        return 1;
    }

    std::atomic<bool> useDeflated = false;
    // The lambda holds references to the flag and both paths. They are declared before the server
    // and so outlive it.
    FwServerThread server([&](const QString &) { return useDeflated ? deflated : stored; });
    if (!server.start(QHostAddress::LocalHost, 0, pair.certificate, pair.key)) {
        std::printf("bench_fw_server: %s\n", qPrintable(server.problem()));
        return 1;
    }
    const QString ours = QStringLiteral("https://127.0.0.1:%1/ota/firmware/Orvix.bin").arg(server.port());

    const quint16 port = freePort();
    QProcess sServer;
    // -WWW resolves request paths against the working directory, so /Orvix.bin is the plain image.
    sServer.setWorkingDirectory(dir.path());
    sServer.start(QStringLiteral("openssl"),
                  { QStringLiteral("s_server"), QStringLiteral("-quiet"), QStringLiteral("-WWW"),
                    QStringLiteral("-accept"), QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-cert"),
                    certificates + QStringLiteral("/orvex-ota.crt"), QStringLiteral("-key"),
                    certificates + QStringLiteral("/orvex-ota.key") });
    sServer.waitForStarted(5000);
    // Having started does not mean listening yet; the pause gives openssl time to load the key and
    // bind the port.
    QThread::msleep(500);
    const QString theirs = QStringLiteral("https://127.0.0.1:%1/Orvix.bin").arg(port);

    // Taken in turns, so that a busy moment of the machine hits all three alike.
    QList<double> reference, plain, packed;
    for (int i = 0; i < runs; ++i) {
        reference << download(theirs, size);
        useDeflated = false;
        plain << download(ours, size);
        // download() blocks until curl is done, so the flag changes between transfers, not during
        // one.
        useDeflated = true;
        packed << download(ours, size);
    }
    // s_server runs until it is killed.
    sServer.kill();
    sServer.waitForFinished(5000);

    std::printf("Orvix.bin, %lld MiB, median of %d downloads by curl over TLS on loopback\n",
                static_cast<long long>(size >> 20), runs);
    const double ref = median(reference);
    std::printf("  openssl s_server -WWW (plain file)  %8.1f MiB/s\n", ref);
    std::printf("  FwServer, stored member             %8.1f MiB/s  ratio %.2f\n", median(plain), median(plain) / ref);
    std::printf("  FwServer, deflated member           %8.1f MiB/s  ratio %.2f\n", median(packed),
                median(packed) / ref);
    std::printf("  goal: ratio >= 0.80\n");
    // The exit code reflects whether the downloads worked; a ratio below the goal is printed but
    // still exits with 0. With 0 runs the medians are -1 and the result is 1.
    return ref > 0 && median(plain) > 0 && median(packed) > 0 ? 0 : 1;
}
