// A hostile greenhouse through the real main window (offscreen): lampsim with
// N generated lamps of which every tenth misbehaves (silent, web server
// silent, slow past the stall timeout, malformed, truncated or oversized
// documents), scanned S times with the window's own scan. Prints per scan and
// overall the GUI thread's worst stall (lateness of a 10 ms probe timer), RSS
// and open file descriptors (first vs last quarter of the scans), how many
// failing lamps show no status text in the tree, and the failing lamps'
// status texts by kind, right after the scans and once none of them is in
// the middle of a fetch or of its retries. Figures go to standard error; the
// tool's log to a file.
//
//   bench_hostile_fleet [N [S]]   N lamps (1000), S scans (20); needs root
//   BENCH_KEEP_LOG=FILE           keeps the tool's log

#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"
#include "process_figures.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Bounds: one scan, and the wait after the last scan for the last fetches
// (the transport's whole-request bound is 30 s).
constexpr int SCAN_BOUND_MS = 120000;
constexpr int SETTLE_BOUND_MS = 40000;
// Then the wait until no failing lamp is in the middle of something: the
// retries end after three passes, a slow lamp's fetch after all its attempts.
constexpr int FINAL_BOUND_MS = 90000;

const char *const FAULT_KINDS[] = { "silent", "http_silent", "slow", "malformed", "truncated", "oversized" };
constexpr int FAULT_KIND_COUNT = 6;

QJsonObject faultSwitches(int kind)
{
    const QJsonArray all { QStringLiteral("*") };
    switch (kind) {
    case 0:
        return { { QStringLiteral("silent"), true } };
    case 1:
        return { { QStringLiteral("http_silent"), true } };
    case 2:
        return { { QStringLiteral("slow_ms"), 6000 } };
    case 3:
        return { { QStringLiteral("malformed"), all } };
    case 4:
        return { { QStringLiteral("truncated"), all } };
    default:
        return { { QStringLiteral("oversized"), all } };
    }
}

using ProcessFigures::openFds;
using ProcessFigures::statusKiB;

struct ScanFigures {
    qint64 ms = 0;
    qint64 worstStall = 0;
    qint64 rssKiB = 0;
    int fds = 0;
    bool ended = false;
};

// Failing lamps (by serial) with their kind.
struct FailingLamp {
    int kind = 0;
    bool seen = false;
    QString status;
};

double quarterMean(const QList<ScanFigures> &scans, bool last, auto value)
{
    const qsizetype n = std::max<qsizetype>(1, scans.size() / 4);
    double sum = 0;
    for (qsizetype i = 0; i < n; ++i)
        sum += double(value(scans.at(last ? scans.size() - n + i : i)));
    return sum / double(n);
}

} // namespace

int main(int argc, char **argv)
{
    int lamps = 1000;
    int scanCount = 20;
    if (argc > 1 && QByteArray(argv[1]).toInt() > 0)
        lamps = QByteArray(argv[1]).toInt();
    if (argc > 2 && QByteArray(argv[2]).toInt() > 0)
        scanCount = QByteArray(argv[2]).toInt();
    if (!LampLab::enter(argc, argv, QStringLiteral("--generate %1").arg(lamps))) {
        std::fprintf(stderr, "bench_hostile_fleet: needs the lamp lab (root, network namespaces, lampsim)\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const QByteArray logPath = qEnvironmentVariable("LAB_DIR").toLocal8Bit() + "/tool.log";
    std::fflush(stdout);
    const int logFd = ::open(logPath.constData(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ::dup2(logFd, STDOUT_FILENO);

    // Every tenth lamp fails, the kinds in turn. Silent lamps go silent after
    // the first scan, so they are in the tree when they stop answering.
    QHash<QString, FailingLamp> failing;
    QStringList silentLater;
    // A lamp whose documents fail has no serial in its record: matched by address.
    QHash<QString, QString> serialOf;
    const QJsonArray listed = LampLab::control({ { QStringLiteral("cmd"), QStringLiteral("list") } })
                                  .value(QStringLiteral("lamps"))
                                  .toArray();
    for (qsizetype i = 3; i < listed.size(); i += 10) {
        const QJsonObject lamp = listed.at(i).toObject();
        const QString serial = lamp.value(QStringLiteral("serial")).toString();
        for (const QJsonValue &address : lamp.value(QStringLiteral("addresses")).toArray())
            serialOf.insert(address.toString(), serial);
        const int kind = int((i / 10) % FAULT_KIND_COUNT);
        failing.insert(serial, FailingLamp { kind, false, {} });
        if (kind == 0) {
            silentLater << serial;
            continue;
        }
        LampLab::control({ { QStringLiteral("cmd"), QStringLiteral("faults") },
                           { QStringLiteral("lamp"), serial },
                           { QStringLiteral("set"), faultSwitches(kind) } });
    }

    QElapsedTimer clock;
    clock.start();
    auto *window = new MainWindow;
    DeviceManager *dm = window->device_manager;
    bool scanRunning = true; // the window scans when shown
    QObject::connect(dm, &DeviceManager::scan_stopped, dm, [&] { scanRunning = false; });
    window->show();

    QElapsedTimer sinceTick;
    sinceTick.start();
    qint64 scanStall = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        const qint64 late = sinceTick.elapsed() - 10;
        // Over the goal: placed in the tool's log, to find its cause.
        if (late > 50)
            std::printf("=== bench stall %lld ms ending %lld ms\n", qlonglong(late), qlonglong(clock.elapsed()));
        scanStall = std::max(scanStall, late);
        sinceTick.restart();
    });
    probe.start();

    // Runs the loop until `done` or `boundMs`; true when done.
    auto waitFor = [&](auto done, int boundMs) {
        QElapsedTimer bound;
        bound.start();
        QEventLoop loop;
        QTimer watch;
        watch.setInterval(50);
        QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
            if (done() || bound.elapsed() > boundMs)
                loop.quit();
        });
        watch.start();
        loop.exec();
        return done();
    };

    QList<ScanFigures> scans;
    for (int s = 0; s < scanCount; ++s) {
        QElapsedTimer scanClock;
        scanClock.start();
        scanStall = 0;
        sinceTick.restart();
        if (s > 0) {
            scanRunning = true;
            window->scan();
        }
        ScanFigures f;
        f.ended = waitFor([&] { return !scanRunning; }, SCAN_BOUND_MS);
        if (!f.ended)
            window->stop_scan();
        // A breath between scans, as an operator's click would leave.
        waitFor([] { return false; }, 500);
        f.ms = scanClock.elapsed();
        f.worstStall = scanStall;
        f.rssKiB = statusKiB("VmRSS:");
        f.fds = openFds();
        scans << f;
        std::fprintf(stderr, "scan %2d: %6lld ms%s, worst stall %4lld ms, RSS %7.1f MB, fds %4d, registry %lld\n",
                     s + 1, qlonglong(f.ms), f.ended ? "" : " (bound hit)", qlonglong(f.worstStall),
                     double(f.rssKiB) / 1024.0, f.fds, qlonglong(dm->devices().size()));
        if (s == 0) {
            for (const QString &serial : std::as_const(silentLater)) {
                LampLab::control({ { QStringLiteral("cmd"), QStringLiteral("faults") },
                                   { QStringLiteral("lamp"), serial },
                                   { QStringLiteral("set"), faultSwitches(0) } });
            }
        }
    }

    // Status text of every failing lamp's row in the tree.
    M7TreeModel *model = window->m7->device_model;
    auto readTree = [&] {
        int without = 0;
        for (FailingLamp &lamp : failing) {
            lamp.seen = false;
            lamp.status.clear();
        }
        for (int g = 0; g < model->rowCount(); ++g) {
            const QModelIndex group = model->index(g, 0);
            for (int r = 0; r < model->rowCount(group); ++r) {
                const DevicePtr &device = model->getItem(model->index(r, 0, group))->device();
                if (!device)
                    continue;
                auto it = failing.find(serialOf.value(device->value(Field::ip).toString()));
                if (it == failing.end())
                    continue;
                it->seen = true;
                it->status = model->index(r, 2, group).data().toString();
            }
        }
        for (const FailingLamp &lamp : std::as_const(failing))
            without += lamp.status.isEmpty() ? 1 : 0;
        return without;
    };
    const qint64 settleStart = clock.elapsed();
    scanStall = 0;
    waitFor([&] { return readTree() == 0; }, SETTLE_BOUND_MS);
    const qint64 settleMs = clock.elapsed() - settleStart;
    const int without = readTree();

    int perKindWithout[FAULT_KIND_COUNT] = {};
    int perKindMissingRow[FAULT_KIND_COUNT] = {};
    // Status texts by kind, sorted for reading.
    auto statusCounts = [&] {
        QMap<QString, int> counts;
        for (const FailingLamp &lamp : std::as_const(failing)) {
            counts[QString::fromLatin1(FAULT_KINDS[lamp.kind]) + QStringLiteral(": \"")
                   + (lamp.seen ? lamp.status : QStringLiteral("(no row)")) + QStringLiteral("\"")]++;
        }
        return counts;
    };
    for (const FailingLamp &lamp : std::as_const(failing)) {
        if (!lamp.seen)
            ++perKindMissingRow[lamp.kind];
        else if (lamp.status.isEmpty())
            ++perKindWithout[lamp.kind];
    }
    const QMap<QString, int> afterScans = statusCounts();
    const auto passing = [](const QString &status) {
        return status.isEmpty() || status == QLatin1String("Updating") || status == QLatin1String("Scanning")
            || status.startsWith(QLatin1String("Retries left"));
    };
    const qint64 finalStart = clock.elapsed();
    waitFor(
        [&] {
            readTree();
            return std::none_of(failing.cbegin(), failing.cend(),
                                [&](const FailingLamp &lamp) { return passing(lamp.status); });
        },
        FINAL_BOUND_MS);
    const qint64 finalMs = clock.elapsed() - finalStart;
    const qint64 settleStall = scanStall;
    probe.stop();
    readTree();
    const QMap<QString, int> settled = statusCounts();
    // During the scans every live fetch thread holds its event dispatcher's
    // eventfd (and some stack); idle pool threads end after 30 s. What stays
    // open after that is what the tool keeps.
    const int busyFds = openFds();
    const qint64 busyRss = statusKiB("VmRSS:");
    waitFor([] { return false; }, 35000);
    const int idleFds = openFds();
    const qint64 idleRss = statusKiB("VmRSS:");
    QMap<QString, int> fdKinds;
    for (const QString &fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries)) {
        char link[256] = {};
        const QByteArray path = QByteArrayLiteral("/proc/self/fd/") + fd.toLatin1();
        const ssize_t n = readlink(path.constData(), link, sizeof link - 1);
        QString target = n > 0 ? QString::fromLatin1(link, int(n)).section(QLatin1Char('['), 0, 0) : QString();
        if (target.startsWith(QLatin1Char('/')))
            target = target.section(QLatin1Char('/'), 0, 2);
        ++fdKinds[target];
    }

    const qsizetype devices = dm->devices().size();
    window->close();
    delete window;
    std::fflush(stdout);
    ::close(logFd);
    if (qEnvironmentVariableIsSet("BENCH_KEEP_LOG"))
        QFile::copy(QString::fromLocal8Bit(logPath), qEnvironmentVariable("BENCH_KEEP_LOG"));

    qint64 worstStall = settleStall;
    int worstScan = 0;
    int boundHit = 0;
    for (int s = 0; s < scans.size(); ++s) {
        if (scans.at(s).worstStall > worstStall) {
            worstStall = scans.at(s).worstStall;
            worstScan = s + 1;
        }
        boundHit += scans.at(s).ended ? 0 : 1;
    }
    std::fprintf(stderr, "lamps simulated:                    %d, failing %lld\n", lamps, qlonglong(failing.size()));
    std::fprintf(stderr, "scans:                              %lld (%d hit the %d s bound)\n", qlonglong(scans.size()),
                 boundHit, SCAN_BOUND_MS / 1000);
    std::fprintf(stderr, "worst GUI stall (goal <= 50 ms):    %lld ms (scan %d; 0 = after the scans)\n",
                 qlonglong(worstStall), worstScan);
    std::fprintf(stderr, "RSS first vs last quarter:          %.1f MB vs %.1f MB (peak %.1f MB)\n",
                 quarterMean(scans, false, [](const ScanFigures &f) { return f.rssKiB; }) / 1024.0,
                 quarterMean(scans, true, [](const ScanFigures &f) { return f.rssKiB; }) / 1024.0,
                 double(statusKiB("VmHWM:")) / 1024.0);
    std::fprintf(stderr, "open fds first vs last quarter:     %.1f vs %.1f\n",
                 quarterMean(scans, false, [](const ScanFigures &f) { return f.fds; }),
                 quarterMean(scans, true, [](const ScanFigures &f) { return f.fds; }));
    std::fprintf(stderr, "devices in the registry:            %lld\n", qlonglong(devices));
    std::fprintf(stderr, "open fds once settled / 35 s later: %d / %d\n", busyFds, idleFds);
    std::fprintf(stderr, "RSS once settled / 35 s later:      %.1f / %.1f MB\n", double(busyRss) / 1024.0,
                 double(idleRss) / 1024.0);
    for (auto it = fdKinds.constBegin(); it != fdKinds.constEnd(); ++it)
        std::fprintf(stderr, "  %4d  %s\n", it.value(), qPrintable(it.key()));
    std::fprintf(stderr, "after the scans, settled in:        %lld ms\n", qlonglong(settleMs));
    std::fprintf(stderr, "failing lamps without status text (goal 0): %d\n", without);
    for (int k = 0; k < FAULT_KIND_COUNT; ++k) {
        std::fprintf(stderr, "  %-12s without status %d, without a row %d\n", FAULT_KINDS[k], perKindWithout[k],
                     perKindMissingRow[k]);
    }
    std::fprintf(stderr, "status texts of failing lamps, right after the scans:\n");
    for (auto it = afterScans.constBegin(); it != afterScans.constEnd(); ++it)
        std::fprintf(stderr, "  %4d  %s\n", it.value(), qPrintable(it.key()));
    std::fprintf(stderr, "status texts once none is updating, scanning or retrying (%lld ms later%s):\n",
                 qlonglong(finalMs), finalMs >= FINAL_BOUND_MS ? ", bound hit" : "");
    for (auto it = settled.constBegin(); it != settled.constEnd(); ++it)
        std::fprintf(stderr, "  %4d  %s\n", it.value(), qPrintable(it.key()));
    return 0;
}
