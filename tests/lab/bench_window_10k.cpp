// The real main window (offscreen) against `lampsim --generate N` in the lamp
// lab: the fill with a second scan pressed at 12 s, its worst GUI stalls with
// the handlers that ran in them, then each interaction an operator has with a
// large greenhouse, as GUI-thread time (median and max). Prints figures;
// asserts nothing.
//
//   bench_window_10k [--lamps N] [--load]     N lamps (10000 by default), the
//                                             first N/10 of them one group
//   --load                                    as many busy loops as cores, normal priority
//   --no-close                                leaves out the close in the middle of a fill
//
// Needs root (the lab's network namespaces).
#include "core/commissioning/inventory_export.h"
#include "core/firmware/upload_manager.h"
#include "core/firmware/uploader_task.h"
#include "core/logging.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "gui/fields/min_max_buttons.h"
#include "gui/fields/name_edit.h"
#include "gui/forms/general_conf_control.h"
#include "gui/forms/intensity_control.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMetaEnum>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBox>
#include <QTreeView>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The pool rule: a fetch that finds every pool thread busy is tried again
// after 2 to 10 s; it, not the window, sets how long a large fill takes.
constexpr const char *POOL_RULE = "pool rule: 200 fetches at once, the rest again after 2-10 s";
constexpr double GOAL_MS = 50;
constexpr double GOAL_LOADED_MS = 100;
constexpr double GOAL_FILTER_MS = 30;

bool g_loaded = false;

double msSince(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

struct Figures {
    QList<double> values;
    void add(double ms) { values.append(ms); }
    double max() const { return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end()); }
    double median() const
    {
        if (values.isEmpty())
            return 0;
        QList<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted.at(sorted.size() / 2);
    }
};

void report(const char *what, const Figures &f, double goal = GOAL_MS)
{
    const double bound = g_loaded ? std::max(goal, GOAL_LOADED_MS) : goal;
    std::fprintf(stderr, "  %-46s median %8.2f  max %8.2f ms  (%2lld runs)  goal %3.0f ms %s\n", what, f.median(),
                 f.max(), qlonglong(f.values.size()), bound, f.max() <= bound ? "met" : "NOT MET");
    std::fflush(stderr);
}

// Every event the GUI thread handles at the top of its loop, timed: the
// handlers that make a stall, by receiver and event.
class TimedApplication final : public QApplication {
public:
    struct Dispatch {
        double start = 0;
        double ms = 0;
        QString what;
    };
    struct Total {
        int count = 0;
        double ms = 0;
        double max = 0;
    };

    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth > 0 || !m_recording || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        ++m_depth;
        QElapsedTimer t;
        t.start();
        const double start = msSince(m_clock);
        // Read before: the event may delete its receiver.
        const QEvent::Type type = event->type();
        const char *className = receiver->metaObject()->className();
        const QString objectName = receiver->objectName();
        const QObject *owner = receiver->parent();
        const char *ownerClass = owner && (qobject_cast<QTimer *>(receiver) || receiver->isWidgetType())
            ? owner->metaObject()->className()
            : nullptr;
        const bool result = QApplication::notify(receiver, event);
        const double ms = msSince(t);
        --m_depth;
        if (ms >= 1.0) {
            const QString what = describe(className, objectName, ownerClass, type);
            m_dispatches.append({ start, ms, what });
            Total &total = m_totals[what];
            ++total.count;
            total.ms += ms;
            total.max = std::max(total.max, ms);
        }
        return result;
    }

    void record(bool on)
    {
        m_recording = on;
        if (on) {
            m_dispatches.clear();
            m_totals.clear();
            m_clock.start();
        }
    }
    const QElapsedTimer &clock() const { return m_clock; }
    const QList<Dispatch> &dispatches() const { return m_dispatches; }
    const QHash<QString, Total> &totals() const { return m_totals; }

    // The dispatches that overlap [from, to].
    QList<Dispatch> within(double from, double to) const
    {
        QList<Dispatch> found;
        for (const Dispatch &d : m_dispatches) {
            if (d.start + d.ms >= from && d.start <= to)
                found << d;
        }
        return found;
    }

private:
    // Receiver class (object name), the class of the object it belongs to
    // for timers and sockets, and the event.
    static QString describe(const char *className, const QString &objectName, const char *ownerClass, QEvent::Type type)
    {
        QString what = QString::fromLatin1(className);
        if (!objectName.isEmpty())
            what += QLatin1Char('(') + objectName + QLatin1Char(')');
        else if (ownerClass)
            what += QStringLiteral(" of ") + QString::fromLatin1(ownerClass);
        const char *name = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
        return what + QLatin1Char(' ') + (name ? QString::fromLatin1(name) : QString::number(int(type)));
    }

    int m_depth = 0;
    bool m_recording = false;
    QElapsedTimer m_clock;
    QList<Dispatch> m_dispatches;
    QHash<QString, Total> m_totals;
};

TimedApplication *timedApp()
{
    return static_cast<TimedApplication *>(QCoreApplication::instance());
}

// Gaps between the ticks of a 1 ms timer on the GUI thread.
class StallMeter final : public QObject {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const double now = msSince(timedApp()->clock());
            if (m_last >= 0)
                m_gaps.append({ now - m_last, now });
            m_last = now;
        });
        m_timer.start(1);
    }
    void stop() { m_timer.stop(); }
    // (length, end) of every gap, longest first.
    QList<QPair<double, double>> longest() const
    {
        QList<QPair<double, double>> gaps = m_gaps;
        std::sort(gaps.begin(), gaps.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        return gaps;
    }
    int over(double ms) const
    {
        return int(std::count_if(m_gaps.begin(), m_gaps.end(), [ms](const auto &g) { return g.first > ms; }));
    }

private:
    QTimer m_timer;
    double m_last = -1;
    QList<QPair<double, double>> m_gaps;
};

void printStalls(const StallMeter &meter, const char *phase, int shown = 5)
{
    const auto gaps = meter.longest();
    std::fprintf(stderr, "worst GUI stalls, %s (%d over 16 ms, %d over 50 ms, %d over 100 ms):\n", phase,
                 meter.over(16), meter.over(50), meter.over(100));
    for (int i = 0; i < shown && i < gaps.size(); ++i) {
        const double end = gaps.at(i).second;
        const double start = end - gaps.at(i).first;
        std::fprintf(stderr, "  %8.2f ms ending %7.0f ms; handlers in it:\n", gaps.at(i).first, end);
        for (const auto &d : timedApp()->within(start, end))
            std::fprintf(stderr, "      %8.2f ms at %7.0f  %s\n", d.ms, d.start, qPrintable(d.what));
    }
    QList<QPair<QString, TimedApplication::Total>> totals;
    for (auto it = timedApp()->totals().constBegin(); it != timedApp()->totals().constEnd(); ++it)
        totals.append({ it.key(), it.value() });
    std::sort(totals.begin(), totals.end(), [](const auto &a, const auto &b) { return a.second.ms > b.second.ms; });
    std::fprintf(stderr, "  handlers of 1 ms or more, by total time (count, total, max):\n");
    for (int i = 0; i < 10 && i < totals.size(); ++i)
        std::fprintf(stderr, "      %6d  %9.1f ms  %8.2f ms  %s\n", totals.at(i).second.count, totals.at(i).second.ms,
                     totals.at(i).second.max, qPrintable(totals.at(i).first));
    std::fflush(stderr);
}

int lampRows(const QAbstractItemModel *model)
{
    int rows = 0;
    for (int g = 0; g < model->rowCount(); ++g)
        rows += model->rowCount(model->index(g, 0));
    return rows;
}

// What follows an operator's action on the GUI thread: the posted events it
// caused (queued couplings, layout, paint), not timers or the network.
void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents();
}

template<typename F> double timed(F &&action)
{
    QElapsedTimer t;
    t.start();
    action();
    settle();
    return msSince(t);
}

// As many busy loops as cores in a child process, at normal priority; it
// ends with this process.
pid_t startLoad()
{
    const int cores = int(std::thread::hardware_concurrency());
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::thread> loops;
    static std::atomic<unsigned long> spin { 0 };
    for (int i = 0; i < cores; ++i) {
        loops.emplace_back([] {
            for (;;)
                spin.fetch_add(1, std::memory_order_relaxed);
        });
    }
    for (std::thread &t : loops)
        t.join();
    _exit(0);
}

// A stand-in upload: a little progress, then done, on its worker thread.
class QuickTask final : public UploaderTask {
public:
    using UploaderTask::UploaderTask;

protected:
    void start() override
    {
        Q_EMIT _progress(1000, 500, 50.0f, 1.0f);
        QTimer::singleShot(5, this, [this] {
            Q_EMIT _progress(1000, 1000, 100.0f, 1.0f);
            Q_EMIT _upload_done(true, QStringLiteral("Runtime"));
            Q_EMIT _stopped();
        });
    }
    void stopNow() override
    {
        Q_EMIT _upload_done(false, CANCELLED);
        Q_EMIT _stopped();
    }
};

QModelIndex groupRowNamed(const MainWindow &w, const QString &name)
{
    const QAbstractItemModel *view = w.m7->proxy_model;
    for (int g = 0; g < view->rowCount(); ++g) {
        if (view->index(g, 0).data().toString() == name)
            return view->index(g, 0);
    }
    return {};
}

void clickRow(MainWindow &w, const QModelIndex &row, Qt::KeyboardModifiers modifiers = {})
{
    QTreeView *tree = w.m7->device_view;
    tree->scrollTo(row);
    settle();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, modifiers, tree->visualRect(row).center());
}

// Closes a window in the middle of its first fill; prints what it took.
int closeMidFill(int lamps, int closeAtMs)
{
    QElapsedTimer clock;
    clock.start();
    auto *w = new MainWindow;
    w->show();
    while (clock.elapsed() < closeAtMs)
        QTest::qWait(20);
    const int shown = lampRows(w->m7->proxy_model);
    QElapsedTimer t;
    t.start();
    w->close();
    const double close = msSince(t);
    delete w;
    const double all = msSince(t);
    std::fprintf(stderr, "  %-46s %8.2f ms  (close + delete %.0f ms; %d of %d lamps in the tree at %d ms)\n",
                 "close mid-fill (window's close handler)", close, all, shown, lamps, closeAtMs);
    std::fflush(stderr);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    int lampCount = 10000;
    bool load = false;
    bool closePhase = false;
    bool withClose = true;
    int closeAtMs = 8000;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--lamps") == 0 && i + 1 < argc)
            lampCount = QByteArray(argv[++i]).toInt();
        else if (qstrcmp(argv[i], "--load") == 0)
            load = true;
        else if (qstrcmp(argv[i], "--close-at-ms") == 0 && i + 1 < argc) {
            closePhase = true;
            closeAtMs = QByteArray(argv[++i]).toInt();
        } else if (qstrcmp(argv[i], "--no-close") == 0)
            withClose = false;
    }
    const int largeGroup = lampCount / 10;
    if (!LampLab::enter(argc, argv, QStringLiteral("--generate %1 --large-group %2").arg(lampCount).arg(largeGroup))) {
        std::fprintf(stderr, "bench_window_10k needs root and network namespaces\n");
        return 1;
    }
    g_loaded = load;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The tool's console lines go to a file; the figures to the standard error.
    std::fflush(stdout);
    const QByteArray logPath =
        qEnvironmentVariable("LAB_DIR").toLocal8Bit() + "/tool-" + QByteArray::number(getpid()) + ".log";
    const int logFd = ::open(logPath.constData(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ::dup2(logFd, STDOUT_FILENO);

    if (closePhase) {
        TimedApplication app(argc, argv);
        Logging::setConsoleBatched(!qEnvironmentVariableIsSet("BENCH_UNBATCHED"));
        return closeMidFill(lampCount, closeAtMs);
    }
    pid_t loadPid = -1;
    if (load)
        loadPid = startLoad();

    TimedApplication app(argc, argv);
    // As the program's entry has it; BENCH_UNBATCHED=1 for a line written at a time.
    Logging::setConsoleBatched(!qEnvironmentVariableIsSet("BENCH_UNBATCHED"));
    std::fprintf(stderr, "=== %d lamps (one group of %d, groups of ten), %s\n", lampCount, largeGroup,
                 load ? qPrintable(QStringLiteral("under load: %1 busy loops").arg(std::thread::hardware_concurrency()))
                      : "no load");

    if (withClose) {
        // Another window in the same lab, closed half-way through its fill.
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    { QStringLiteral("--lamps"), QString::number(lampCount), QStringLiteral("--close-at-ms"),
                      QString::number(lampCount >= 5000 ? 8000 : 2500) });
        child.waitForFinished(120000);
    }

    // The fill, with a second scan pressed at 12 s as an operator may.
    timedApp()->record(true);
    QElapsedTimer clock;
    clock.start();
    auto window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    const double built = msSince(clock);
    w.resize(1400, 1000);
    auto meter = std::make_unique<StallMeter>();
    QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
    w.show();
    double filledAt = -1;
    bool secondScan = false;
    const int fillWatchMs = lampCount >= 5000 ? 40000 : 20000;
    while (clock.elapsed() < 150000) {
        QTest::qWait(5);
        if (filledAt < 0 && lampRows(w.m7->device_model) >= lampCount)
            filledAt = msSince(clock);
        if (!secondScan && clock.elapsed() >= 12000 && !w.device_manager->scanning()) {
            secondScan = true;
            w.scan();
        }
        if (filledAt >= 0 && secondScan && !w.device_manager->scanning() && clock.elapsed() >= fillWatchMs)
            break;
    }
    meter->stop();
    std::fprintf(stderr,
                 "fill: %d of %d lamps in the tree after %.0f ms (%s); window built in %.0f ms; %lld scans ended\n",
                 lampRows(w.m7->device_model), lampCount, filledAt, POOL_RULE, built, qlonglong(stopped.size()));
    printStalls(*meter, "from the window's start through the fill and a second scan at 12 s");
    meter.reset();
    timedApp()->record(false);

    w.findChild<QToolBox *>(QStringLiteral("toolBox"))->setCurrentIndex(0);
    settle();
    std::fprintf(stderr, "interactions (GUI-thread time, until the posted events they cause are handled):\n");

    // Filter keystrokes: the first letter, each letter after it, back, and clearing.
    auto *filter = w.findChild<QLineEdit *>(QStringLiteral("lineDeviceFilter"));
    QTreeView *tree = w.m7->device_view;
    const QString typed = lampCount >= 10000 ? QStringLiteral("lamp 4321") : QStringLiteral("lamp 432");
    Figures type, extend, erase, clear;
    for (int round = 0; round < 3; ++round) {
        filter->setFocus();
        for (int n = 0; n < typed.size(); ++n)
            (n == 0 ? type : extend).add(timed([&] { QTest::keyClick(filter, typed.at(n).toLatin1()); }));
        for (int n = 0; n < 3; ++n)
            erase.add(timed([&] { QTest::keyClick(filter, Qt::Key_Backspace); }));
        clear.add(timed([&] {
            filter->selectAll();
            QTest::keyClick(filter, Qt::Key_Backspace);
        }));
    }
    report("filter: first letter", type, GOAL_FILTER_MS);
    report("filter: each further letter", extend, GOAL_FILTER_MS);
    report("filter: backspace", erase, GOAL_FILTER_MS);
    report("filter: clear (select all, backspace)", clear, GOAL_FILTER_MS);

    for (int column = 0; column < 3; ++column) {
        Figures sort;
        for (int round = 0; round < 2; ++round) {
            sort.add(timed([&] { tree->sortByColumn(column, Qt::DescendingOrder); }));
            sort.add(timed([&] { tree->sortByColumn(column, Qt::AscendingOrder); }));
        }
        report(qPrintable(QStringLiteral("sort by column %1 (%2)")
                              .arg(column)
                              .arg(w.m7->device_model->headerData(column, Qt::Horizontal).toString())),
               sort);
    }
    tree->sortByColumn(0, Qt::AscendingOrder);
    settle();

    Figures expand, collapse;
    for (int round = 0; round < 3; ++round) {
        collapse.add(timed([&] { tree->collapseAll(); }));
        expand.add(timed([&] { tree->expandAll(); }));
    }
    report("collapse all", collapse);
    report("expand all", expand);

    // Selections: the large group by a click on its row, the whole tree by Ctrl+A.
    const QString bigGroup = QStringLiteral("Row 0");
    Figures selectGroup, selectAll, deselect, formGroup, formAll;
    for (int round = 0; round < 3; ++round) {
        tree->clearSelection();
        settle();
        const QModelIndex group = groupRowNamed(w, bigGroup);
        tree->scrollTo(group);
        settle();
        selectGroup.add(timed([&] { clickRow(w, group); }));
        formGroup.add(timed([&] { w.m7->_update_ctrls(); }));
        deselect.add(timed([&] { clickRow(w, group, Qt::ControlModifier); }));
        tree->setFocus();
        selectAll.add(timed([&] { QTest::keyClick(tree, Qt::Key_A, Qt::ControlModifier); }));
        formAll.add(timed([&] { w.m7->_update_ctrls(); }));
        QTest::qWait(QApplication::doubleClickInterval() + 50);
    }
    const int groupLamps = w.m7->proxy_model->rowCount(groupRowNamed(w, bigGroup));
    report(qPrintable(QStringLiteral("select a group of %1 (click)").arg(groupLamps)), selectGroup);
    report(qPrintable(QStringLiteral("deselect it (ctrl-click)")), deselect);
    report("select the whole tree (Ctrl+A)", selectAll);
    report(qPrintable(QStringLiteral("forms loading: the group of %1").arg(groupLamps)), formGroup);
    report("forms loading: the whole tree", formAll);

    // Save to the group's leader from the light form.
    tree->clearSelection();
    settle();
    clickRow(w, groupRowNamed(w, bigGroup));
    settle();
    Figures save;
    auto *lint = w.findChild<QDialogButtonBox *>(QStringLiteral("lintBtnBox"));
    auto *intensity = dynamic_cast<IntensityControl *>(w.m7->intensityCtrl);
    auto *minmax = intensity ? qobject_cast<MinMaxButtons *>(intensity->field(IntensityControl::MINMAX)) : nullptr;
    for (int round = 0; minmax && lint && round < 4; ++round) {
        QTest::mouseClick(round % 2 ? minmax->allOff() : minmax->allOn(), Qt::LeftButton);
        settle();
        QAbstractButton *button = lint->button(QDialogButtonBox::Save);
        if (!button || !button->isEnabled())
            continue;
        save.add(timed([&] { QTest::mouseClick(button, Qt::LeftButton); }));
        QTest::qWait(IntensityControl::SAVE_INTERVAL + 100);
    }
    report(qPrintable(QStringLiteral("Save to the leader of %1 (light form)").arg(groupLamps)), save);

    // Rename one lamp on the advanced page, with Enter.
    Figures rename;
    w.findChild<QToolBox *>(QStringLiteral("toolBox"))->setCurrentIndex(3);
    tree->clearSelection();
    const QModelIndex someGroup = w.m7->proxy_model->index(std::min(5, w.m7->proxy_model->rowCount() - 1), 0);
    const QModelIndex oneLamp = w.m7->proxy_model->index(1, 0, someGroup);
    tree->scrollTo(oneLamp);
    settle();
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    clickRow(w, oneLamp);
    settle();
    auto *conf = dynamic_cast<GeneralConfControl *>(w.m7->confCtrl);
    auto *nameField = conf ? qobject_cast<NameEdit *>(conf->field(GeneralConfControl::NAME)) : nullptr;
    for (int round = 0; nameField && round < 4; ++round) {
        QLineEdit *edit = nameField->lineEdit();
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, QStringLiteral("Bench lamp %1").arg(round));
        rename.add(timed([&] { QTest::keyClick(edit, Qt::Key_Return); }));
    }
    report("rename one lamp (Enter on the advanced page)", rename);
    w.findChild<QToolBox *>(QStringLiteral("toolBox"))->setCurrentIndex(0);

    // Export inventory… from the Action menu, to a file in the lab.
    {
        QTemporaryDir dir;
        // A new file each time: the dialog asks before it overwrites one.
        const QString path = dir.filePath(QStringLiteral("inventory-%1.csv"));
        auto *action = w.findChild<QAction *>(QStringLiteral("actionExport_inventory"));
        auto *exporter = w.findChild<InventoryExport *>(QStringLiteral("inventoryExport"));
        Figures dialog, start, written;
        double worst = 0;
        for (int round = 0; action && exporter && round < 3; ++round) {
            dialog.add(timed([&] { action->trigger(); }));
            QFileDialog *files = nullptr;
            for (QFileDialog *shown : w.findChildren<QFileDialog *>(QStringLiteral("inventoryFileDialog"))) {
                if (shown->isVisible())
                    files = shown;
            }
            if (!files) {
                std::fprintf(stderr, "  (no file dialog for Export inventory)\n");
                break;
            }
            QSignalSpy finished(exporter, &InventoryExport::finished);
            timedApp()->record(true);
            StallMeter during;
            QElapsedTimer t;
            t.start();
            start.add(timed([&] {
                files->selectFile(path.arg(round));
                static_cast<QDialog *>(files)->accept();
            }));
            if (!finished.wait(60000))
                std::fprintf(stderr, "  (Export inventory did not finish within 60 s)\n");
            written.add(msSince(t));
            QTest::qWait(20);
            during.stop();
            worst = std::max(worst, during.longest().value(0).first);
            timedApp()->record(false);
        }
        report("Export inventory: the file dialog opens", dialog);
        report("Export inventory: accepting the file", start);
        std::fprintf(stderr, "  %-46s median %8.0f ms (off the GUI thread); worst GUI stall meanwhile %.2f ms\n",
                     "Export inventory: written", written.median(), worst);
    }

    // The upload page with the large group queued: stand-in tasks that do not upload.
    {
        tree->clearSelection();
        settle();
        clickRow(w, groupRowNamed(w, bigGroup));
        settle();
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("m7.bin"));
        QFile f(file);
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(64 * 1024, 'x'));
        f.close();
        w.upload_manager->setFileChooser([file] { return file; });
        w.upload_manager->setTaskFactory([](UploadManager::TaskKind, const DevicePtr &device, const QString &filename) {
            return new QuickTask(device, filename);
        });
        const qsizetype queued = w.get_selected_devices().size();
        timedApp()->record(true);
        StallMeter during;
        const double start = timed([&] { w.upload_firmware(); });
        QSignalSpy done(w.upload_manager, &UploadManager::finished);
        done.wait(120000);
        during.stop();
        std::fprintf(stderr, "  %-46s %8.2f ms  (%lld lamps)\n", "upload page: starting the batch", start,
                     qlonglong(queued));
        printStalls(during, "while the batch ran", 3);
        timedApp()->record(false);
    }

    if (loadPid > 0) {
        kill(loadPid, SIGKILL);
        waitpid(loadPid, nullptr, 0);
    }
    w.close();
    return 0;
}
