// Six OV lamps pulling their update from the OTA file server at once (the
// information file, the image, two web files, each lamp from an address of
// its own, by curl over TLS on loopback), alone and beside one lamp that takes
// its image a few bytes a second, or one that takes nothing at all. Prints the
// time until all six have every file whole.
//
//   bench_ota_pulls [image KiB, default 2048] [runs, default 5]
#include "core/firmware/fw_server_thread.h"
#include "core/firmware/ota_certificates.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <zip.h>

namespace {

constexpr int LAMPS = 6;
// Bound of one batch of pulls: a pull held by another lamp shows as this.
constexpr int PULL_LIMIT_MS = 120000;

// Written here with libzip, so that the benchmark builds against older trees too.
bool writePackage(const QString &path, const QByteArray &image)
{
    const QList<std::pair<const char *, QByteArray>> members {
        { "update_info.json", R"({"version": "2.2.0", "files": ["app.js", "index.html"]})" },
        { "Orvix.bin", image },
        { "app.js", QByteArray(40 << 10, 'j') },
        { "index.html", QByteArray(12 << 10, 'h') },
    };
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    // The buffers stay ours and live until zip_close has read them.
    for (const auto &[name, bytes] : members) {
        zip_source_t *source = zip_source_buffer(archive, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        if (!source || zip_file_add(archive, name, source, 0) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

// The lamp that reads a few bytes a second, or none, on a thread of its own.
class SlowLamp final : public QThread {
public:
    SlowLamp(quint16 port, int bytesPerSecond)
        : m_port(port)
        , m_rate(bytesPerSecond)
    {
    }
    ~SlowLamp() override
    {
        m_stop = true;
        wait();
    }
    bool connected() const { return m_connected; }

protected:
    void run() override
    {
        QSslSocket socket;
        socket.setReadBufferSize(16 << 10);
        if (!socket.bind(QHostAddress(QStringLiteral("127.0.9.1")), 0))
            return;
        const int small = 8 << 10;
        ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_port);
        if (!socket.waitForEncrypted(5000))
            return;
        socket.write("GET /ota/firmware/Orvix.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        socket.waitForBytesWritten(5000);
        m_connected = true;
        while (!m_stop && socket.state() == QAbstractSocket::ConnectedState) {
            socket.waitForReadyRead(250);
            if (m_rate > 0)
                socket.read(std::max(1, m_rate / 4));
        }
        m_connected = socket.state() == QAbstractSocket::ConnectedState;
    }

private:
    quint16 m_port;
    int m_rate;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_connected = false;
};

// Six lamps start their pulls at once, each its four requests on one
// connection; the time until all have every file whole, or -1.
qint64 pullAll(quint16 port, qint64 imageSize)
{
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(port);
    std::vector<std::unique_ptr<QProcess>> lamps;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < LAMPS; ++i) {
        auto curl = std::make_unique<QProcess>();
        curl->start(QStringLiteral("curl"),
                    { QStringLiteral("-k"), QStringLiteral("-s"), QStringLiteral("--http1.1"),
                      QStringLiteral("--interface"), QStringLiteral("127.0.8.%1").arg(i + 1), QStringLiteral("-w"),
                      QStringLiteral("%{http_code} %{size_download}\n"), QStringLiteral("-o"),
                      QStringLiteral("/dev/null"), base + QStringLiteral("/ota/info?type=LAMP_TYPE_ORVEX"),
                      QStringLiteral("-o"), QStringLiteral("/dev/null"),
                      base + QStringLiteral("/ota/firmware/Orvix.bin"), QStringLiteral("-o"),
                      QStringLiteral("/dev/null"), base + QStringLiteral("/ota/files/app.js"), QStringLiteral("-o"),
                      QStringLiteral("/dev/null"), base + QStringLiteral("/ota/files/index.html") });
        lamps.push_back(std::move(curl));
    }
    bool failed = false;
    for (auto &curl : lamps) {
        const qint64 left = PULL_LIMIT_MS - clock.elapsed();
        if (!curl->waitForFinished(int(std::max<qint64>(left, 1)))) {
            curl->kill();
            curl->waitForFinished(5000);
            failed = true;
            continue;
        }
        const QList<QByteArray> lines = curl->readAllStandardOutput().trimmed().split('\n');
        const bool whole = lines.size() == 4 && lines.at(1) == "200 " + QByteArray::number(imageSize)
            && std::all_of(lines.cbegin(), lines.cend(), [](const QByteArray &l) { return l.startsWith("200 "); });
        if (!whole)
            failed = true;
    }
    return failed ? -1 : clock.elapsed();
}

qint64 median(QList<qint64> values)
{
    if (values.contains(-1) || values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

qint64 worst(const QList<qint64> &values)
{
    return values.contains(-1) || values.isEmpty() ? -1 : *std::max_element(values.cbegin(), values.cend());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 imageSize = qint64(argc > 1 ? QByteArray(argv[1]).toInt() : 2048) << 10;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        std::printf("bench_ota_pulls: curl is missing\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString certificates = dir.filePath(QStringLiteral("certificates"));
    OtaCertificates::generate(certificates);
    const OtaCertificates::Pair pair = OtaCertificates::load(certificates);
    QByteArray image(imageSize, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(image.data()), image.size() / 4);
    const QString lampPackage = dir.filePath(QStringLiteral("lamp.zip"));
    // The slow lamp's image is large, so that it is still being sent when the others are done.
    const QString slowPackage = dir.filePath(QStringLiteral("slow.zip"));
    if (!writePackage(lampPackage, image) || !writePackage(slowPackage, QByteArray(64 << 20, 'Z'))) {
        std::printf("bench_ota_pulls: cannot write the packages\n");
        return 1;
    }
    FwServerThread server(
        [&](const QString &ip) { return ip.startsWith(QLatin1String("127.0.9.")) ? slowPackage : lampPackage; });
    if (!server.start(QHostAddress::LocalHost, 0, pair.certificate, pair.key)) {
        std::printf("bench_ota_pulls: %s\n", qPrintable(server.problem()));
        return 1;
    }

    struct Case {
        const char *name;
        int rate; // bytes a second the other lamp reads; -1: no other lamp
    };
    const QList<Case> cases { { "six lamps alone", -1 },
                              { "beside a lamp reading 16 bytes/s", 16 },
                              { "beside a lamp reading nothing", 0 } };
    std::printf("Six OV lamps pulling at once: info, %lld KiB image, two web files; %d runs per case\n",
                static_cast<long long>(imageSize >> 10), runs);
    bool ok = true;
    for (const Case &c : cases) {
        QList<qint64> times;
        bool stillConnected = true;
        for (int i = 0; i < runs; ++i) {
            std::unique_ptr<SlowLamp> slow;
            if (c.rate >= 0) {
                slow = std::make_unique<SlowLamp>(server.port(), c.rate);
                slow->start();
                // Its reply is under way before the six begin.
                QThread::msleep(500);
            }
            times << pullAll(server.port(), imageSize);
            if (slow)
                stillConnected = stillConnected && slow->connected();
        }
        const qint64 med = median(times);
        ok = ok && med >= 0;
        if (med < 0)
            std::printf("  %-36s  a pull failed or took over %d s\n", c.name, PULL_LIMIT_MS / 1000);
        else
            std::printf("  %-36s  all six done: median %6lld ms, worst %6lld ms%s\n", c.name,
                        static_cast<long long>(med), static_cast<long long>(worst(times)),
                        c.rate >= 0 && !stillConnected ? "  (the other lamp was cut meanwhile)" : "");
    }
    return ok ? 0 : 1;
}
