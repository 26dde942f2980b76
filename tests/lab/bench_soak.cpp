// Soak in the lamp lab through the real main window (offscreen): firmware
// updates interleaved with lamp restarts, round after round, against lampsim
// with tests/data/lab/soak_fleet.json. Each round updates a batch with the
// window's "Update System" (M7 lamps on the HTTP and TCP routes, or OV lamps
// pulling a package from the window's OTA server), restarts other lamps with
// the window's reboot commands before the batch and through lampsim's control
// socket while it runs. Checks that every reported success really changed the
// lamp's firmware, that no lamp leaves the registry or stays away, and prints
// RSS and open file descriptors of the first and the last quarter of the
// rounds. Figures go to standard error; the tool's log to a file.
//
//   bench_soak [--updates N] [--reboots M] [--hits K] [--quick]
//     N updates (100), M reboots (200); --quick: 12 and 24. With K > 0, K of
//     each round's lampsim restarts hit lamps of the batch mid-update
//     (those updates may fail, but a success must still be real).
//   BENCH_KEEP_LOG=FILE                               keeps the tool's log
// Exit status 0, or 2 when the soak saw a fault (lost lamp, hang, false success).

#include "core/firmware/fw_server_thread.h"
#include "core/firmware/ota_certificates.h"
#include "core/firmware/upload_manager.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"
#include "process_figures.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

namespace {

// Bounds of the waits: the window ready for the next command (a lamp back
// from an update is locked out for 10 s, then fetched 3 s later), one batch
// (an OV lamp is polled every 10 s), lamps coming back, the settle at the end.
constexpr int IDLE_BOUND_MS = 60000;
// Once this bound is reached the main loop of run() stops after the current round, because an
// upload manager that never finishes would block later batches.
constexpr int BATCH_BOUND_MS = 240000;
constexpr int CANDIDATES_BOUND_MS = 60000;
constexpr int SETTLE_BOUND_MS = 120000;
// A lamp reported updated whose firmware is not the new one this long after
// the outcome counts as a false success.
constexpr int VERIFY_BOUND_MS = 60000;
// Also sets the number of rounds: 100 updates give 25 rounds, and the 12 of --quick give 3, one
// for each value of r % 3.
constexpr int BATCH_SIZE = 4;
// imageBytes() fills whole 4-byte words, so both image sizes must stay multiples of four or the
// last bytes would be left uninitialised.
constexpr qint64 IMAGE_SIZE = 256 * 1024;
constexpr qint64 HIT_IMAGE_SIZE = 4 * 1024 * 1024;

// None marks a lamp that no batch can take. Such a lamp is still restarted and must still be seen
// at the end.
enum class Route { Http, Tcp, Ota, None };

const char *routeName(Route route)
{
    switch (route) {
    case Route::Http:
        return "http";
    case Route::Tcp:
        return "tcp";
    case Route::Ota:
        return "ota";
    default:
        return "-";
    }
}

// Batches, exclusion sets and timers hold plain pointers to the elements of m_lamps, so the list
// is filled once at the start of run() and must not grow or be reordered afterwards.
struct Lamp {
    QString ip;
    QString serial;
    QString family;
    Route route = Route::None;
    int updates = 0;
    int reboots = 0;
    // Time on m_clock of the last update or restart. It breaks ties when lamps have equal counts,
    // so the one left alone longest comes first.
    qint64 lastActionMs = 0;
};

// An update reported successful, waiting for the lamp to come back with it.
struct Pending {
    QString ip;
    QString version;
    // Time on m_clock when readOutcomes() read the success from the log, which can be later than
    // the upload itself. VERIFY_BOUND_MS counts from here.
    qint64 sinceMs = 0;
};

// One sample taken at the end of a round, after the batch has ended and its page was left, so that
// rounds are compared in the same condition.
struct RoundFigures {
    qint64 rssKiB = 0;
    int fds = 0;
    qsizetype registry = 0;
    qint64 ms = 0;
};

// An entry in faults makes the exit status 2. A failed update is counted in failed and failures
// but is not a fault by itself.
struct Totals {
    QHash<Route, int> ok, failed, noOutcome;
    int verified = 0;
    int hitOk = 0;
    int hitFailed = 0;
    int falseSuccess = 0;
    // Lamps that do run the new firmware in lampsim while the tool's own record does not show it
    // in time.
    int staleRecord = 0;
    int toolRuntimeReboots = 0;
    int toolSafeReboots = 0;
    int simReboots = 0;
    int batchBoundHits = 0;
    int idleBoundHits = 0;
    int skippedRounds = 0;
    QStringList faults;
    QHash<QString, int> failures; // message -> count
};

using ProcessFigures::openFds;
using ProcessFigures::statusKiB;

// Mean over the first or last quarter, at least one round. With 25 rounds n is 6, so it takes
// indexes 0 to 5 or 19 to 24; with 3 rounds n is 1 and single rounds are compared. The list must
// not be empty, which holds because run() does at least one round and records it before it can
// stop early.
double quarterMean(const QList<RoundFigures> &rounds, bool last, auto value)
{
    const qsizetype n = std::max<qsizetype>(1, rounds.size() / 4);
    double sum = 0;
    for (qsizetype i = 0; i < n; ++i)
        sum += double(value(rounds.at(last ? rounds.size() - n + i : i)));
    return sum / double(n);
}

// The same size, version and seed give the same bytes, so an image can be reproduced. The size
// must be at least the length of the marker.
QByteArray imageBytes(qint64 size, const QByteArray &version, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (qint64 i = 0; i + 4 <= size; i += 4)
        *reinterpret_cast<quint32 *>(bytes.data() + i) = rng.generate();
    const QByteArray marker = "FWVERSION=" + version + "\n";
    // Overwrites as many bytes as the marker has, so the image keeps its size.
    bytes.replace(0, marker.size(), marker);
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as a failure too. The file is closed when the QFile goes out of scope.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// An OV package: image, update description naming the version, one web file.
bool writePackage(const QString &path, const QString &version, quint32 seed)
{
    // libzip does not copy these three buffers and reads them only in zip_close(), so they must
    // live until the end of the function.
    const QByteArray image = imageBytes(IMAGE_SIZE, version.toLatin1(), seed);
    const QByteArray info = QStringLiteral(R"({"version": "%1", "files": ["app.js"]})").arg(version).toUtf8();
    const QByteArray js = "/* soak " + version.toLatin1() + " */\n";
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    const std::pair<const char *, const QByteArray *> members[] = { { "Orvix.bin", &image },
                                                                    { "update_info.json", &info },
                                                                    { "app.js", &js } };
    for (const auto &[name, data] : members) {
        zip_source_t *source = zip_source_buffer(archive, data->constData(), zip_uint64_t(data->size()), 0);
        // After a successful zip_file_add() the archive owns the source. After a failure it still
        // belongs to the caller, hence the explicit free, which also accepts null. zip_discard()
        // then drops the archive without writing it.
        if (!source || zip_file_add(archive, name, source, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    // The archive is written to disk only here, so this result decides whether the package exists.
    return zip_close(archive) == 0;
}

// Firmware lampsim runs per lamp address.
QHash<QString, QString> simFirmware()
{
    QHash<QString, QString> firmware;
    const QJsonObject reply = LampLab::control({ { QStringLiteral("cmd"), QStringLiteral("list") } }, 10000);
    for (const QJsonValue &value : reply.value(QStringLiteral("lamps")).toArray()) {
        const QJsonObject lamp = value.toObject();
        // A lamp with several addresses gets one entry for each, so a lookup works with whichever
        // address the tool uses.
        for (const QJsonValue &address : lamp.value(QStringLiteral("addresses")).toArray())
            firmware.insert(address.toString(), lamp.value(QStringLiteral("firmware")).toString());
    }
    return firmware;
}

// Runs the loop until `done` or `boundMs`; true when done.
bool waitFor(auto done, int boundMs)
{
    // The condition is tested before the loop starts, then about every 50 ms, and once more on
    // return. It can therefore run again after it was already true, so a condition with side
    // effects must stand repetition.
    if (done())
        return true;
    QElapsedTimer bound;
    bound.start();
    // A nested event loop keeps the window, its timers and its network events running while the
    // soak waits. A condition that is never true turns the function into a pause of boundMs.
    QEventLoop loop;
    QTimer watch;
    watch.setInterval(50);
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        if (done() || bound.elapsed() > boundMs)
            loop.quit();
    });
    watch.start();
    loop.exec();
    // The last test decides, so a condition met just as the bound expires still counts as done.
    return done();
}

// Drives the window as an operator would and keeps the books. Each round runs through pickBatch(),
// pickReboots(), select() and the window's actions; readOutcomes() then turns log lines into
// pending successes, and verifyPending() settles those against lampsim and the registry.
// Everything runs on the GUI thread.
class Soak {
public:
    Soak(int updates, int reboots, int hits, QString logPath)
        : m_updates(updates)
        , m_reboots(reboots)
        , m_hits(hits)
        , m_logPath(std::move(logPath))
    {
    }

    int run();

private:
    // Searches the registry afresh on each call, so a lamp that has left it is noticed. Returns a
    // null pointer when no device has the address.
    DevicePtr device(const QString &ip) const
    {
        for (const DevicePtr &d : m_window->device_manager->devices()) {
            if (d->value(Field::ip).toString() == ip)
                return d;
        }
        return {};
    }
    bool seen(const QString &ip) const
    {
        const DevicePtr d = device(ip);
        return d && d->state() == DeviceStates::SEEN;
    }
    // A lamp waiting for its check must not be updated again: a newer version would make the check
    // for the earlier one fail.
    bool pending(const QString &ip) const
    {
        return std::any_of(m_pending.cbegin(), m_pending.cend(), [&](const Pending &p) { return p.ip == ip; });
    }
    // Gives null for an unknown name, and run() uses the result without a test, so the names there
    // must match the window's action objects.
    QAction *action(const char *name) const { return m_window->findChild<QAction *>(QLatin1String(name)); }
    bool lampView() const
    {
        return m_window->findChild<QStackedWidget *>(QStringLiteral("ViewStack"))->currentIndex() == 0;
    }
    // Ready for the operator's next command.
    bool windowIdle() const
    {
        // Three things can hold the operator up: another page on top, an upload still running, or
        // a scan. The waits before a command use this.
        return lampView() && !m_window->upload_manager->isRunning() && !m_window->device_manager->scanning();
    }
    void select(const QList<Lamp *> &lamps);
    QList<Lamp *> pickBatch(Route kind, int count, const QList<Lamp *> &taken = {}) const;
    QList<Lamp *> pickReboots(int count, const QSet<Lamp *> &exclude, bool seenOnly) const;
    void readOutcomes(const QList<Lamp *> &batch, const QString &version);
    void verifyPending(bool final);
    QString logSince(qint64 *offset) const;

    const int m_updates;
    const int m_reboots;
    // Upper limit per round. The restarts that hit the batch are taken out of lampsim's share of
    // the round and do not add to it.
    const int m_hits;
    // Lamps of the current batch that lampsim restarts during their update.
    QStringList m_hitIps;
    QList<Lamp> m_lamps;
    std::unique_ptr<MainWindow> m_window;
    // Path the file chooser hands to the window. It must be set before the update action is
    // triggered.
    QString m_chosen;
    QList<Pending> m_pending;
    Totals m_totals;
    QElapsedTimer m_clock;
    const QString m_logPath;
    // Byte position in the log up to which complete lines have been read.
    qint64 m_logOffset = 0;
    // Far enough in the past that the first check passes the 500 ms spacing although m_clock
    // starts near zero.
    qint64 m_lastVerifyMs = -1000000;
};

// Lamps without a device, or whose row the proxy model does not show, are left out silently. The
// selection can thus be smaller than the list, and run() compares the sizes before it starts an
// update.
void Soak::select(const QList<Lamp *> &lamps)
{
    M7UIManager *m7 = m_window->m7;
    m7->device_selection->clearSelection();
    QItemSelection selection;
    for (const Lamp *lamp : lamps) {
        const DevicePtr d = device(lamp->ip);
        if (!d)
            continue;
        // The device is found in the source model, but the selection works on proxy indexes, so
        // the index has to be mapped.
        const QModelIndex row = m7->proxy_model->mapFromSource(m7->device_model->findDevice(d->id()));
        if (!row.isValid())
            continue;
        // The first usable row becomes the current one. NoUpdate keeps this from changing the
        // selection, and it has to come before the row is added because the test relies on an
        // empty selection.
        if (selection.isEmpty())
            m7->device_selection->setCurrentIndex(row, QItemSelectionModel::NoUpdate);
        selection.select(row, row);
    }
    // One call replaces the old selection with all rows at once, and Rows widens each index to its
    // whole row.
    m7->device_selection->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Returns at most count lamps, fewer when not enough are ready. The count must not be negative,
// since mid() would then return all candidates; the callers subtract only what they already took.
QList<Lamp *> Soak::pickBatch(Route kind, int count, const QList<Lamp *> &taken) const
{
    QList<Lamp *> candidates;
    for (const Lamp &lamp : m_lamps) {
        if (lamp.route == kind && seen(lamp.ip) && !pending(lamp.ip) && !taken.contains(const_cast<Lamp *>(&lamp)))
            candidates << const_cast<Lamp *>(&lamp);
    }
    // The least updated first, so every lamp takes its share.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Lamp *a, const Lamp *b) {
        // The pair compares the number of updates first and the time second: 1 update at 9000 ms
        // goes before 2 updates at 500 ms. The stable sort keeps fleet order for full ties.
        return std::pair(a->updates, a->lastActionMs) < std::pair(b->updates, b->lastActionMs);
    });
    return candidates.mid(0, count);
}

// With seenOnly set, for the window's own commands, a lamp must be seen and have no success
// waiting for its check. lampsim's restarts pass false and may hit a lamp in whatever state it is.
QList<Lamp *> Soak::pickReboots(int count, const QSet<Lamp *> &exclude, bool seenOnly) const
{
    QList<Lamp *> candidates;
    for (const Lamp &lamp : m_lamps) {
        Lamp *l = const_cast<Lamp *>(&lamp);
        if (exclude.contains(l) || (seenOnly && (!seen(lamp.ip) || pending(lamp.ip))))
            continue;
        candidates << l;
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Lamp *a, const Lamp *b) {
        return std::pair(a->reboots, a->lastActionMs) < std::pair(b->reboots, b->lastActionMs);
    });
    return candidates.mid(0, count);
}

// Returns the complete lines added since the offset and moves the offset past them. If the file
// cannot be read the offset stays, so nothing is skipped.
QString Soak::logSince(qint64 *offset) const
{
    QFile file(m_logPath);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(*offset))
        return {};
    const QByteArray bytes = file.readAll();
    // A half-written last line is left for the next call. For "abc\nde" end is 4, so "abc" is
    // returned and "de" is read again later. Without a newline lastIndexOf() gives -1, end is 0
    // and the offset does not move.
    const qsizetype end = bytes.lastIndexOf('\n') + 1;
    *offset += end;
    return QString::fromUtf8(bytes.left(end));
}

// The outcome texts of the upload page, as the log shows them.
void Soak::readOutcomes(const QList<Lamp *> &batch, const QString &version)
{
    // The first group is filled for a success, the second and third for a failure. MultilineOption
    // lets the dollar sign match at each line end, not just at the end of the text.
    static const QRegularExpression line(
        QStringLiteral("Set upload text to: (?:Finished uploading update to (\\S+)|Failed uploading to "
                       "(\\d+\\.\\d+\\.\\d+\\.\\d+): (.*))$"),
        QRegularExpression::MultilineOption);
    QHash<QString, int> outcomes;
    const QString text = logSince(&m_logOffset);
    for (auto it = line.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // Only the success alternative fills the first group, so its length tells the two kinds of
        // line apart.
        const bool ok = m.capturedLength(1) > 0;
        const QString ip = ok ? m.captured(1) : m.captured(2);
        auto lamp = std::find_if(batch.cbegin(), batch.cend(), [&](const Lamp *l) { return l->ip == ip; });
        if (lamp == batch.cend()) {
            m_totals.faults << QStringLiteral("outcome for %1, which is not in the batch").arg(ip);
            continue;
        }
        // Only the first outcome of a lamp enters the totals. A second one is a fault and is not
        // counted again, which keeps ok, failed and no outcome adding up to the batch size.
        if (++outcomes[ip] > 1) {
            m_totals.faults << QStringLiteral("second outcome for %1").arg(ip);
            continue;
        }
        // m_hitIps holds the lamps of the current round, so the outcomes must be read before the
        // next round clears it.
        if (m_hitIps.contains(ip))
            ++(ok ? m_totals.hitOk : m_totals.hitFailed);
        if (ok) {
            ++m_totals.ok[(*lamp)->route];
            // A reported success is only a claim so far; verifyPending() has to confirm it.
            m_pending << Pending { ip, version, m_clock.elapsed() };
        } else {
            ++m_totals.failed[(*lamp)->route];
            ++m_totals.failures[QStringLiteral("%1: %2").arg(QLatin1String(routeName((*lamp)->route)), m.captured(3))];
            std::fprintf(stderr, "  update of %s (%s) failed: %s\n", qPrintable(ip), routeName((*lamp)->route),
                         qPrintable(m.captured(3)));
        }
    }
    // Lamps of the batch that the log never mentioned, for instance when the batch ran into its
    // bound.
    for (const Lamp *lamp : batch) {
        if (!outcomes.contains(lamp->ip)) {
            ++m_totals.noOutcome[lamp->route];
            m_totals.faults << QStringLiteral("no outcome for %1").arg(lamp->ip);
        }
    }
}

// Lamps reported updated: back with the new firmware in lampsim and in the tool.
void Soak::verifyPending(bool final)
{
    // Wait conditions call this every 50 ms, and each check asks lampsim for the whole fleet, so
    // checks are at least 500 ms apart. The final call ignores the spacing.
    if (m_pending.isEmpty() || (!final && m_clock.elapsed() - m_lastVerifyMs < 500))
        return;
    m_lastVerifyMs = m_clock.elapsed();
    const QHash<QString, QString> firmware = simFirmware();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        const DevicePtr d = device(it->ip);
        // An address missing from the reply yields an empty string, which matches no version. This
        // does no harm at first, because a mismatch becomes a fault only when it is late or final.
        const bool simHas = firmware.value(it->ip) == it->version;
        const bool toolHas = d && d->state() == DeviceStates::SEEN && d->value(Field::fw_ver).toString() == it->version;
        // A success read at 100000 ms on the clock is late from 160001 ms on.
        const bool late = m_clock.elapsed() - it->sinceMs > VERIFY_BOUND_MS;
        if (simHas && toolHas) {
            ++m_totals.verified;
            it = m_pending.erase(it);
        } else if (late || final) {
            // The lamp's firmware is looked at first: if lampsim does not run the new version the
            // success was false, otherwise only the tool's record is behind.
            if (!simHas) {
                ++m_totals.falseSuccess;
                m_totals.faults << QStringLiteral("%1 reported updated to %2, runs %3")
                                       .arg(it->ip, it->version, firmware.value(it->ip));
            } else {
                ++m_totals.staleRecord;
                m_totals.faults << QStringLiteral("%1 runs %2, the tool shows %3 (%4)")
                                       .arg(it->ip, it->version, d ? d->value(Field::fw_ver).toString() : "no device",
                                            d ? d->state_string() : QString());
            }
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

int Soak::run()
{
    const QJsonObject reply = LampLab::control({ { "cmd", "state" }, { "lamp", "*" } }, 20000);
    for (const QJsonValue &value : reply.value("lamps").toArray()) {
        const QJsonObject lamp = value.toObject();
        const QJsonObject state = lamp.value("state").toObject();
        Lamp l;
        l.ip = state.value("ip").toString();
        l.serial = lamp.value("serial").toString();
        l.family = lamp.value("family").toString();
        const QString update = state.value("update").toString();
        // Every M7 lamp whose update setting is not "http" is put on the TCP route.
        if (l.family == QLatin1String("M7"))
            l.route = update == QLatin1String("http") ? Route::Http : Route::Tcp;
        else if (l.family == QLatin1String("OV") && update == QLatin1String("ota"))
            l.route = Route::Ota;
        // Without an address a lamp could not be matched to a device or a log line, so it is left
        // out of the fleet.
        if (!l.ip.isEmpty())
            m_lamps << l;
    }
    const bool haveOta =
        std::any_of(m_lamps.cbegin(), m_lamps.cend(), [](const Lamp &l) { return l.route == Route::Ota; });

    QTemporaryDir dir;
    // Set before the window is built, so that code started by it already sees the temporary
    // directory.
    qputenv(OtaCertificates::DIRECTORY_VARIABLE, QFile::encodeName(dir.filePath(QStringLiteral("certificates"))));

    m_clock.start();
    m_window = std::make_unique<MainWindow>();
    // The callback reads m_chosen when it is called, so a round only has to assign a new path.
    m_window->upload_manager->setFileChooser([this] { return m_chosen; });
    m_window->show();
    // A lamp not found within 30 s does not end the run. It is reported in the next line and
    // becomes a fault only if it is still not back at the end.
    const bool found = waitFor(
        [&] {
            return windowIdle()
                && std::all_of(m_lamps.cbegin(), m_lamps.cend(), [&](const Lamp &l) { return seen(l.ip); });
        },
        30000);
    const qsizetype registryStart = m_window->device_manager->devices().size();
    std::fprintf(stderr, "fleet %lld lamps, registry %lld after the first scan (%s, %lld ms); OTA server %s\n",
                 qlonglong(m_lamps.size()), qlonglong(registryStart), found ? "all seen" : "NOT all seen",
                 qlonglong(m_clock.elapsed()), m_window->fw_server->running() ? "running" : "NOT running");
    qsizetype registryMin = registryStart;

    // Rounded up: 10 updates give 3 rounds with batches of 4, 4 and 2. With no updates one round
    // remains, so that the restarts still take place. No round is added when a batch turns out
    // smaller than planned.
    const int rounds = std::max(1, (m_updates + BATCH_SIZE - 1) / BATCH_SIZE);
    int updatesLeft = m_updates;
    QList<RoundFigures> figures;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer roundClock;
        roundClock.start();
        // The kinds take turns as http, tcp and ota. In a fleet without OTA lamps the third turn
        // is an http round.
        const Route kind = haveOta && r % 3 == 2 ? Route::Ota : (r % 3 == 1 ? Route::Tcp : Route::Http);
        const int batchCount = std::min(BATCH_SIZE, updatesLeft);
        // The difference of two running totals spreads the restarts evenly and adds up to exactly
        // m_reboots. For 10 restarts in 4 rounds the totals are 2, 5, 7 and 10, so the rounds get
        // 2, 3, 2 and 3. The 64-bit product avoids overflow.
        const int rebootCount = int(qint64(m_reboots) * (r + 1) / rounds - qint64(m_reboots) * r / rounds);
        // The window takes the odd one: of 3 restarts it does 2 and lampsim 1.
        const int toolCount = (rebootCount + 1) / 2;
        const int simCount = rebootCount - toolCount;

        if (!waitFor([&] { return windowIdle(); }, IDLE_BOUND_MS)) {
            ++m_totals.idleBoundHits;
            m_totals.faults
                << QStringLiteral("round %1: window not ready after %2 s").arg(r + 1).arg(IDLE_BOUND_MS / 1000);
        }
        verifyPending(false);

        // The batch: M7 rounds mix both routes, OV rounds take the OV lamps.
        QList<Lamp *> batch;
        // Starts from an empty batch each time, because the wait below calls it repeatedly.
        const auto pick = [&] {
            batch.clear();
            if (kind == Route::Ota) {
                batch = pickBatch(Route::Ota, batchCount);
            } else {
                const Route other = kind == Route::Http ? Route::Tcp : Route::Http;
                // Half of the batch, rounded up, uses the round's own route and the rest the other
                // one. If the other route has too few lamps, more of the own route fill up: with
                // one such lamp a batch of 4 becomes 2 + 1 + 1. Passing the batch as taken
                // prevents a lamp from being picked twice.
                batch = pickBatch(kind, (batchCount + 1) / 2);
                batch += pickBatch(other, batchCount - int(batch.size()));
                batch += pickBatch(kind, batchCount - int(batch.size()), batch);
            }
            return batch.size() >= batchCount;
        };
        // Lamps become free again as their earlier updates are confirmed, so the check runs inside
        // the wait. When the time is up the round goes on with the lamps available, perhaps fewer
        // than planned.
        if (batchCount > 0
            && !waitFor(
                [&] {
                    verifyPending(false);
                    return pick();
                },
                CANDIDATES_BOUND_MS))
            pick();

        // Restarts through the window's reboot commands, before the batch.
        QSet<Lamp *> exclude(batch.cbegin(), batch.cend());
        // The set starts with the batch, so the window does not restart lamps it is about to
        // update.
        const QList<Lamp *> toolReboots = pickReboots(toolCount, exclude, true);
        if (!toolReboots.isEmpty() && waitFor([&] { return windowIdle(); }, IDLE_BOUND_MS)) {
            // Every fourth round uses the other command, first in round 4; a --quick run with 3
            // rounds does not get there.
            const bool safe = r % 4 == 3;
            select(toolReboots);
            QAction *reboot = action(safe ? "actionRebootSafe" : "actionRebootRuntime");
            if (reboot->isEnabled()) {
                reboot->trigger();
                // Counts commands given, not restarts seen. The lamps also join the exclusion set,
                // so lampsim does not restart them again in the same round.
                for (Lamp *lamp : toolReboots) {
                    ++lamp->reboots;
                    lamp->lastActionMs = m_clock.elapsed();
                    ++(safe ? m_totals.toolSafeReboots : m_totals.toolRuntimeReboots);
                    exclude.insert(lamp);
                }
            } else {
                m_totals.faults << QStringLiteral("round %1: reboot command disabled").arg(r + 1);
            }
        }

        // The update batch.
        QString version;
        if (!batch.isEmpty()) {
            QAction *update = action("actionUpdate_System");
            // The window's reboot commands have just run, so both the window and the batch lamps
            // get time to be ready again.
            const bool ready = waitFor(
                [&] {
                    return windowIdle()
                        && std::all_of(batch.cbegin(), batch.cend(), [&](const Lamp *l) { return seen(l->ip); });
                },
                IDLE_BOUND_MS);
            if (!ready)
                m_totals.faults << QStringLiteral("round %1: batch lamps not ready").arg(r + 1);
            // Each round has its own version, such as 5.1.0 in round 1 and 6.3.0 for an OTA batch
            // in round 3. Firmware left from an earlier update can therefore not pass for the new
            // one.
            if (kind == Route::Ota) {
                version = QStringLiteral("6.%1.0").arg(r + 1);
                m_chosen = dir.filePath(QStringLiteral("soak_%1.zip").arg(r + 1));
                writePackage(m_chosen, version, quint32(r + 1));
            } else {
                version = QStringLiteral("5.%1.0").arg(r + 1);
                m_chosen = dir.filePath(QStringLiteral("soak_%1.bin").arg(r + 1));
                // A larger image when restarts hit the batch: more of them land mid-transfer.
                writeFile(m_chosen,
                          imageBytes(m_hits > 0 ? HIT_IMAGE_SIZE : IMAGE_SIZE, version.toLatin1(), quint32(r + 1)));
            }
            select(batch);
            logSince(&m_logOffset); // outcomes from here on
            // The selection must hold exactly the batch; with a lamp missing, readOutcomes() would
            // later report it as having no outcome.
            if (ready && update->isEnabled() && m_window->get_selected_devices().size() == batch.size()) {
                update->trigger();
                for (Lamp *lamp : batch) {
                    ++lamp->updates;
                    lamp->lastActionMs = m_clock.elapsed();
                }
                // Only lamps whose update was started count, so a skipped round leaves its updates
                // for later rounds.
                updatesLeft -= int(batch.size());
            } else {
                m_totals.faults << QStringLiteral("round %1: update not started (%2 of %3 selected)")
                                       .arg(r + 1)
                                       .arg(m_window->get_selected_devices().size())
                                       .arg(batch.size());
                // An empty batch makes the rest of the round skip the waiting and the outcomes,
                // and leaves no batch lamps for lampsim to hit.
                batch.clear();
                ++m_totals.skippedRounds;
            }
        }

        // Restarts from outside (a power flicker), while the batch runs; with
        // --hits some of them hit lamps of the batch at a random moment.
        QList<Lamp *> simReboots;
        // Runs parallel to simReboots: the delay at an index belongs to the lamp at that index.
        QList<int> simDelays;
        m_hitIps.clear();
        for (Lamp *lamp : std::as_const(batch)) {
            if (int(simReboots.size()) >= std::min(m_hits, simCount))
                break;
            simReboots << lamp;
            // Between 50 and 1249 ms after this point, since bounded() excludes its upper limit.
            simDelays << 50 + int(QRandomGenerator::global()->bounded(1200));
            m_hitIps << lamp->ip;
        }
        // The remaining restarts avoid the batch and the lamps the window restarted. They come 350
        // ms apart: 150, 500 and 850 ms without hits, or from 500 ms on when one hit precedes
        // them.
        for (Lamp *lamp : pickReboots(simCount - int(simReboots.size()), exclude, false)) {
            simDelays << 150 + 350 * int(simReboots.size());
            simReboots << lamp;
        }
        for (int i = 0; i < simReboots.size(); ++i) {
            Lamp *lamp = simReboots.at(i);
            // The window is the context object, so a timer still waiting when the window is
            // destroyed does not fire. The captured pointer stays valid because m_lamps no longer
            // changes.
            QTimer::singleShot(simDelays.at(i), m_window.get(), [this, lamp] {
                const QJsonObject answer =
                    LampLab::control({ { "cmd", "reboot" }, { "lamp", lamp->ip }, { "type", "same" } });
                // Only restarts lampsim accepted are counted, so a refused one does not move the
                // lamp back in the order of pickReboots().
                if (answer.value("ok").toBool()) {
                    ++m_totals.simReboots;
                    ++lamp->reboots;
                    lamp->lastActionMs = m_clock.elapsed();
                } else {
                    m_totals.faults << QStringLiteral("lampsim reboot of %1 refused").arg(lamp->ip);
                }
            });
        }
        // Past the last of them, even when there is no batch.
        const int lastDelay = simDelays.isEmpty() ? 0 : *std::max_element(simDelays.cbegin(), simDelays.cend());
        // The condition is never true, so this lets the event loop run until the timers have
        // fired. With delays of 150 and 500 ms it lasts at least 550 ms.
        waitFor([] { return false; }, lastDelay + 50);

        if (!batch.isEmpty()) {
            if (!waitFor([&] { return !m_window->upload_manager->isRunning(); }, BATCH_BOUND_MS)) {
                ++m_totals.batchBoundHits;
                m_totals.faults
                    << QStringLiteral("round %1: batch still running after %2 s").arg(r + 1).arg(BATCH_BOUND_MS / 1000);
            }
            // Read even when the batch hit its bound, so that the lamps left without an outcome
            // are recorded.
            readOutcomes(batch, version);
            QFile::remove(m_chosen);
            // A batch with failures keeps its page until the operator goes back.
            if (QPushButton *back = m_window->findChild<QPushButton *>(QStringLiteral("buttonUploadBack"));
                back && back->isVisible())
                back->click();
        }

        RoundFigures f;
        f.rssKiB = statusKiB("VmRSS:");
        f.fds = openFds();
        f.registry = m_window->device_manager->devices().size();
        f.ms = roundClock.elapsed();
        figures << f;
        registryMin = std::min(registryMin, f.registry);
        QStringList batchIps;
        for (const Lamp *lamp : std::as_const(batch))
            batchIps << lamp->ip.section(QLatin1Char('.'), 2);
        std::fprintf(
            stderr,
            "round %3d/%d %-4s updates %d [%s], reboots window %lld + lampsim %lld, registry %lld, RSS %.1f MB, "
            "fds %d, %.1f s\n",
            r + 1, rounds, routeName(kind), int(batch.size()), qPrintable(batchIps.join(QLatin1Char(' '))),
            qlonglong(toolReboots.size()), qlonglong(simReboots.size()), qlonglong(f.registry),
            double(f.rssKiB) / 1024.0, f.fds, double(f.ms) / 1000.0);
        if (m_totals.batchBoundHits > 0)
            break; // the upload manager is stuck: no later batch could start
    }

    // Every lamp back and answering, every success checked.
    const qint64 settleStart = m_clock.elapsed();
    // Besides the lamps being seen, no success may be left unchecked. The predicate itself runs
    // the checks, so the wait can end as soon as the last one is confirmed.
    waitFor(
        [&] {
            verifyPending(false);
            return windowIdle() && m_pending.isEmpty()
                && std::all_of(m_lamps.cbegin(), m_lamps.cend(), [&](const Lamp &l) { return seen(l.ip); });
        },
        SETTLE_BOUND_MS);
    const qint64 settleMs = m_clock.elapsed() - settleStart;
    // Whatever is still open now becomes a fault, even if its own bound has not passed.
    verifyPending(true);
    int lostFromRegistry = 0;
    int notBack = 0;
    for (const Lamp &lamp : std::as_const(m_lamps)) {
        const DevicePtr d = device(lamp.ip);
        if (!d) {
            // A lamp missing from the registry and one present but not seen are counted apart, and
            // each also adds a fault.
            ++lostFromRegistry;
            m_totals.faults << QStringLiteral("%1 (%2) left the registry").arg(lamp.ip, lamp.serial);
        } else if (d->state() != DeviceStates::SEEN) {
            ++notBack;
            m_totals.faults << QStringLiteral("%1 (%2) not back: %3").arg(lamp.ip, lamp.serial, d->state_string());
        }
    }
    const qsizetype registryEnd = m_window->device_manager->devices().size();
    const qint64 wallMs = m_clock.elapsed();
    // Taken while the window still exists, together with the registry size and the wall time, so
    // closing it does not enter the figures.
    const qint64 peakKiB = statusKiB("VmHWM:");
    m_window->close();
    // The window goes before the temporary directory, which is removed at the end of run() and
    // holds the certificates and firmware files.
    m_window.reset();

    // What lampsim saw.
    QHash<QString, int> simRestarts;
    for (const QJsonObject &line : LampLab::journal()) {
        if (line.value("kind") == QLatin1String("state") && line.value("event") == QLatin1String("reboot"))
            ++simRestarts[line.value("type").toString()];
    }

    int ok = 0;
    int failed = 0;
    int none = 0;
    // None is left out because no batch is picked with it.
    for (const Route route : { Route::Http, Route::Tcp, Route::Ota }) {
        ok += m_totals.ok.value(route);
        failed += m_totals.failed.value(route);
        none += m_totals.noOutcome.value(route);
    }
    std::fprintf(stderr, "\n%-44s %s\n", "", "soak result");
    // Each lamp of a started batch ends in exactly one of the three counts, so their sum is the
    // number of updates started. The round count is that of rounds done, which is lower than
    // planned after an early stop.
    std::fprintf(stderr, "%-44s %d (%d rounds)\n", "updates started", ok + failed + none, int(figures.size()));
    for (const Route route : { Route::Http, Route::Tcp, Route::Ota }) {
        std::fprintf(stderr, "  %-42s ok %d, failed %d, no outcome %d\n", routeName(route), m_totals.ok.value(route),
                     m_totals.failed.value(route), m_totals.noOutcome.value(route));
    }
    std::fprintf(stderr, "%-44s ok %d, failed %d, no outcome %d\n", "updates", ok, failed, none);
    std::fprintf(stderr, "%-44s %d: ok %d, failed %d\n", "updates hit by a lampsim restart",
                 m_totals.hitOk + m_totals.hitFailed, m_totals.hitOk, m_totals.hitFailed);
    std::fprintf(stderr, "%-44s %d verified, %d false, %d stale in the tool\n", "successes checked against lampsim",
                 m_totals.verified, m_totals.falseSuccess, m_totals.staleRecord);
    for (auto it = m_totals.failures.constBegin(); it != m_totals.failures.constEnd(); ++it)
        std::fprintf(stderr, "  failure %4d x %s\n", it.value(), qPrintable(it.key()));
    std::fprintf(stderr, "%-44s %d (window runtime %d, safe %d; lampsim %d)\n", "reboots done",
                 m_totals.toolRuntimeReboots + m_totals.toolSafeReboots + m_totals.simReboots,
                 m_totals.toolRuntimeReboots, m_totals.toolSafeReboots, m_totals.simReboots);
    std::fprintf(stderr, "%-44s same %d, new %d, safe %d, normal %d\n", "restarts lampsim saw, by type",
                 simRestarts.value("same"), simRestarts.value("new"), simRestarts.value("safe"),
                 simRestarts.value("normal"));
    std::fprintf(stderr, "%-44s %lld / %lld (lowest %lld)\n", "registry size start / end", qlonglong(registryStart),
                 qlonglong(registryEnd), qlonglong(registryMin));
    std::fprintf(stderr, "%-44s %d left the registry, %d not back\n", "lamps lost", lostFromRegistry, notBack);
    // Memory that keeps growing from round to round shows as a higher second figure. The samples
    // are in KiB, hence the division by 1024.
    std::fprintf(stderr, "%-44s %.1f MB vs %.1f MB (peak %.1f MB)\n", "RSS first vs last quarter",
                 quarterMean(figures, false, [](const RoundFigures &f) { return f.rssKiB; }) / 1024.0,
                 quarterMean(figures, true, [](const RoundFigures &f) { return f.rssKiB; }) / 1024.0,
                 double(peakKiB) / 1024.0);
    std::fprintf(stderr, "%-44s %.1f vs %.1f\n", "open fds first vs last quarter",
                 quarterMean(figures, false, [](const RoundFigures &f) { return f.fds; }),
                 quarterMean(figures, true, [](const RoundFigures &f) { return f.fds; }));
    std::fprintf(stderr, "%-44s %d batch, %d window-ready\n", "bounds hit", m_totals.batchBoundHits,
                 m_totals.idleBoundHits);
    std::fprintf(stderr, "%-44s %.1f s (settle %.1f s)\n", "wall time", double(wallMs) / 1000.0,
                 double(settleMs) / 1000.0);
    std::fprintf(stderr, "%-44s %lld\n", "faults", qlonglong(m_totals.faults.size()));
    for (const QString &fault : std::as_const(m_totals.faults))
        std::fprintf(stderr, "  %s\n", qPrintable(fault));
    // Failed updates alone leave the status at 0, because updates hit by a restart are allowed to
    // fail.
    return m_totals.faults.isEmpty() && lostFromRegistry == 0 && notBack == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    int updates = 100;
    int reboots = 200;
    int hits = 0;
    // Options apply in order and later ones win: "--quick --updates 40" gives 40 updates and 24
    // reboots, while the reverse order gives 12 updates.
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--quick") {
            updates = 12;
            reboots = 24;
        } else if (arg == "--updates" && i + 1 < argc) {
            // Negative numbers become 0, and so does text that is not a number, because toInt()
            // returns 0 for it.
            updates = std::max(0, QByteArray(argv[++i]).toInt());
        } else if (arg == "--reboots" && i + 1 < argc) {
            reboots = std::max(0, QByteArray(argv[++i]).toInt());
        } else if (arg == "--hits" && i + 1 < argc) {
            hits = std::max(0, QByteArray(argv[++i]).toInt());
        } else {
            std::fprintf(stderr, "usage: bench_soak [--updates N] [--reboots M] [--hits K] [--quick]\n");
            return 1;
        }
    }
    if (!LampLab::enter(argc, argv,
                        QStringLiteral("--fleet " TESSARO_SOURCE_DIR "/tests/data/lab/soak_fleet.json "
                                       "--reboot-seconds 1 --driver-seconds 0.5 --ota-seconds 1 "
                                       "--upload-idle-ms 300 --restart-resets"))) {
        std::fprintf(stderr, "bench_soak: needs the lamp lab (root, network namespaces, lampsim)\n");
        return 1;
    }
    // Qt chooses its platform plugin when the application object is constructed, so this has to
    // come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const QByteArray logPath = qEnvironmentVariable("LAB_DIR").toLocal8Bit() + "/tool.log";
    // Text still in the buffer would otherwise end up in the log file once the descriptor is
    // replaced.
    std::fflush(stdout);
    // From here on standard output goes to this file. Soak reads the upload outcomes back from the
    // same path, so the two must stay the same file, and the figures have to go to standard error.
    const int logFd = ::open(logPath.constData(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ::dup2(logFd, STDOUT_FILENO);
    // Qt's own warnings (offscreen platform) belong with the tool's log, not the figures.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
        const QByteArray line = "[Qt] " + message.toLocal8Bit() + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        // Flushed at once, so the line is in the file when logSince() reads it.
        std::fflush(stdout);
    });

    int status = 0;
    {
        // The inner scope destroys the soak before the log is flushed and copied, so output from
        // its teardown is included.
        Soak soak(updates, reboots, hits, QString::fromLocal8Bit(logPath));
        status = soak.run();
    }
    // Must precede the copy, or the last buffered lines would be missing from it.
    std::fflush(stdout);
    ::close(logFd);
    // QFile::copy() does not overwrite, so the named file must not exist yet.
    if (qEnvironmentVariableIsSet("BENCH_KEEP_LOG"))
        QFile::copy(QString::fromLocal8Bit(logPath), qEnvironmentVariable("BENCH_KEEP_LOG"));
    return status;
}
