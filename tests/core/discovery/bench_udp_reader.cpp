// A flood on the discovery port while the GUI thread is busy: six local
// senders blast datagrams at the reader for a few seconds, the main thread
// handles no events meanwhile. Prints the process's memory each second, how
// long stop() takes, and how many datagrams were handed over or dropped.
// Runs in a private network namespace (it binds the discovery port).

#include "core/discovery/udp_reader.h"
#include "netns.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int SENDERS = 6;
constexpr int FLOOD_SECONDS = 6;
constexpr int DATAGRAM_BYTES = 1400;

long residentMegabytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLong() * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

void flood(const std::atomic<bool> &running)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(UdpReader::UDP_READ);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const QByteArray datagram(DATAGRAM_BYTES, 'x');
    while (running.load())
        ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr *>(&target),
                 sizeof(target));
    ::close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    if (!TestNetns::enter(argc, argv, QStringLiteral("true"))) {
        std::fprintf(stderr, "needs a private network namespace (root and unshare)\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    UdpReader reader;
    QThread thread;
    reader.moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, &reader, &UdpReader::run, Qt::DirectConnection);
    qint64 delivered = 0;
    QObject::connect(
        &reader, &UdpReader::result_return, &app, [&](const QByteArray &, const QString &, quint16) { ++delivered; },
        Qt::QueuedConnection);
    thread.start();
    QThread::msleep(300);

    std::fprintf(stderr, "before the flood: %ld MB resident\n", residentMegabytes());
    std::atomic<bool> running = true;
    std::vector<std::thread> senders;
    for (int i = 0; i < SENDERS; ++i)
        senders.emplace_back(flood, std::cref(running));
    long peak = 0;
    for (int second = 1; second <= FLOOD_SECONDS; ++second) {
        QThread::sleep(1);
        const long now = residentMegabytes();
        peak = std::max(peak, now);
        std::fprintf(stderr, "after %d s: %ld MB resident\n", second, now);
    }

    // stop() while the flood goes on, as when the window closes during one.
    // The flood ends at the latest 10 s after stop() was asked for.
    std::thread ender([&running] {
        for (int i = 0; i < 100 && running.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        running = false;
    });
    QElapsedTimer clock;
    clock.start();
    reader.stop();
    thread.quit();
    thread.wait();
    const qint64 stopMs = clock.elapsed();
    std::fprintf(stderr, "stop() took %lld ms\n", qlonglong(stopMs));
    running = false;
    ender.join();
    for (std::thread &sender : senders)
        sender.join();
    clock.start();
    QCoreApplication::processEvents();
    std::fprintf(stderr, "peak %ld MB resident; %lld datagrams handed over, taking %lld ms\n", peak,
                 qlonglong(delivered), qlonglong(clock.elapsed()));
    return 0;
}
