// Benchmark of a firmware campaign through the real main window in the lamp
// lab (not a test; prints figures, asserts nothing).
//
//   sudo QT_QPA_PLATFORM=offscreen build/tests/bench_firmware_campaign [--lamps 300] [--mib 2]
//
// 1. The ideal: three plain streams at once (threads of their own, blocking
//    sockets, 256 KiB writes) carry the same image to every M7 lamp of the
//    fleet, one lamp after the other: a hand-built POST to upload.cgi for a
//    lamp on the HTTP route, the bare image to the data port for one on the
//    TCP route; each stream waits for the lamp's answer, as the tool does.
// 2. The campaign: every M7 and OV lamp selected in the tree, Update System
//    with that image and an OV package of the same size. Time to the last M7
//    lamp's transfer outcome (the figure to hold against 1), to the last
//    outcome of any lamp, and to the batch's end (every lamp found again and
//    its version read back); the worst stall of the GUI thread (gaps between
//    the ticks of a 1 ms timer) and the peak RSS while the batch runs.
// 3. Where each lamp's time goes, from the time stamps of the log: per route
//    the mean of each step (slot start to task start, probe, port query,
//    connect, greeting, transfer, reply, reboot, task end to the next lamp's
//    start in a freed slot), and the share that rules set (the greeting's
//    0.2 s idle end, the OV lamps' status poll), beside the figure.

#include "core/firmware/firmware_campaign_model.h"
#include "core/firmware/ota_certificates.h"
#include "core/firmware/upload_manager.h"
#include "core/lamps/m7_utils.h"
#include "core/log_file.h"
#include "core/logging.h"
#include "core/record_fields.h"
#include "lamp_form_lab.h"
#include "lampsim_lab.h"
#include "process_figures.h"
#include "zip_writer.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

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
        QString ip = state.value("ip").toString();
        if (ip.isEmpty())
            ip = state.value("wifi_ip").toString();
        lamps << LabLamp { ip, lamp.value("family").toString(), state.value("update").toString(),
                           state.value("data_port").toInt(50631) };
    }
    return lamps;
}

void waitMs(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

int connectTo(const QString &ip, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout { 30, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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

bool sendAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// Reads until the lamp closes; false when nothing came.
bool drain(int fd)
{
    char buffer[4096];
    qint64 total = 0;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        total += n;
    return total > 0;
}

// The image to one lamp with nothing else in the way.
bool plainCopy(const LabLamp &lamp, const QByteArray &image)
{
    const bool web = lamp.route == QLatin1String("http");
    const int fd = connectTo(lamp.ip, web ? 80 : quint16(lamp.dataPort));
    if (fd < 0)
        return false;
    bool ok = true;
    QByteArray tail;
    if (web) {
        const QByteArray boundary = "bench-boundary-7f3a";
        const QByteArray head = "--" + boundary
            + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n";
        tail = "\r\n--" + boundary + "--\r\n";
        const QByteArray request = "POST /upload.cgi HTTP/1.0\r\nHost: " + lamp.ip.toLatin1()
            + "\r\nContent-Length: " + QByteArray::number(head.size() + image.size() + tail.size())
            + "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n\r\n" + head;
        ok = sendAll(fd, request.constData(), request.size());
    } else {
        char greeting[256];
        ok = ::recv(fd, greeting, sizeof greeting, 0) > 0;
    }
    constexpr qint64 PIECE = 256 * 1024;
    for (qint64 at = 0; ok && at < image.size(); at += PIECE)
        ok = sendAll(fd, image.constData() + at, qMin(PIECE, image.size() - at));
    ok = ok && sendAll(fd, tail.constData(), tail.size());
    ok = drain(fd) && ok;
    ::close(fd);
    return ok;
}

// The data port asked of a lamp's control service: bare sockets, then the
// tool's own command helpers; ms on average over `lamps`.
QPair<double, double> portQueries(const QList<LabLamp> &lamps)
{
    double plain = 0;
    double helpers = 0;
    int n = 0;
    for (const LabLamp &lamp : lamps) {
        QElapsedTimer one;
        one.start();
        const int fd = connectTo(lamp.ip, 50630);
        if (fd < 0)
            continue;
        bool ok = sendAll(fd, "uploadfirmware\r\n", 16);
        QByteArray reply;
        char buffer[256];
        for (ssize_t got; ok && !reply.trimmed().endsWith('>') && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, int(got));
        ok = ok && sendAll(fd, "bye\r\n", 5);
        ::close(fd);
        plain += one.nsecsElapsed() / 1e6;
        one.restart();
        try {
            std::unique_ptr<QTcpSocket> socket = connect_to_device(lamp.ip, 50630, 5000);
            send_tcp_command(*socket, QStringLiteral("uploadfirmware"), true, 10.0);
            send_tcp_command(*socket, QStringLiteral("bye"), false, 10.0);
        } catch (const std::exception &) {
            continue;
        }
        helpers += one.nsecsElapsed() / 1e6;
        ++n;
    }
    return { n ? plain / n : 0.0, n ? helpers / n : 0.0 };
}

// Three streams over the lamps, each taking the next lamp when done; ms.
// `perLamp` gets each lamp's own time, in the lamps' order.
double idealStreams(const QList<LabLamp> &lamps, const QByteArray &image, int *failed, QList<double> *perLamp)
{
    std::atomic<int> next { 0 };
    std::atomic<int> failures { 0 };
    perLamp->fill(0, lamps.size());
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> streams;
    for (int s = 0; s < 3; ++s)
        streams.emplace_back([&] {
            for (int i; (i = next++) < lamps.size();) {
                QElapsedTimer one;
                one.start();
                if (!plainCopy(lamps.at(i), image))
                    ++failures;
                (*perLamp)[i] = one.nsecsElapsed() / 1e6;
            }
        });
    for (std::thread &stream : streams)
        stream.join();
    *failed = failures;
    return clock.nsecsElapsed() / 1e6;
}

QByteArray imageBytes(qint64 size, const QByteArray &version)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator rng(7);
    for (qint64 i = 0; i + 4 <= size; i += 4)
        *reinterpret_cast<quint32 *>(bytes.data() + i) = rng.generate();
    const QByteArray marker = "FWVERSION=" + version + "\n";
    bytes.replace(0, marker.size(), marker);
    return bytes;
}

bool allSeen(const MainWindow &w, const QList<LabLamp> &lamps)
{
    for (const LabLamp &lamp : lamps) {
        const DevicePtr device = FormLab::deviceAt(w, lamp.ip);
        if (!device || device->state() != DeviceStates::SEEN)
            return false;
    }
    return true;
}

// The time stamps of the lines of one log, by what they say.
struct LogLine {
    qint64 ms;
    QString prefix;
    QString text;
};

QList<LogLine> readLog(const QString &path)
{
    QList<LogLine> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        if (space < 0 || line.size() <= space + 1 || line.at(space + 1) != QLatin1Char('['))
            continue;
        const qsizetype close = line.indexOf(QLatin1Char(']'), space);
        if (close < 0)
            continue;
        const QDateTime when = QDateTime::fromString(line.left(space), Qt::ISODateWithMs);
        if (!when.isValid())
            continue;
        lines << LogLine { when.toMSecsSinceEpoch(), line.mid(space + 1, close - space), line.mid(close + 2) };
    }
    return lines;
}

// The mean of each step of a route, from the log of a campaign.
class StepTimes {
public:
    void add(const QString &step, double ms)
    {
        auto &entry = m_steps[step];
        if (entry.second == 0)
            m_order << step;
        entry.first += ms;
        ++entry.second;
    }
    double mean(const QString &step) const
    {
        const auto entry = m_steps.value(step);
        return entry.second ? entry.first / entry.second : 0.0;
    }
    double sumOfMeans() const
    {
        double sum = 0;
        for (const QString &step : m_order)
            sum += mean(step);
        return sum;
    }
    void print(const char *route) const
    {
        std::printf("  %s lamps, ms a lamp on average, by step:\n", route);
        for (const QString &step : m_order)
            std::printf("    %-34s %7.1f  (%d lamps)\n", qPrintable(step), mean(step), m_steps.value(step).second);
        std::printf("    %-34s %7.1f\n", "sum", sumOfMeans());
    }

private:
    QStringList m_order;
    QHash<QString, QPair<double, int>> m_steps;
};

struct Breakdown {
    StepTimes http;
    StepTimes tcp;
    StepTimes ota;
    // Slot-seconds that rules set, over the whole campaign.
    double ruleBoundSlotMs = 0;
    int tcpLamps = 0;
    int otaLamps = 0;
    double slotGapMs = 0;
    int slotGaps = 0;
};

Breakdown breakdown(const QList<LogLine> &lines, int greetingIdleMs)
{
    Breakdown result;
    // Per lamp address, the first time stamp of each line it logged.
    QHash<QString, QHash<QString, qint64>> at;
    QList<qint64> slotStarts;
    QList<qint64> taskEnds;
    static const QRegularExpression uploadTo(QStringLiteral("^Upload .* to (\\S+), a .* device$"));
    static const QRegularExpression m7(QStringLiteral("^\\[M7 Uploader (\\S+)\\]$"));
    static const QRegularExpression ovIp(QStringLiteral("(\\d+\\.\\d+\\.\\d+\\.\\d+)"));
    const auto mark = [&at](const QString &ip, const QString &what, qint64 ms) {
        auto &lamp = at[ip];
        if (!lamp.contains(what))
            lamp.insert(what, ms);
    };
    for (const LogLine &line : lines) {
        if (line.prefix == QLatin1String("[UploadManager]")) {
            const QRegularExpressionMatch match = uploadTo.match(line.text);
            if (match.hasMatch()) {
                mark(match.captured(1), QStringLiteral("slot start"), line.ms);
                slotStarts << line.ms;
            }
            continue;
        }
        if (const QRegularExpressionMatch match = m7.match(line.prefix); match.hasMatch()) {
            QString what = line.text;
            if (what.startsWith(QLatin1String("Got upload port")))
                what = QStringLiteral("Got upload port");
            mark(match.captured(1), what, line.ms);
            if (what == QLatin1String("Upload task done"))
                taskEnds << line.ms;
            continue;
        }
        if (line.prefix == QLatin1String("[OrvexUpdater]")) {
            const QString ip = ovIp.match(line.text).captured(1);
            if (line.text.startsWith(QLatin1String("Starting upload for")))
                mark(ip, QStringLiteral("Start uploading"), line.ms);
            else if (line.text.startsWith(QLatin1String("Triggered orvex OTA")))
                mark(ip, QStringLiteral("Triggered"), line.ms);
            else if (line.text.startsWith(QLatin1String("Upload task to"))) {
                mark(ip, QStringLiteral("Upload task done"), line.ms);
                taskEnds << line.ms;
            }
        }
    }
    const auto step = [](StepTimes &route, const QHash<QString, qint64> &lamp, const QString &name, const QString &from,
                         const QString &to) {
        if (lamp.contains(from) && lamp.contains(to))
            route.add(name, double(lamp.value(to) - lamp.value(from)));
    };
    for (auto it = at.cbegin(); it != at.cend(); ++it) {
        const QHash<QString, qint64> &lamp = it.value();
        if (lamp.contains(QStringLiteral("Triggered"))) {
            ++result.otaLamps;
            step(result.ota, lamp, QStringLiteral("slot start to task start"), QStringLiteral("slot start"),
                 QStringLiteral("Start uploading"));
            step(result.ota, lamp, QStringLiteral("trigger"), QStringLiteral("Start uploading"),
                 QStringLiteral("Triggered"));
            step(result.ota, lamp, QStringLiteral("status polls (rule-bound)"), QStringLiteral("Triggered"),
                 QStringLiteral("Upload task done"));
            if (lamp.contains(QStringLiteral("Triggered")) && lamp.contains(QStringLiteral("Upload task done")))
                result.ruleBoundSlotMs +=
                    double(lamp.value(QStringLiteral("Upload task done")) - lamp.value(QStringLiteral("Triggered")));
            continue;
        }
        const bool web = lamp.contains(QStringLiteral("Found HTTP upload target"));
        StepTimes &route = web ? result.http : result.tcp;
        const QString probed =
            web ? QStringLiteral("Found HTTP upload target") : QStringLiteral("No upload target found");
        step(route, lamp, QStringLiteral("slot start to task start"), QStringLiteral("slot start"),
             QStringLiteral("Start uploading"));
        step(route, lamp, QStringLiteral("task start to probe"), QStringLiteral("Start uploading"),
             QStringLiteral("Check for upload.cgi"));
        step(route, lamp, QStringLiteral("probe"), QStringLiteral("Check for upload.cgi"), probed);
        if (web) {
            step(route, lamp, QStringLiteral("probe to transfer start"), probed,
                 QStringLiteral("Upload started at position 0"));
            step(route, lamp, QStringLiteral("connect and transfer"), QStringLiteral("Upload started at position 0"),
                 QStringLiteral("Image sent"));
            step(route, lamp, QStringLiteral("reply read"), QStringLiteral("Image sent"), QStringLiteral("Reply read"));
            step(route, lamp, QStringLiteral("reply to task end"), QStringLiteral("Reply read"),
                 QStringLiteral("Upload task done"));
            continue;
        }
        ++result.tcpLamps;
        result.ruleBoundSlotMs += greetingIdleMs;
        step(route, lamp, QStringLiteral("probe to port query"), probed,
             QStringLiteral("Missing upload port, try fetching it"));
        step(route, lamp, QStringLiteral("port query"), QStringLiteral("Missing upload port, try fetching it"),
             QStringLiteral("Got upload port"));
        step(route, lamp, QStringLiteral("port query to transfer start"), QStringLiteral("Got upload port"),
             QStringLiteral("Upload started at position 0"));
        step(route, lamp, QStringLiteral("connect"), QStringLiteral("Upload started at position 0"),
             QStringLiteral("Connected to the update service"));
        step(route, lamp, QStringLiteral("greeting (rule-bound: %1 ms idle)").arg(greetingIdleMs),
             QStringLiteral("Connected to the update service"), QStringLiteral("Greeting read"));
        step(route, lamp, QStringLiteral("transfer"), QStringLiteral("Greeting read"), QStringLiteral("Image sent"));
        step(route, lamp, QStringLiteral("reply read (lamp's own idle end)"), QStringLiteral("Image sent"),
             QStringLiteral("Reply read"));
        step(route, lamp, QStringLiteral("reboot command"), QStringLiteral("Reply read"),
             QStringLiteral("Reboot sent"));
        step(route, lamp, QStringLiteral("reboot to task end"), QStringLiteral("Reboot sent"),
             QStringLiteral("Upload task done"));
    }
    // A freed slot takes the next lamp: the k-th task end goes with the start after the first three.
    std::sort(slotStarts.begin(), slotStarts.end());
    std::sort(taskEnds.begin(), taskEnds.end());
    for (int k = 0; k < taskEnds.size() && k + 3 < slotStarts.size(); ++k) {
        result.slotGapMs += double(slotStarts.at(k + 3) - taskEnds.at(k));
        ++result.slotGaps;
    }
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    int lampCount = 300;
    int mib = 2;
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--lamps") == 0)
            lampCount = QByteArray(argv[i + 1]).toInt();
        else if (qstrcmp(argv[i], "--mib") == 0)
            mib = QByteArray(argv[i + 1]).toInt();
    }
    if (!LampLab::enter(argc, argv,
                        QStringLiteral("--generate %1 --upload-idle-ms 200 --reboot-seconds 1 --driver-seconds 0 "
                                       "--ota-seconds 1")
                            .arg(lampCount))) {
        std::fprintf(stderr, "bench_firmware_campaign needs root (it runs in a lamp lab of its own)\n");
        return 1;
    }
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QByteArray image = imageBytes(qint64(mib) << 20, "3.9.9");
    const QString imagePath = dir.filePath(QStringLiteral("m7.bin"));
    QFile file(imagePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        return 1;
    file.close();
    const QString packagePath = dir.filePath(QStringLiteral("ov.zip"));
    if (!writeZip(packagePath,
                  { { "Orvix.bin", imageBytes(qint64(mib) << 20, "2.9.9") },
                    { "update_info.json", R"({"version": "2.9.9", "files": []})" } }))
        return 1;

    const QList<LabLamp> lamps = fleet();
    QList<LabLamp> m7;
    QStringList batch;
    int ov = 0;
    for (const LabLamp &lamp : lamps) {
        if (lamp.family == QLatin1String("M7"))
            m7 << lamp;
        ov += lamp.family == QLatin1String("OV");
        if (lamp.family != QLatin1String("WK"))
            batch << lamp.ip;
    }
    std::printf("lab fleet: %lld lamps, %lld M7 (%lld on the TCP route), %d OV; %d MiB image and package\n",
                qlonglong(lamps.size()), qlonglong(m7.size()),
                qlonglong(std::count_if(m7.cbegin(), m7.cend(), [](const LabLamp &l) { return l.route == "tcp"; })), ov,
                mib);

    int idealFailed = 0;
    QList<double> idealPerLamp;
    // The same bytes but for the version marker: the campaign's image must be a new version to the lamps.
    const double ideal = idealStreams(m7, imageBytes(qint64(mib) << 20, "3.9.8"), &idealFailed, &idealPerLamp);
    std::printf("ideal: three plain streams of the same image to the %lld M7 lamps: %.1f s (%.1f MB/s), %d failed\n",
                qlonglong(m7.size()), ideal / 1000, m7.size() * image.size() / 1e6 / (ideal / 1000), idealFailed);
    for (const QString &route : { QStringLiteral("http"), QStringLiteral("tcp") }) {
        double sum = 0;
        int n = 0;
        for (int i = 0; i < m7.size(); ++i) {
            if (m7.at(i).route == route) {
                sum += idealPerLamp.at(i);
                ++n;
            }
        }
        std::printf("  %s lamps: %.0f ms a lamp on average\n", qPrintable(route), n ? sum / n : 0.0);
    }

    QList<LabLamp> tcp;
    for (const LabLamp &lamp : std::as_const(m7)) {
        if (lamp.route == QLatin1String("tcp") && tcp.size() < 20)
            tcp << lamp;
    }
    const QPair<double, double> queries = portQueries(tcp);
    std::printf("  port query of %lld TCP lamps, one at a time: %.1f ms bare, %.1f ms with the tool's helpers\n",
                qlonglong(tcp.size()), queries.first, queries.second);

    qputenv(OtaCertificates::DIRECTORY_VARIABLE, QFile::encodeName(dir.filePath(QStringLiteral("certificates"))));
    MainWindow w;
    qunsetenv(OtaCertificates::DIRECTORY_VARIABLE);
    w.resize(1400, 1000);
    w.show();
    // The lamps the streams restarted are back and every lamp is in the tree.
    QElapsedTimer wait;
    wait.start();
    qint64 lastScan = 0;
    while (!allSeen(w, lamps) && wait.elapsed() < 120000) {
        const bool missing = std::any_of(lamps.cbegin(), lamps.cend(), [&w](const LabLamp &lamp) {
            const DevicePtr device = FormLab::deviceAt(w, lamp.ip);
            return !device || device->state() == DeviceStates::MISSING;
        });
        // A scan refetches every lamp: only for lamps not found, and not often.
        if (missing && !w.device_manager->scanning() && wait.elapsed() - lastScan > 15000) {
            lastScan = wait.elapsed();
            w.device_manager->scan();
        }
        waitMs(200);
    }
    if (!allSeen(w, lamps)) {
        std::fprintf(stderr, "not every lamp was found within 120 s:\n");
        for (const LabLamp &lamp : lamps) {
            const DevicePtr device = FormLab::deviceAt(w, lamp.ip);
            if (!device || device->state() != DeviceStates::SEEN)
                std::fprintf(stderr, "  %s %s: %s\n", qPrintable(lamp.ip), qPrintable(lamp.family),
                             device ? qPrintable(device->state_string()) : "not registered");
        }
        return 1;
    }
    FormLab::selectLamps(w, batch);
    w.upload_manager->setFirmwareChooser([&](const FirmwareRequest &request) {
        return FirmwareChoice { request.kind == FirmwareRequest::Kind::Image ? imagePath : packagePath, {} };
    });

    // Figures while the batch runs.
    QElapsedTimer clock;
    double worstStall = 0;
    double lastTick = 0;
    qint64 peakRss = ProcessFigures::statusKiB("VmRSS:");
    const qint64 startRss = peakRss;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double now = clock.nsecsElapsed() / 1e6;
        worstStall = qMax(worstStall, now - lastTick);
        lastTick = now;
    });
    QTimer rss;
    QObject::connect(&rss, &QTimer::timeout, [&] { peakRss = qMax(peakRss, ProcessFigures::statusKiB("VmRSS:")); });
    double lastM7Outcome = 0;
    double lastOutcome = 0;
    FirmwareCampaignModel *table = w.upload_manager->campaign();
    QSet<int> reported;
    // Per route: the sum of the lamps' times from their start to the transfer's outcome, and their number.
    QHash<QString, QPair<double, int>> taskTimes;
    QObject::connect(table, &QAbstractItemModel::dataChanged, [&](const QModelIndex &from, const QModelIndex &to) {
        for (int r = from.row(); r <= to.row(); ++r) {
            const FirmwareCampaignModel::Row &row = table->row(r);
            // The transfer's outcome: the lamp restarts on it, or the row has failed.
            if (reported.contains(r)
                || (row.step != FirmwareCampaignModel::Step::Rebooting
                    && row.result == FirmwareCampaignModel::Result::None))
                continue;
            reported.insert(r);
            const double now = clock.nsecsElapsed() / 1e6;
            if (row.startedMs >= 0) {
                auto &entry = taskTimes[row.route];
                entry.first += double(QuorvDevice::monotonicMsecs() - row.startedMs);
                ++entry.second;
            }
            lastOutcome = now;
            if (row.family == QLatin1String("M7"))
                lastM7Outcome = now;
        }
    });
    bool finished = false;
    QObject::connect(w.upload_manager, &UploadManager::finished, [&] { finished = true; });
    // The log with its time stamps, for where the lamps' time goes.
    const QString logPath = dir.filePath(QStringLiteral("campaign.log"));
    auto logFile = std::make_unique<LogFile>(logPath, qint64(1) << 34, 2);
    if (logFile->open())
        Logging::setLogFile(std::move(logFile));
    clock.start();
    tick.start(1);
    rss.start(20);
    w.upload_firmware();
    while (!finished && clock.elapsed() < 900000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double end = clock.nsecsElapsed() / 1e6;
    tick.stop();
    rss.stop();
    Logging::setLogFile(nullptr);
    std::printf("campaign of %lld lamps (%lld M7, %d OV) through the window:\n", qlonglong(batch.size()),
                qlonglong(m7.size()), ov);
    std::printf("  last M7 transfer outcome %.1f s: %.2fx the ideal (goal <= 1.2)\n", lastM7Outcome / 1000,
                lastM7Outcome / ideal);
    std::printf("  last outcome of any lamp %.1f s; batch ended (every lamp back, versions read) %.1f s%s\n",
                lastOutcome / 1000, end / 1000, finished ? "" : " (not ended: gave up)");
    std::printf("  %s\n", qPrintable(table->summary()));
    for (auto it = taskTimes.cbegin(); it != taskTimes.cend(); ++it)
        std::printf("  %s lamps: %.0f ms a lamp from its start to the transfer's outcome, on average\n",
                    qPrintable(it.key()), it->second ? it->first / it->second : 0.0);
    std::printf("  worst GUI stall %.1f ms (goal <= 50); peak RSS %lld MiB (+%lld KiB over the start of the batch)\n",
                worstStall, peakRss / 1024, peakRss - startRss);

    // The greeting ends after this much silence, as the lamps' shell replies do.
    constexpr int GREETING_IDLE_MS = 200;
    const Breakdown steps = breakdown(readLog(logPath), GREETING_IDLE_MS);
    std::printf("where the time goes (from the log's time stamps):\n");
    steps.http.print("HTTP");
    steps.tcp.print("TCP");
    steps.ota.print("OTA");
    std::printf("  task end to the next lamp's start in the freed slot: %.1f ms on average (%d)\n",
                steps.slotGaps ? steps.slotGapMs / steps.slotGaps : 0.0, steps.slotGaps);
    // What the rules cost the three slots: the greeting's idle end on every TCP
    // lamp and the OV lamps' status polls; a tool with no other overhead ends
    // at the ideal plus this.
    const double ruleBound = steps.ruleBoundSlotMs / 3;
    std::printf("  rule-bound: %.1f s over the three slots (%d TCP lamps x %d ms greeting idle, %d OV lamps' polls)\n",
                ruleBound / 1000, steps.tcpLamps, GREETING_IDLE_MS, steps.otaLamps);
    std::printf("  last outcome of any lamp %.1f s against the ideal plus the rule-bound share %.1f s: %.2fx\n",
                lastOutcome / 1000, (ideal + ruleBound) / 1000, lastOutcome / (ideal + ruleBound));
    for (int r = 0, shown = 0; r < table->size() && shown < 10; ++r) {
        if (table->row(r).result != FirmwareCampaignModel::Result::Updated) {
            std::printf("  not updated: %s: %s\n", qPrintable(table->row(r).name), qPrintable(table->row(r).reason));
            ++shown;
        }
    }
    w.close();
    return 0;
}
