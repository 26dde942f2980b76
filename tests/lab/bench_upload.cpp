// Firmware upload benchmark in the lamp lab (not a test; prints figures).
//
//   sudo build/tests/bench_upload
//
// 1. Three parallel M7 uploads of a 32 MB image, on the HTTP route and on the
//    TCP route, next to a plain socket copy of the same bytes to the same
//    lamps in the same run; throughput of the send phase and of the whole task.
// 2. Batches of 10 and 100 lamps through the upload manager: the worst stall of
//    the manager's (GUI) thread and the peak memory, for two image sizes.

#include "core/firmware/progress_tracker.h"
#include "core/firmware/upload_manager.h"
#include "core/firmware/upload_page.h"
#include "core/firmware/uploader.h"
#include "core/firmware/uploader_task.h"
#include "core/lamps/m7_device.h"
#include "lampsim_lab.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Compares the firmware uploader with a bare socket copy, then loads the upload manager with whole
// batches. main() enters the lab, reads the fleet once and passes that list to throughput() and
// batch(). throughput() runs plainCopies() and uploaders() in turn on the same lamps, and both
// return one Timing per lamp in list order, so their figures can be divided lamp by lamp. batch()
// instead watches the event loop of the calling thread while an UploadManager works. The runs
// share lamps, so the pauses between them, made with waitMs(), are part of the measurement.
struct LabLamp {
    QString ip;
    QString family;
    QString route;
    int dataPort = 50631;
};

QList<LabLamp> fleet()
{
    QList<LabLamp> lamps;
    const QJsonObject reply = LampLab::control({ { "cmd", "state" }, { "lamp", "*" } }, 20000);
    for (const QJsonValue &value : reply.value("lamps").toArray()) {
        const QJsonObject lamp = value.toObject();
        const QJsonObject state = lamp.value("state").toObject();
        const QString ip = state.value("ip").toString();
        // Without an address nothing can connect to the lamp, so it is left out and the list may
        // be shorter than the generated fleet.
        if (ip.isEmpty())
            continue;
        lamps << LabLamp { ip, lamp.value("family").toString(), state.value("update").toString(),
                           state.value("data_port").toInt(50631) };
    }
    return lamps;
}

// Resident memory at this moment, not a high-water mark: batch() samples it repeatedly and keeps
// the maximum itself. Gives 0 when the file can't be opened or has no such line.
qint64 rssKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // For "VmRSS:   51200 kB", mid(6) drops the label, trimmed() the padding, and the first
        // word left is 51200.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// Pauses while events are still delivered; a plain sleep would hold back timers and queued signals
// of this thread. The 20 ms limit one pass, so the wait can overrun slightly.
void waitMs(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Blocking connect. The caller owns the returned descriptor and has to close it; on a failed
// connect it is closed here and -1 comes back.
int connectTo(const QString &ip, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.toLatin1().constData(), &peer.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof(peer)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send() may accept less than it was offered, so pointer and count move on by the accepted part
// until nothing is left. A size of 0 succeeds at once, which plainCopy() uses for its empty tail
// on the TCP route.
bool sendAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        // Without MSG_NOSIGNAL, a lamp closing the connection early would raise SIGPIPE and end
        // the whole benchmark instead of failing this one send.
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// Discards input until the peer closes or an error occurs, so the end of the connection is what
// plainCopy() counts as the answer.
void drain(int fd)
{
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) { }
}

struct Timing {
    double sentMs = 0; // start to the last byte handed to the socket
    double doneMs = 0; // start to the lamp's answer
    // For a plain copy this means that the bytes were sent; for the uploader it is the result the
    // task reported.
    bool ok = false;
};

// The same bytes as the uploader sends, with large writes and nothing else.
Timing plainCopy(const LabLamp &lamp, const QString &file)
{
    Timing timing;
    QElapsedTimer clock;
    // Started before the file is opened and the lamp connected, so that setup counts here as it
    // does in uploaders().
    clock.start();
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return timing;
    const bool web = lamp.route == QLatin1String("http");
    const int fd = connectTo(lamp.ip, web ? 80 : quint16(lamp.dataPort));
    if (fd < 0)
        return timing;
    QByteArray tail;
    if (web) {
        const QByteArray head = Uploader::multipartHead(QFileInfo(file).fileName());
        tail = Uploader::multipartTail();
        // The length covers multipart head, image and tail together, so all three sizes must be
        // known before the first byte goes out.
        const QByteArray start = Uploader::requestHeader(lamp.ip, head.size() + in.size() + tail.size()) + head;
        sendAll(fd, start.constData(), start.size());
    } else {
        // On this route the lamp speaks first. One read takes its greeting, whose content is not
        // used, before the image follows.
        char greeting[256];
        ::recv(fd, greeting, sizeof greeting, 0);
    }
    // Large blocks keep system calls few: a 32 MB image takes 128 full reads.
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    bool ok = true;
    for (qint64 n; ok && (n = in.read(buffer.data(), buffer.size())) > 0;)
        ok = sendAll(fd, buffer.constData(), n);
    ok = ok && sendAll(fd, tail.constData(), tail.size());
    // The kernel has the bytes now, but some may still be in its buffers; doneMs below also covers
    // their delivery.
    timing.sentMs = clock.nsecsElapsed() / 1e6;
    drain(fd);
    ::close(fd);
    timing.doneMs = clock.nsecsElapsed() / 1e6;
    timing.ok = ok;
    return timing;
}

// Spreads the id over the last two address bytes, so ids below 65536 stay distinct. Id 9001 gives
// 9001 / 256 = 35 and remainder 41, written in hex as 23:29.
DevicePtr deviceFor(const LabLamp &lamp, int id)
{
    return makeDevicePtr(new M7Device(id,
                                      Record { { "model", lamp.family },
                                               { "ip", lamp.ip },
                                               { "mac_eth_disco",
                                                 QStringLiteral("64:1A:22:00:%1:%2")
                                                     .arg(id / 256, 2, 16, QLatin1Char('0'))
                                                     .arg(id % 256, 2, 16, QLatin1Char('0')) },
                                               { "fw_ver", "3.4.12" } }));
}

// Uploaders on three threads at once, as the upload manager runs them.
QList<Timing> uploaders(const QList<LabLamp> &lamps, const QString &file)
{
    // Full size from the start, because the handlers below write to their slot by index and in any
    // order.
    QList<Timing> timings(lamps.size());
    std::vector<std::unique_ptr<QThread>> threads;
    int done = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < lamps.size(); ++i) {
        threads.push_back(std::make_unique<QThread>());
        // Created without a parent, since a QObject that has one can't be moved to another thread.
        auto *task = new Uploader(deviceFor(lamps.at(i), 9000 + i), file);
        task->moveToThread(threads.back().get());
        // With qApp as context the handler runs on the main thread, so timings and done need no
        // lock. The time is therefore taken when the loop below delivers the signal, not when the
        // task emits it.
        QObject::connect(task, &UploaderTask::_progress, qApp, [&, i](int total, int written, float, float) {
            if (written == total)
                timings[i].sentMs = clock.nsecsElapsed() / 1e6;
        });
        QObject::connect(task, &UploaderTask::_upload_done, qApp, [&, i](bool ok, const QString &message) {
            timings[i].doneMs = clock.nsecsElapsed() / 1e6;
            timings[i].ok = ok;
            if (!ok)
                std::printf("  upload to %s failed: %s\n", qPrintable(lamps.at(i).ip), qPrintable(message));
            // Failures count too; otherwise one failed lamp would keep the loop below waiting for
            // its full two minutes.
            ++done;
        });
        QObject::connect(task, &UploaderTask::_stopped, task, &QObject::deleteLater);
        threads.back()->start();
        // Comes after the move and the connections, so that the work begins on the other thread
        // and no report is missed.
        Q_EMIT task->_start();
    }
    QElapsedTimer limit;
    limit.start();
    while (done < lamps.size() && limit.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Destroying a QThread that is still running aborts the program, so each one is told to quit
    // and then waited for.
    for (auto &thread : threads) {
        thread->quit();
        thread->wait();
    }
    return timings;
}

// One thread per lamp, so the copies compete for the link as the parallel uploads do. Each thread
// writes only its own element, and join() makes the results visible before the list is returned.
QList<Timing> plainCopies(const QList<LabLamp> &lamps, const QString &file)
{
    QList<Timing> timings(lamps.size());
    std::vector<std::thread> threads;
    for (int i = 0; i < lamps.size(); ++i)
        threads.emplace_back([&, i] { timings[i] = plainCopy(lamps.at(i), file); });
    for (std::thread &thread : threads)
        thread.join();
    return timings;
}

QString writeImage(const QTemporaryDir &dir, const QString &name, qint64 size)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QByteArray block(1 << 20, Qt::Uninitialized);
    // The fixed seed gives the same bytes in every run, which keeps runs comparable.
    QRandomGenerator rng(42);
    for (qint64 written = 0; written < size; written += block.size()) {
        for (int i = 0; i < block.size(); i += 4)
            *reinterpret_cast<quint32 *>(block.data() + i) = rng.generate();
        // Cuts the last block to what is left: 1.5 MiB would be written as 1 MiB and then 0.5 MiB.
        file.write(block.constData(), qMin<qint64>(block.size(), size - written));
    }
    return file.fileName();
}

void throughput(const QList<LabLamp> &all, const QTemporaryDir &dir)
{
    const qint64 size = 32 << 20;
    const QString file = writeImage(dir, QStringLiteral("bench32.bin"), size);
    for (const QString &route : { QStringLiteral("http"), QStringLiteral("tcp") }) {
        QList<LabLamp> lamps;
        for (const LabLamp &lamp : all) {
            if (lamp.family == QLatin1String("M7") && lamp.route == route && lamps.size() < 3)
                lamps << lamp;
        }
        // 1e18 means no figure yet; any measured time is smaller and replaces it.
        QList<double> bestPlain(3, 1e18);
        QList<double> bestPlainDone(3, 1e18);
        QList<double> bestUp(3, 1e18);
        QList<double> bestUpDone(3, 1e18);
        for (int round = 0; round < 3; ++round) {
            const QList<Timing> plain = plainCopies(lamps, file);
            waitMs(2500); // the lamps restart after an HTTP image
            const QList<Timing> up = uploaders(lamps, file);
            waitMs(2500);
            // Each minimum is taken separately, so a lamp's best send time and best total time may
            // come from different rounds.
            for (int i = 0; i < 3; ++i) {
                bestPlain[i] = qMin(bestPlain.at(i), plain.at(i).sentMs);
                bestPlainDone[i] = qMin(bestPlainDone.at(i), plain.at(i).doneMs);
                // A failed upload can end early and would pass for a fast one.
                if (up.at(i).ok) {
                    bestUp[i] = qMin(bestUp.at(i), up.at(i).sentMs);
                    bestUpDone[i] = qMin(bestUpDone.at(i), up.at(i).doneMs);
                }
            }
        }
        const double mb = size / 1048576.0;
        std::printf("%s route, 3 parallel 32 MB uploads (best of 3 rounds per lamp):\n", qPrintable(route));
        // Ratios are plain time over uploader time: 300 ms against 400 ms prints 0.75, and 1.00
        // means the uploader costs nothing extra. At 400 ms, 32 MB come to 80 MB/s.
        for (int i = 0; i < 3; ++i) {
            std::printf(
                "  %s: plain copy send %.0f ms (%.0f MB/s), answered %.0f ms; uploader send %.0f ms (%.0f MB/s), "
                "ratio %.2f; whole task %.0f ms, ratio %.2f\n",
                qPrintable(lamps.at(i).ip), bestPlain.at(i), mb / (bestPlain.at(i) / 1000), bestPlainDone.at(i),
                bestUp.at(i), mb / (bestUp.at(i) / 1000), bestPlain.at(i) / bestUp.at(i), bestUpDone.at(i),
                bestPlainDone.at(i) / bestUpDone.at(i));
        }
    }
}

// Lets the manager run without a user: the file question is answered at once from the preset path,
// and the display calls do nothing, so no drawing enters the stall figures. The path must be set
// before the upload starts.
class BenchPage final : public UploadPage {
public:
    void goto_upload() override { }
    void goto_main() override { }
    void setText(const QString &) override { }
    void setProgress(int) override { }
    void setThrobberVisible(bool) override { }
    FirmwareChoice chooseFirmware(const FirmwareRequest &) override { return { file, {} }; }
    QString file;
};

void batch(const QList<LabLamp> &all, int count, const QString &file, const char *label)
{
    BenchPage page;
    page.file = file;
    // Declared after the page it points to, so it is destroyed first.
    UploadManager manager(&page, {});
    // No device manager finds the lamps again: the batch ends with the tasks.
    manager.setComeBackBoundMs(0);
    QList<DevicePtr> devices;
    for (int i = 0; i < count && i < all.size(); ++i)
        devices << deviceFor(all.at(i), i + 1);
    qint64 worstGap = 0;
    qint64 peak = rssKib();
    const qint64 before = peak;
    QElapsedTimer gap;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    // On an idle thread the gap is about the 5 ms interval, and anything longer is time spent away
    // from the event loop. The interval is taken off when printing, so a 42 ms gap shows as a
    // stall of 37 ms.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        worstGap = qMax(worstGap, gap.restart());
        peak = qMax(peak, rssKib());
    });
    bool finished = false;
    // Connected before the upload starts, so that a batch ending at once is noticed too.
    QObject::connect(&manager, &UploadManager::finished, [&] { finished = true; });
    QElapsedTimer clock;
    clock.start();
    gap.start();
    tick.start(5);
    manager.upload_firmware(devices);
    while (!finished && clock.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    tick.stop();
    int failed = 0;
    for (const DevicePtr &device : devices) {
        // REBOOTING is the state that counts as success. Lamps that failed, were refused or were
        // still waiting at the ten-minute limit all land in this count.
        if (device->state() != DeviceStates::REBOOTING)
            ++failed;
    }
    std::printf("batch of %d lamps, %s image: %.1f s, %d not updated (OV/WK lamps among them), worst stall %lld ms "
                "(goal <= 50), peak RSS %lld MiB (+%lld KiB over the start of the batch)\n",
                count, label, clock.elapsed() / 1000.0, failed, qMax<qint64>(0, worstGap - 5), peak / 1024,
                peak - before);
}

} // namespace

int main(int argc, char **argv)
{
    if (!LampLab::enter(argc, argv,
                        QStringLiteral("--generate 100 --upload-idle-ms 200 --reboot-seconds 1 --driver-seconds 0"))) {
        std::printf("bench_upload needs root (it runs in a lamp lab of its own)\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    // Removes the images when main() returns, so it has to outlive every run that reads them.
    QTemporaryDir dir;
    const QList<LabLamp> lamps = fleet();
    std::printf("lab fleet: %lld lamps\n", qlonglong(lamps.size()));
    throughput(lamps, dir);
    waitMs(2000);
    const QString small = writeImage(dir, QStringLiteral("bench1.bin"), 1 << 20);
    const QString large = writeImage(dir, QStringLiteral("bench16.bin"), 16 << 20);
    batch(lamps, 10, small, "1 MB");
    // The next batch begins with the same ten lamps, which need this time to restart.
    waitMs(2000);
    batch(lamps, 100, small, "1 MB");
    waitMs(2000);
    // Same lamps, sixteen times the image: one copy per lamp would add about 1600 MB, a shared one
    // about 16 MB, and the peak figure tells these apart.
    batch(lamps, 100, large, "16 MB");
    return 0;
}
