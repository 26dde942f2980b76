// Discovery of a large greenhouse: lampsim with 1000 generated lamps. Prints
// the time from the scan request until every lamp has been fetched and handed
// to the tree, how long each lamp waited between creation and the tree, the
// GUI thread's worst stall (lateness of a 10 ms probe timer), peak RSS and CPU
// time. Figures go to standard error; the tool's log to a file.

#include "device_manager.h"
#include "discovery_journal.h"
#include "generic/device_tree_sink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kLamps = 1000;

class TimedTree final : public DeviceTreeSink {
public:
    explicit TimedTree(const QElapsedTimer &clock)
        : m_clock(clock)
    {
    }
    void appendDevice(const DevicePtr &device) override
    {
        if (!appendedAt.contains(device->id()))
            appendedAt.insert(device->id(), m_clock.elapsed());
    }
    void cleanupDeviceGroups() override { }
    QHash<int, qint64> appendedAt;

private:
    const QElapsedTimer &m_clock;
};

qint64 peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

qint64 percentile(QList<qint64> values, double p)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(std::min<qsizetype>(values.size() - 1, qsizetype(p * double(values.size()))));
}

} // namespace

int main(int argc, char **argv)
{
    if (!LampLab::enter(argc, argv, QStringLiteral("--generate %1").arg(kLamps))) {
        std::fprintf(stderr, "bench_discovery: needs the lamp lab (root, network namespaces, lampsim)\n");
        return 1;
    }
    QCoreApplication app(argc, argv);

    const QByteArray logPath = qEnvironmentVariable("LAB_DIR").toLocal8Bit() + "/tool.log";
    std::fflush(stdout);
    const int logFd = ::open(logPath.constData(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ::dup2(logFd, STDOUT_FILENO);

    QElapsedTimer clock;
    TimedTree tree(clock);
    QHash<int, qint64> createdAt;
    qint64 firstScanEnd = -1;
    int createdInFirstScan = 0;
    qint64 worstStall = 0;
    qint64 worstStallAt = 0;

    const double cpuBefore = cpuSeconds();
    auto *dm = new DeviceManager(&tree);
    QObject::connect(dm, &DeviceManager::_add_device_signal, dm,
                     [&](const DevicePtr &device) { createdAt.insert(device->id(), clock.elapsed()); });
    QObject::connect(dm, &DeviceManager::scan_stopped, dm, [&] {
        if (firstScanEnd < 0) {
            firstScanEnd = clock.elapsed();
            createdInFirstScan = int(createdAt.size());
        }
    });

    QElapsedTimer sinceTick;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        if (sinceTick.elapsed() - 10 > worstStall) {
            worstStall = sinceTick.elapsed() - 10;
            worstStallAt = clock.elapsed();
        }
        sinceTick.restart();
    });

    // Let the reader open its socket before the first burst.
    QTimer::singleShot(500, dm, [&] {
        clock.start();
        sinceTick.start();
        probe.start();
        dm->scan();
    });
    QTimer watch;
    watch.setInterval(50);
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (tree.appendedAt.size() >= kLamps || (clock.isValid() && clock.elapsed() > 120000))
            app.quit();
    });
    watch.start();
    app.exec();
    probe.stop();
    const qint64 allDone = clock.elapsed();

    QElapsedTimer stopClock;
    stopClock.start();
    dm->stop();
    const qint64 stopMs = stopClock.elapsed();
    const double cpu = cpuSeconds() - cpuBefore;
    const qint64 rss = peakRssKiB();

    QList<qint64> waits;
    for (auto it = tree.appendedAt.constBegin(); it != tree.appendedAt.constEnd(); ++it) {
        if (createdAt.contains(it.key()))
            waits << it.value() - createdAt.value(it.key());
    }
    const qsizetype late = std::count_if(waits.begin(), waits.end(), [](qint64 w) { return w > 2000; });
    const qsizetype devices = dm->devices().size();
    delete dm;
    std::fflush(stdout);
    ::close(logFd);

    QByteArray granted;
    QFile log(QString::fromLocal8Bit(logPath));
    int busy = 0;
    int lines = 0;
    if (log.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : log.readAll().split('\n')) {
            ++lines;
            if (line.contains("receive buffer asked"))
                granted = line;
            if (line.contains("Threadpool busy"))
                ++busy;
        }
    }

    std::fprintf(stderr, "lamps simulated:                    %d\n", kLamps);
    std::fprintf(stderr, "reader socket:                      %s\n", granted.constData());
    std::fprintf(stderr, "found by the first scan:            %d (scan ended after %lld ms)\n", createdInFirstScan,
                 qlonglong(firstScanEnd));
    std::fprintf(stderr, "devices in the registry:            %lld\n", qlonglong(devices));
    std::fprintf(stderr, "handed to the tree:                 %lld\n", qlonglong(tree.appendedAt.size()));
    std::fprintf(stderr, "scan request to last lamp in tree:  %lld ms\n", qlonglong(allDone));
    std::fprintf(stderr, "creation to tree, p50/p99/max:      %lld / %lld / %lld ms\n",
                 qlonglong(percentile(waits, 0.5)), qlonglong(percentile(waits, 0.99)),
                 qlonglong(percentile(waits, 1.0)));
    std::fprintf(stderr, "lamps over 2 s from creation:       %lld\n", qlonglong(late));
    std::fprintf(stderr, "\"Threadpool busy\" lines:            %d\n", busy);
    std::fprintf(stderr, "worst GUI stall (10 ms probe):      %lld ms, ending %lld ms after the request\n",
                 qlonglong(worstStall), qlonglong(worstStallAt));
    std::fprintf(stderr, "peak RSS:                           %.1f MB\n", double(rss) / 1024.0);
    std::fprintf(stderr, "CPU time (user+sys):                %.2f s\n", cpu);
    std::fprintf(stderr, "stop():                             %lld ms\n", qlonglong(stopMs));
    std::fprintf(stderr, "log lines:                          %d\n", lines);
    return 0;
}
