// Discovery of a large greenhouse through the real main window (offscreen):
// lampsim with N generated lamps, the window's own first scan. Prints how
// many lamps the first scan found, how long each lamp waited between its
// creation and the tree, the fill time against the bound the worker pool's
// rule sets, the GUI thread's worst stall (lateness of a 10 ms probe timer),
// peak RSS, CPU time and the time to stop and to close the window. Figures go
// to standard error; the tool's log to a file.
//
//   bench_discovery [N]        N lamps, 1000 by default; needs root
//   BENCH_CLOSE_AT_MS=T        closes the window T ms after the start instead of at the end
//   BENCH_KEEP_LOG=FILE        keeps the tool's log

#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The pool rule: a fetch that finds every thread busy is tried again after
// 2 to 10 seconds.
constexpr int POOL_RETRY_MAX_S = 10;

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

// CPU time of the calling thread (the GUI thread when called from main).
double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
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

// Notes when the window's close event comes, before its handler runs.
class CloseTimer final : public QObject {
public:
    QElapsedTimer since;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close && !since.isValid())
            since.start();
        return QObject::eventFilter(watched, event);
    }
};

int lampRows(const QAbstractItemModel *model)
{
    int rows = 0;
    for (int g = 0; g < model->rowCount(); ++g)
        rows += model->rowCount(model->index(g, 0));
    return rows;
}

} // namespace

int main(int argc, char **argv)
{
    int lamps = 1000;
    if (argc > 1 && QByteArray(argv[1]).toInt() > 0)
        lamps = QByteArray(argv[1]).toInt();
    if (!LampLab::enter(argc, argv, QStringLiteral("--generate %1").arg(lamps))) {
        std::fprintf(stderr, "bench_discovery: needs the lamp lab (root, network namespaces, lampsim)\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const QByteArray logPath = qEnvironmentVariable("LAB_DIR").toLocal8Bit() + "/tool.log";
    std::fflush(stdout);
    const int logFd = ::open(logPath.constData(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ::dup2(logFd, STDOUT_FILENO);

    QElapsedTimer clock;
    clock.start();
    QHash<int, qint64> createdAt;
    QHash<int, qint64> appendedAt;
    qint64 firstScanEnd = -1;
    int createdInFirstScan = 0;
    qint64 worstStall = 0;
    qint64 worstStallAt = 0;
    QList<qint64> stalls;

    const double cpuBefore = cpuSeconds();
    auto *window = new MainWindow;
    DeviceManager *dm = window->device_manager;
    QObject::connect(dm, &DeviceManager::_add_device_signal, dm,
                     [&](const DevicePtr &device) { createdAt.insert(device->id(), clock.elapsed()); });
    // When a lamp's row appears in the tree model.
    M7TreeModel *model = window->m7->device_model;
    QObject::connect(model, &QAbstractItemModel::rowsInserted, dm,
                     [&, model](const QModelIndex &parent, int first, int last) {
                         if (!parent.isValid())
                             return;
                         for (int row = first; row <= last; ++row) {
                             if (const DevicePtr &device = model->getItem(model->index(row, 0, parent))->device()) {
                                 if (!appendedAt.contains(device->id()))
                                     appendedAt.insert(device->id(), clock.elapsed());
                             }
                         }
                     });
    QObject::connect(dm, &DeviceManager::scan_stopped, dm, [&] {
        if (firstScanEnd < 0) {
            firstScanEnd = clock.elapsed();
            createdInFirstScan = int(createdAt.size());
        }
    });
    window->show();

    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        const qint64 late = sinceTick.elapsed() - 10;
        stalls << late;
        if (late > 200)
            std::printf("=== bench stall %lld ms ending %lld ms\n", qlonglong(late), qlonglong(clock.elapsed()));
        if (late > worstStall) {
            worstStall = late;
            worstStallAt = clock.elapsed();
        }
        sinceTick.restart();
    });
    probe.start();

    // Second marks in the tool's log, to place its lines in time.
    QTimer marks;
    marks.setInterval(1000);
    QObject::connect(&marks, &QTimer::timeout, &marks,
                     [&] { std::printf("=== bench %lld ms\n", qlonglong(clock.elapsed())); });
    marks.start();

    // BENCH_CLOSE_AT_MS: close that long after the start, in the middle of
    // the fill, to time stop() and closing while fetches run.
    const qint64 closeAt = qEnvironmentVariableIntValue("BENCH_CLOSE_AT_MS");
    // Not the application's loop: quitting that would close the window first.
    QEventLoop loop;
    QTimer watch;
    watch.setInterval(50);
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if ((appendedAt.size() >= lamps && firstScanEnd >= 0) || clock.elapsed() > 180000
            || (closeAt > 0 && clock.elapsed() > closeAt))
            loop.quit();
    });
    watch.start();
    loop.exec();
    probe.stop();
    const qint64 allDone = clock.elapsed();
    const double guiCpu = threadCpuSeconds();

    const int shown = lampRows(window->m7->proxy_model);

    // A filter keystroke over the full tree, as the window does it.
    QElapsedTimer filterClock;
    filterClock.start();
    window->m7->proxy_model->setFilterFixedString(QStringLiteral("row 1"));
    window->m7->device_view->viewport()->repaint();
    const qint64 filterMs = filterClock.elapsed();
    window->m7->proxy_model->setFilterFixedString(QString());

    const qsizetype devices = dm->devices().size();
    // Closing runs stop(); timed on its own first, then the rest of the close.
    // Closing as the operator does it; the window's close handler is stop()
    // and the hourly timer, timed from the close event on.
    CloseTimer closeTimer;
    window->installEventFilter(&closeTimer);
    QElapsedTimer closeClock;
    closeClock.start();
    window->close();
    const qint64 stopMs = closeTimer.since.isValid() ? closeTimer.since.elapsed() : -1;
    delete window;
    const qint64 closeMs = closeClock.elapsed();
    const double cpu = cpuSeconds() - cpuBefore;
    const qint64 rss = peakRssKiB();

    // When lampsim sent its replies, from its own journal: the pace at which
    // the replies of the first burst left the greenhouse.
    qint64 firstRequest = -1;
    QList<qint64> replySent;
    for (const QJsonObject &entry : LampLab::journal()) {
        if (entry.value(QStringLiteral("kind")).toString() != QLatin1String("udp"))
            continue;
        const qint64 ms = qint64(entry.value(QStringLiteral("ms")).toDouble());
        const QString dir = entry.value(QStringLiteral("dir")).toString();
        if (dir == QLatin1String("in") && firstRequest < 0)
            firstRequest = ms;
        else if (dir == QLatin1String("out") && firstRequest >= 0)
            replySent << ms - firstRequest;
    }

    QList<qint64> waits;
    for (auto it = appendedAt.constBegin(); it != appendedAt.constEnd(); ++it) {
        if (createdAt.contains(it.key()))
            waits << it.value() - createdAt.value(it.key());
    }
    const qsizetype late = std::count_if(waits.begin(), waits.end(), [](qint64 w) { return w > 2000; });
    const qint64 lastCreated = createdAt.isEmpty() ? 0 : *std::max_element(createdAt.begin(), createdAt.end());
    const qint64 lastAppended = appendedAt.isEmpty() ? 0 : *std::max_element(appendedAt.begin(), appendedAt.end());
    std::fflush(stdout);
    ::close(logFd);
    if (qEnvironmentVariableIsSet("BENCH_KEEP_LOG"))
        QFile::copy(QString::fromLocal8Bit(logPath), qEnvironmentVariable("BENCH_KEEP_LOG"));

    QByteArray granted;
    QFile log(QString::fromLocal8Bit(logPath));
    int busy = 0;
    int lines = 0;
    int dropped = 0;
    // What the pool rule made each lamp wait: its drawn retry delays, summed.
    QHash<QByteArray, int> rounds;
    QHash<QByteArray, int> waited;
    QByteArray lastBusy;
    const QRegularExpression busyLine(QStringLiteral("Threadpool busy, could not start <\\w+ \\S+ \\[(\\d+)\\]"));
    const QRegularExpression attemptLine(QStringLiteral("new attempt in (\\d+) sek"));
    if (log.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : log.readAll().split('\n')) {
            ++lines;
            if (line.contains("receive buffer asked"))
                granted = line;
            if (line.contains("Threadpool busy")) {
                ++busy;
                const QRegularExpressionMatch m = busyLine.match(QString::fromUtf8(line));
                lastBusy = m.hasMatch() ? m.captured(1).toLatin1() : QByteArray();
                if (!lastBusy.isEmpty())
                    ++rounds[lastBusy];
            } else if (!lastBusy.isEmpty() && line.contains("new attempt in")) {
                const QRegularExpressionMatch m = attemptLine.match(QString::fromUtf8(line));
                if (m.hasMatch())
                    waited[lastBusy] += m.captured(1).toInt();
                lastBusy.clear();
            }
            if (line.contains("dropped") || line.contains("Dropped"))
                ++dropped;
        }
    }

    std::fprintf(stderr, "lamps simulated:                    %d\n", lamps);
    std::fprintf(stderr, "reader socket:                      %s\n", granted.constData());
    std::fprintf(stderr, "replies lampsim sent (after 1st req): %lld, p50/p99/last %lld / %lld / %lld ms\n",
                 qlonglong(replySent.size()), qlonglong(percentile(replySent, 0.5)),
                 qlonglong(percentile(replySent, 0.99)), qlonglong(percentile(replySent, 1.0)));
    std::fprintf(stderr, "found by the first scan:            %d of %d (scan ended after %lld ms)\n",
                 createdInFirstScan, lamps, qlonglong(firstScanEnd));
    std::fprintf(stderr, "devices in the registry:            %lld\n", qlonglong(devices));
    std::fprintf(stderr, "lamp rows in the tree:              %d\n", shown);
    std::fprintf(stderr, "window to last lamp in tree:        %lld ms (last created at %lld ms)\n",
                 qlonglong(lastAppended), qlonglong(lastCreated));
    int worstWait = 0;
    int worstRounds = 0;
    for (auto it = waited.constBegin(); it != waited.constEnd(); ++it) {
        if (it.value() > worstWait) {
            worstWait = it.value();
            worstRounds = rounds.value(it.key());
        }
    }
    std::fprintf(stderr,
                 "  pool rule (200 threads, else 2-%d s): %lld lamps found it full; the worst waited %d s in %d "
                 "rounds\n",
                 POOL_RETRY_MAX_S, qlonglong(rounds.size()), worstWait, worstRounds);
    std::fprintf(stderr, "creation to tree, p50/p99/max:      %lld / %lld / %lld ms\n",
                 qlonglong(percentile(waits, 0.5)), qlonglong(percentile(waits, 0.99)),
                 qlonglong(percentile(waits, 1.0)));
    std::fprintf(stderr, "lamps over 2 s from creation:       %lld\n", qlonglong(late));
    std::fprintf(stderr, "\"Threadpool busy\" lines:            %d\n", busy);
    std::fprintf(stderr, "GUI stall (10 ms probe) p99/max:    %lld / %lld ms, worst ending %lld ms after start\n",
                 qlonglong(percentile(stalls, 0.99)), qlonglong(worstStall), qlonglong(worstStallAt));
    std::fprintf(stderr, "filter keystroke, full tree:        %lld ms\n", qlonglong(filterMs));
    std::fprintf(stderr, "peak RSS:                           %.1f MB\n", double(rss) / 1024.0);
    std::fprintf(stderr, "CPU time (user+sys):                %.2f s over %lld ms, GUI thread %.2f s\n", cpu,
                 qlonglong(allDone), guiCpu);
    std::fprintf(stderr, "stop() (the window's close handler): %lld ms\n", qlonglong(stopMs));
    std::fprintf(stderr, "closing the window (close + delete): %lld ms\n", qlonglong(closeMs));
    std::fprintf(stderr, "log lines (\"dropped\" lines):        %d (%d)\n", lines, dropped);
    return 0;
}
