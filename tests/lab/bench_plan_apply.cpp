// Benchmark of a commissioning plan applied through the real main window in
// the lamp lab with a generated fleet. Prints figures; asserts nothing.
//
//   bench_plan_apply [--lamps N]
//
// The plan renames every lamp, gives new intensities to every group master
// and independent lamp, and moves ten followers into a new group. Prints the
// pre-flight time of the plan in the window, the time from Apply to the last
// outcome against the same lamp commands sent one after the other by a plain
// libcurl loop, the worst stall of the GUI thread during the apply, and the
// process's peak resident size. Needs root; QT_QPA_PLATFORM=offscreen.
#include "core/commissioning/csv_codec.h"
#include "core/commissioning/plan_applier.h"
#include "core/registry/device_manager.h"
#include "gui/dialogs/plan_dialog.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"
#include "process_figures.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <curl/curl.h>

using namespace Qt::StringLiterals;

namespace {

int option(const QStringList &args, const QString &name, int fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
}

size_t discard(char *, size_t size, size_t count, void *)
{
    return size * count;
}

// The same GET requests one after the other with libcurl, as the lamp API makes them.
double curlLoop(const QStringList &urls)
{
    QElapsedTimer t;
    t.start();
    for (const QString &url : urls) {
        CURL *curl = curl_easy_init();
        const QByteArray bytes = url.toUtf8();
        curl_easy_setopt(curl, CURLOPT_URL, bytes.constData());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 4000L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 4L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    }
    return t.nsecsElapsed() / 1e6;
}

// The longest gap between two ticks of a 1 ms timer on the GUI thread.
class StallMeter final : public QObject {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_worst = std::max(m_worst, m_clock.nsecsElapsed() / 1e6);
            m_clock.restart();
        });
    }
    void start()
    {
        m_worst = 0;
        m_clock.start();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    double worst() const { return m_worst; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_worst = 0;
};

void mark(const QString &text)
{
    LampLab::control({ { "cmd", "mark" }, { "text", text } });
}

// The lamp command URLs between two marks, in the journal's order; the journal
// of a large fleet may take a moment to hold the second mark.
QStringList commandsBetween(const QString &from, const QString &to)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 60000) {
        QStringList urls;
        bool inside = false;
        for (const QJsonObject &line : LampLab::journal()) {
            if (line.value("kind").toString() == QLatin1String("mark")) {
                const QString text = line.value("text").toString();
                if (text == from)
                    inside = true;
                else if (text == to && inside)
                    return urls;
                continue;
            }
            if (inside && line.value("kind").toString() == QLatin1String("http")
                && line.value("path").toString().endsWith(QLatin1String(".cgi")))
                urls << u"http://%1%2"_s.arg(line.value("to").toString().section(u':', 0, 0),
                                             line.value("target").toString());
        }
        QTest::qWait(500);
    }
    return {};
}

bool settled(const MainWindow &w, int lamps)
{
    const QList<DevicePtr> devices = w.device_manager->devices();
    if (devices.size() < lamps || w.device_manager->scanning())
        return false;
    return std::all_of(devices.cbegin(), devices.cend(),
                       [](const DevicePtr &d) { return d->state() == DeviceStates::SEEN; });
}

} // namespace

int main(int argc, char *argv[])
{
    const QStringList args = [&] {
        QStringList list;
        for (int i = 0; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    const int lamps = option(args, u"--lamps"_s, 1000);
    if (!LampLab::enter(argc, argv, u"--generate %1"_s.arg(lamps))) {
        std::fprintf(stderr, "bench_plan_apply: the lamp lab needs root and network namespaces\n");
        return 1;
    }
    QApplication app(argc, argv);
    QTemporaryDir dir;

    MainWindow w;
    QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
    w.resize(1400, 1000);
    w.show();
    stopped.wait(60000);
    QElapsedTimer waited;
    waited.start();
    while (!settled(w, lamps) && waited.elapsed() < 600000)
        QTest::qWait(200);
    std::printf("lamps %d, registered %lld\n", lamps, qlonglong(w.device_manager->devices().size()));

    // Lamp i of the generated fleet: GEN-0000i; groups of ten, i % 10 == 0 the master;
    // OV at 7, WK at 33 of every fifty, wireless-only at 99 of every hundred, all three independent.
    QString text;
    CsvCodec::appendRow(text, { u"serial"_s, u"name"_s, u"group"_s, u"intensities"_s });
    for (int i = 0; i < lamps; ++i) {
        QStringList row { u"GEN-%1"_s.arg(i, 5, 10, QChar(u'0')), u"Bench %1"_s.arg(i + 1), {}, {} };
        const bool ov = i % 50 == 7;
        const bool wk = i % 50 == 33;
        if (ov)
            row[3] = u"100:200:300"_s;
        else if (wk)
            row[3] = u"100:200"_s;
        else if (i % 10 == 0 || i % 100 == 99)
            row[3] = u"0:250:500:%1"_s.arg(i % 1000);
        else if (i >= 11 && i <= 20 && i != 20)
            row[2] = u"Bench move"_s;
        CsvCodec::appendRow(text, row);
    }
    const QString path = dir.filePath(u"bench-plan.csv"_s);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0)
            return 1;
    }

    QElapsedTimer clock;
    clock.start();
    PlanDialog *dialog = w.open_plan(path);
    const double preflightMs = clock.nsecsElapsed() / 1e6;
    if (!dialog)
        return 1;
    std::printf("pre-flight in the window: %8.1f ms (%s)\n", preflightMs, qPrintable(dialog->summaryText()));

    StallMeter stalls;
    // What the window stalls by itself meanwhile (its refresh of a tree this size), for comparison.
    stalls.start();
    QTest::qWait(5000);
    stalls.stop();
    const double idleStall = stalls.worst();
    QSignalSpy applied(dialog, &PlanDialog::applied);
    mark(u"plan apply"_s);
    stalls.start();
    clock.restart();
    QTest::mouseClick(dialog->applyButton(), Qt::LeftButton);
    applied.wait(600000);
    const double applyMs = clock.nsecsElapsed() / 1e6;
    stalls.stop();
    mark(u"plan apply done"_s);
    const QStringList urls = commandsBetween(u"plan apply"_s, u"plan apply done"_s);
    // The same commands again (they change nothing now), timed one after the other.
    const double loopMs = curlLoop(urls);

    std::printf("apply: %s\n", qPrintable(dialog->applier()->summary()));
    std::printf("apply from click to the last outcome: %8.1f ms, %lld lamp commands; the same commands in a plain "
                "sequential libcurl loop: %8.1f ms; ratio %.2f (goal <= 1.2)\n",
                applyMs, qlonglong(urls.size()), loopMs, loopMs > 0 ? applyMs / loopMs : 0.0);
    std::printf("worst GUI stall during the apply: %6.1f ms (goal <= 50 ms); in 5 s of the same window without "
                "an apply: %6.1f ms\n",
                stalls.worst(), idleStall);
    std::printf("peak resident size of the process: %lld KiB\n", qlonglong(ProcessFigures::statusKiB("VmHWM:")));
    dialog->close();
    w.close();
    return 0;
}
