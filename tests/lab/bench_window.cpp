// Benchmark of the real main window with a large greenhouse: filling the
// tree, re-filtering on each keystroke, scrolling and selecting. Prints
// figures; asserts nothing.
//
//   bench_window [--lamps N] [--screenshot FILE]   synthetic lamps put straight into the tree,
//                                                  in a private namespace with loopback only
//   bench_window --lab [--lamps N]                 N lamps of lampsim in the lamp lab: the first
//                                                  scan for real, with the longest stall of the
//                                                  GUI thread while it fills the tree
//
// Both need root (network namespaces); run with QT_QPA_PLATFORM=offscreen.
#include "core/lamps/device_groups.h"
#include "core/lamps/m7_device.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lamp_record.h"
#include "lampsim_lab.h"
#include "netns.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdio>

namespace {

// Times how the main window copes with many lamps. main() enters a private network first and then
// takes one of two ways to fill the tree: with --lab the window's own scan finds simulated lamps
// while a StallMeter records how long the GUI thread is busy, otherwise makeFleet() builds lamps
// that are appended to the model one by one. Both ways end in measureInteractions(), which gathers
// the times of each kind of action in a Figures and prints them with report(). It changes filter,
// expansion and selection, so it has to follow the fill measurements.
struct Figures {
    QList<double> values;
    void add(double ms) { values.append(ms); }
    double max() const { return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end()); }
    // Sorts a copy, so the values keep the order in which they were measured. An even count gives
    // the upper of the two middle values: for 1, 2, 3 and 9 it is 3.
    double median() const
    {
        if (values.isEmpty())
            return 0;
        QList<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted.at(sorted.size() / 2);
    }
};

// Goes through nanoseconds because elapsed() counts whole milliseconds and would show many short
// steps as 0.
double msSince(const QElapsedTimer &t)
{
    return t.nsecsElapsed() / 1e6;
}

void report(const char *what, const Figures &f)
{
    std::printf("%-44s median %7.2f ms   max %7.2f ms   (%lld runs)\n", what, f.median(), f.max(),
                qlonglong(f.values.size()));
}

// Lamps as a fetch leaves them: named, in one of `groups` bays or independent.
QList<DevicePtr> makeFleet(int count, int groups)
{
    // Picked by index modulo five, so lamps 3, 8, 13 and so on report a high temperature.
    static const QStringList statuses = { QStringLiteral("OK"), QStringLiteral("OK"), QStringLiteral("OK"),
                                          QStringLiteral("Temperature high"), QStringLiteral("OK") };
    QList<DevicePtr> lamps;
    for (int i = 0; i < count; ++i) {
        // Bay 0 holds the independent lamps. With 20 groups, lamp 43 gets bay 43 % 21 = 1 and the
        // number 43 / 21 + 1 = 3 within it.
        const int bay = i % (groups + 1);
        LampRecord record(i);
        // The last address part runs from 2 to 251 before the third goes up by one, so lamp 250
        // gets 1 and 2 there. This keeps the addresses distinct.
        record.with(Field::fw_ver, QStringLiteral("3.2.1"))
            .with(Field::serial_nr, QStringLiteral("M7-%1").arg(10000 + i))
            .at(QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250 + 2))
            .with(Field::name,
                  QStringLiteral("Bay %1 lamp %2").arg(bay, 2, 10, QLatin1Char('0')).arg(i / (groups + 1) + 1))
            .with(Field::status, statuses.at(i % statuses.size()))
            .with(Field::on_schedule, QStringLiteral("Tomato summer"));
        if (bay > 0) {
            // The quotient is 0 only for the first lamp of a bay, which gives every bay exactly
            // one master. The group id must match the one stored with the bay's name below.
            record.with(Field::group_id, 0xEF000000LL + bay)
                .with(Field::mode, i / (groups + 1) == 0 ? QStringLiteral("master") : QStringLiteral("slave"));
        } else {
            record.with(Field::mode, QStringLiteral("independent"));
        }
        DevicePtr lamp = record.device(100000 + i);
        lamp->setState(DeviceStates::SEEN);
        lamps.append(lamp);
    }
    // Starts at 1 because bay 0 is no group. The names are in place before main() appends the
    // first lamp to the tree.
    for (int bay = 1; bay <= groups; ++bay)
        deviceGroups().store(0xEF000000LL + bay, QStringLiteral("Bay %1").arg(bay, 2, 10, QLatin1Char('0')));
    return lamps;
}

// Gaps between the ticks of a 1 ms timer on the GUI thread: how long the
// thread was busy without looking at its events.
class StallMeter : public QObject {
public:
    // Must be created on the thread it is to measure, and that thread has to return to its event
    // loop for ticks to arrive. The clock starts before the timer, so the first gap counts from
    // construction.
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const double now = msSince(m_clock);
            // Stores the length together with the end on the meter's own clock, so that a stall
            // can later be matched to a moment of the scan.
            m_gaps.append({ now - m_last, now });
            m_last = now;
        });
        m_clock.start();
        m_timer.start(1);
    }
    // (length, end) of every gap, longest first.
    QList<QPair<double, double>> longest() const
    {
        // Sorting a copy leaves the recorded gaps in time order while the meter goes on adding to
        // them.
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
    QElapsedTimer m_clock;
    double m_last = 0;
    QList<QPair<double, double>> m_gaps;
};

// Counts the children of the top-level rows, since rowCount() alone would give the number of
// groups. On the proxy model, lamps hidden by the filter are not counted.
int lampRows(const QAbstractItemModel *model)
{
    int rows = 0;
    for (int g = 0; g < model->rowCount(); ++g)
        rows += model->rowCount(model->index(g, 0));
    return rows;
}

// Typing in the filter, scrolling and clicking, on whatever the tree holds.
void measureInteractions(MainWindow &w)
{
    QElapsedTimer t;
    // Filter keystrokes: each text change re-filters, then the view repaints.
    QLineEdit *filter = w.findChild<QLineEdit *>(QStringLiteral("lineDeviceFilter"));
    Figures keystroke;
    // The name of a lamp somewhere in the middle, without its mode prefix.
    const QModelIndex someGroup = w.m7->proxy_model->index(std::min(7, w.m7->proxy_model->rowCount() - 1), 0);
    // Takes the third lamp of that group, or the last one if there are fewer. Reading through the
    // proxy gives the text as the tree shows it.
    QString typed = w.m7->proxy_model->index(std::min(2, w.m7->proxy_model->rowCount(someGroup) - 1), 0, someGroup)
                        .data()
                        .toString()
                        .toLower();
    // The prefix is one symbol and one more character, so two characters are cut.
    if (typed.startsWith(QChar(0x2654)) || typed.startsWith(QChar(0x2659)))
        typed = typed.mid(2);
    std::printf("typing \"%s\" into the filter and back, three times\n", qPrintable(typed));
    for (int round = 0; round < 3; ++round) {
        filter->clear();
        for (const QChar c : typed) {
            t.start();
            QTest::keyClicks(filter, QString(c));
            // repaint() draws at once. update() would leave the drawing to the event loop, outside
            // the measured time.
            w.m7->device_view->viewport()->repaint();
            keystroke.add(msSince(t));
        }
        // Deleting widens the filter again, so rows come back; this is different work from the
        // narrowing above and goes into the same figures.
        for (int n = 0; n < typed.size(); ++n) {
            t.start();
            QTest::keyClick(filter, Qt::Key_Backspace);
            w.m7->device_view->viewport()->repaint();
            keystroke.add(msSince(t));
        }
    }
    report("filter keystroke (re-filter + repaint)", keystroke);
    Figures refilter;
    // Goes straight to the proxy with growing prefixes, past the line edit and the forced repaint.
    // The difference from the keystroke figure is roughly what those two cost.
    for (int n = 1; n <= typed.size(); ++n) {
        t.start();
        w.m7->proxy_model->setFilterFixedString(typed.left(n));
        refilter.add(msSince(t));
    }
    report("re-filter alone (no repaint)", refilter);
    // The line edit doesn't know about the filters set directly, so the proxy is reset here and
    // the edit is cleared on its own below.
    w.m7->proxy_model->setFilterFixedString(QString());

    // Scrolling page by page through the expanded tree.
    filter->clear();
    // Has to come after the filter is reset, or the scroll range would cover only the matching
    // rows.
    w.m7->device_view->expandAll();
    QScrollBar *bar = w.m7->device_view->verticalScrollBar();
    Figures scroll;
    // Steps by whole pages and stops at the last one within range: a maximum of 100 with a page of
    // 30 gives 0, 30, 60 and 90.
    for (int value = bar->minimum(); value <= bar->maximum(); value += bar->pageStep()) {
        t.start();
        bar->setValue(value);
        w.m7->device_view->viewport()->repaint();
        scroll.add(msSince(t));
    }
    report("scroll one page + repaint", scroll);

    // Selecting: a click on a group row (its lamps follow), and on a lamp.
    Figures select;
    for (int row = 0; row < w.m7->proxy_model->rowCount() && row < 20; ++row) {
        const QModelIndex group = w.m7->proxy_model->index(row, 0);
        // A row outside the viewport can't be hit by a click at its rectangle, so it is scrolled
        // in first. Events are processed before the clock starts, which keeps the scrolling out of
        // the click's time.
        w.m7->device_view->scrollTo(group);
        QCoreApplication::processEvents();
        t.start();
        QTest::mouseClick(w.m7->device_view->viewport(), Qt::LeftButton, {},
                          w.m7->device_view->visualRect(group).center());
        w.m7->device_view->viewport()->repaint();
        select.add(msSince(t));
    }
    report("click a group row (lamps follow) + repaint", select);
    Figures selectLamp;
    // Uses the lamps of the second group row. The Ctrl modifier asks to toggle one lamp and keep
    // the rest of the selection, where a plain click would replace it.
    for (int row = 0; row < 20; ++row) {
        const QModelIndex lamp = w.m7->proxy_model->index(row, 0, w.m7->proxy_model->index(1, 0));
        // An index past the last lamp is invalid, so a group with fewer than 20 lamps ends the
        // loop early.
        if (!lamp.isValid())
            break;
        w.m7->device_view->scrollTo(lamp);
        QCoreApplication::processEvents();
        t.start();
        QTest::mouseClick(w.m7->device_view->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          w.m7->device_view->visualRect(lamp).center());
        w.m7->device_view->viewport()->repaint();
        selectLamp.add(msSince(t));
    }
    report("ctrl-click a lamp + repaint", selectLamp);
}

} // namespace

int main(int argc, char *argv[])
{
    bool lab = false;
    int lampCount = 1000;
    // Reads the raw arguments because the lamp count goes into the lab's options, before the
    // application object exists.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--lab") == 0)
            lab = true;
        else if (qstrcmp(argv[i], "--lamps") == 0 && i + 1 < argc)
            lampCount = QByteArray(argv[i + 1]).toInt();
    }
    const bool entered = lab
        ? LampLab::enter(argc, argv, QStringLiteral("--generate %1 --reply-spread-ms 200").arg(lampCount))
        : TestNetns::enter(argc, argv, QStringLiteral("true"));
    if (!entered) {
        std::fprintf(stderr, "bench_window needs root and network namespaces\n");
        return 1;
    }
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString screenshot;
    // Stops one short of the end, so that a value always follows the option; a trailing
    // --screenshot is ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--screenshot"))
            screenshot = args.at(i + 1);
    }

    if (lab) {
        // The window starts its first scan at once: measure from construction on.
        QElapsedTimer clock;
        clock.start();
        MainWindow w;
        // Kept apart because the meter starts only after the window exists; it also serves as the
        // offset for the gap times below.
        const double built = msSince(clock);
        std::unique_ptr<StallMeter> meter = std::make_unique<StallMeter>();
        // Both spies are attached before the event loop first runs, so scan signals sent from the
        // loop are caught.
        QSignalSpy started(w.device_manager, &DeviceManager::scan_started);
        QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
        w.show();
        // -1 stands for not seen yet. Each moment is noted once, and a value still at -1 after the
        // two-minute limit is printed as such.
        double startedAt = -1, stoppedAt = -1, filledAt = -1;
        while (clock.elapsed() < 120000 && (stoppedAt < 0 || filledAt < 0)) {
            // Runs the event loop between checks, so the noted times can be late by about this
            // interval or by a stall.
            QTest::qWait(5);
            if (startedAt < 0 && !started.isEmpty())
                startedAt = msSince(clock);
            if (stoppedAt < 0 && !stopped.isEmpty())
                stoppedAt = msSince(clock);
            if (filledAt < 0 && lampRows(w.m7->proxy_model) >= lampCount)
                filledAt = msSince(clock);
        }
        std::printf("lamps: %d simulated, %lld registered, %d in the tree\n", lampCount,
                    qlonglong(w.device_manager->devices().size()), lampRows(w.m7->proxy_model));
        std::printf("%-44s %7.0f ms\n", "window built", built);
        std::printf("%-44s %7.0f ms\n", "first scan started (burst out)", startedAt);
        std::printf("%-44s %7.0f ms\n", "first scan stopped", stoppedAt);
        std::printf("%-44s %7.0f ms%s\n", "every lamp in the tree", filledAt, filledAt < 0 ? " (not reached)" : "");
        const auto gaps = meter->longest();
        std::printf(
            "GUI thread, from the window shown to the full tree and the scan's end (%d gaps over 16 ms, %d over "
            "50 ms); longest:\n",
            meter->over(16), meter->over(50));
        // Gap ends count from the meter's start, so adding the build time moves them onto the same
        // scale as the scan times. A gap ending at 300 ms after a build of 450 ms is printed as
        // 750.
        for (int i = 0; i < 5 && i < gaps.size(); ++i)
            std::printf("  %7.2f ms, ending %6.0f ms after construction\n", gaps.at(i).first,
                        gaps.at(i).second + built);
        // Ends the 1 ms timer, whose ticks would otherwise run in the middle of the interaction
        // timings.
        meter.reset();
        measureInteractions(w);
        w.close();
        return 0;
    }

    MainWindow w;
    // The window starts a scan by itself; it is aborted so that the tree is filled by the
    // synthetic lamps and scan work stays out of the figures.
    w.device_manager->abort_scan();
    w.show();
    // Lets the first drawing and other pending events pass before anything is timed.
    QTest::qWait(50);

    const QList<DevicePtr> lamps = makeFleet(lampCount, 20);
    QElapsedTimer t;
    Figures append;
    t.start();
    for (const DevicePtr &lamp : lamps) {
        // A clock of its own for each lamp, next to the one for the whole loop: the total shows
        // the cost of the fill, the maximum shows single slow appends.
        QElapsedTimer one;
        one.start();
        w.m7->device_model->appendDevice(lamp);
        append.add(msSince(one));
    }
    const double fill = msSince(t);
    t.start();
    w.m7->device_view->expandAll();
    // Runs layout work the view may have put off, so that it is counted with the expansion and not
    // with the first keystroke.
    QCoreApplication::processEvents();
    w.m7->device_view->viewport()->repaint();
    const double expand = msSince(t);
    std::printf("lamps: %d in %d group rows\n", lampCount, w.m7->device_model->rowCount());
    std::printf("%-44s %7.2f ms total\n", "append every lamp to the tree", fill);
    report("one lamp appended", append);
    std::printf("%-44s %7.2f ms\n", "expand all and repaint", expand);
    measureInteractions(w);

    if (!screenshot.isEmpty()) {
        // The measurements leave rows expanded and selected. Clearing both and opening just the
        // second group gives the picture the same starting point each time.
        w.m7->device_view->clearSelection();
        w.m7->device_view->collapseAll();
        const QModelIndex second = w.m7->proxy_model->index(1, 0);
        w.m7->device_view->expand(second);
        w.m7->device_view->scrollToTop();
        // Far enough from the clicks above not to make a double click.
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        QTest::mouseClick(w.m7->device_view->viewport(), Qt::LeftButton, {},
                          w.m7->device_view->visualRect(w.m7->proxy_model->index(2, 0, second)).center());
        // Adds the fifth lamp to the third one clicked before, so the picture shows a selection of
        // several rows.
        QTest::mouseClick(w.m7->device_view->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          w.m7->device_view->visualRect(w.m7->proxy_model->index(4, 0, second)).center());
        // Lets the window react to the clicks before it is captured.
        QCoreApplication::processEvents();
        w.grab().save(screenshot);
        std::printf("screenshot: %s\n", qPrintable(screenshot));
    }
    w.close();
    return 0;
}
