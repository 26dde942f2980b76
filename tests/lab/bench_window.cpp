// Benchmark of the real main window with a large greenhouse: filling the
// tree, re-filtering on each keystroke, scrolling and selecting, and (with
// --lab) the longest stall of the GUI thread during the first scan against the
// lamp simulator. Prints figures; asserts nothing.
//
//   bench_window [--lamps N] [--screenshot FILE]
//
// Runs in a private network namespace of its own (loopback only), so the
// window's discovery reaches nothing outside.
#include "app.h"
#include "device_manager.h"
#include "m7/device.h"
#include "m7/device_groups.h"
#include "m7/m7proxymodel.h"
#include "m7/treeview.h"
#include "m7/ui.h"
#include "netns.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QTreeView>
#include <algorithm>
#include <cstdio>

namespace {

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
    static const QStringList statuses = { QStringLiteral("OK"), QStringLiteral("OK"), QStringLiteral("OK"),
                                          QStringLiteral("Temperature high"), QStringLiteral("OK") };
    QList<DevicePtr> lamps;
    for (int i = 0; i < count; ++i) {
        const int bay = i % (groups + 1);
        Record record {
            { QStringLiteral("model"), QStringLiteral("M7") },
            { QStringLiteral("mac_eth_disco"),
              QStringLiteral("02:00:00:00:%1:%2")
                  .arg(i / 256, 2, 16, QLatin1Char('0'))
                  .arg(i % 256, 2, 16, QLatin1Char('0')) },
            { QStringLiteral("fw_ver"), QStringLiteral("3.2.1") },
            { QStringLiteral("serial_nr"), QStringLiteral("M7-%1").arg(10000 + i) },
            { QStringLiteral("ip"), QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250 + 2) },
            { QStringLiteral("name"),
              QStringLiteral("Bay %1 lamp %2").arg(bay, 2, 10, QLatin1Char('0')).arg(i / (groups + 1) + 1) },
            { QStringLiteral("status"), statuses.at(i % statuses.size()) },
            { QStringLiteral("on_schedule"), QStringLiteral("Tomato summer") },
        };
        if (bay > 0) {
            record.set(QStringLiteral("group_id"), 0xEF000000LL + bay);
            record.set(QStringLiteral("mode"),
                       i / (groups + 1) == 0 ? QStringLiteral("master") : QStringLiteral("slave"));
        } else {
            record.set(QStringLiteral("mode"), QStringLiteral("independent"));
        }
        DevicePtr lamp = makeDevicePtr(new M7Device(100000 + i, record));
        lamp->setState(DeviceStates::SEEN);
        lamps.append(lamp);
    }
    for (int bay = 1; bay <= groups; ++bay)
        deviceGroups().store(0xEF000000LL + bay, QStringLiteral("Bay %1").arg(bay, 2, 10, QLatin1Char('0')));
    return lamps;
}

} // namespace

int main(int argc, char *argv[])
{
    if (!TestNetns::enter(argc, argv, QStringLiteral("true"))) {
        std::fprintf(stderr, "bench_window needs a private network namespace (root, unshare)\n");
        return 1;
    }
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    int lampCount = 1000;
    QString screenshot;
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--lamps"))
            lampCount = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--screenshot"))
            screenshot = args.at(i + 1);
    }

    MainWindow w;
    w.device_manager->abort_scan();
    w.show();
    QTest::qWait(50);

    const QList<DevicePtr> lamps = makeFleet(lampCount, 20);
    QElapsedTimer t;
    Figures append;
    t.start();
    for (const DevicePtr &lamp : lamps) {
        QElapsedTimer one;
        one.start();
        w.m7->device_model->appendDevice(lamp);
        append.add(msSince(one));
    }
    const double fill = msSince(t);
    t.start();
    w.m7->device_view->expandAll();
    QCoreApplication::processEvents();
    w.m7->device_view->viewport()->repaint();
    const double expand = msSince(t);
    std::printf("lamps: %d in %d group rows\n", lampCount, w.m7->device_model->rowCount());
    std::printf("%-44s %7.2f ms total\n", "append every lamp to the tree", fill);
    report("one lamp appended", append);
    std::printf("%-44s %7.2f ms\n", "expand all and repaint", expand);

    // Filter keystrokes: each text change re-filters, then the view repaints.
    QLineEdit *filter = w.findChild<QLineEdit *>(QStringLiteral("lineDeviceFilter"));
    Figures keystroke;
    const QString typed = QStringLiteral("bay 07 lamp 3");
    for (int round = 0; round < 3; ++round) {
        filter->clear();
        for (const QChar c : typed) {
            t.start();
            QTest::keyClick(filter, c.toLatin1());
            w.m7->device_view->viewport()->repaint();
            keystroke.add(msSince(t));
        }
        for (int n = 0; n < typed.size(); ++n) {
            t.start();
            QTest::keyClick(filter, Qt::Key_Backspace);
            w.m7->device_view->viewport()->repaint();
            keystroke.add(msSince(t));
        }
    }
    report("filter keystroke (re-filter + repaint)", keystroke);
    Figures refilter;
    for (int n = 1; n <= typed.size(); ++n) {
        t.start();
        w.m7->proxy_model->setFilterFixedString(typed.left(n));
        refilter.add(msSince(t));
    }
    report("re-filter alone (no repaint)", refilter);
    w.m7->proxy_model->setFilterFixedString(QString());
    if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
        for (double v : keystroke.values)
            std::printf("  keystroke %.2f\n", v);

    // Scrolling page by page through the expanded tree.
    filter->clear();
    w.m7->device_view->expandAll();
    QScrollBar *bar = w.m7->device_view->verticalScrollBar();
    Figures scroll;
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
    for (int row = 0; row < 20; ++row) {
        const QModelIndex lamp = w.m7->proxy_model->index(row, 0, w.m7->proxy_model->index(1, 0));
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

    if (!screenshot.isEmpty()) {
        w.m7->device_view->clearSelection();
        w.m7->device_view->collapseAll();
        const QModelIndex second = w.m7->proxy_model->index(1, 0);
        w.m7->device_view->expand(second);
        w.m7->device_view->scrollToTop();
        // Far enough from the clicks above not to make a double click.
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        QTest::mouseClick(w.m7->device_view->viewport(), Qt::LeftButton, {},
                          w.m7->device_view->visualRect(w.m7->proxy_model->index(2, 0, second)).center());
        QTest::mouseClick(w.m7->device_view->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          w.m7->device_view->visualRect(w.m7->proxy_model->index(4, 0, second)).center());
        QCoreApplication::processEvents();
        std::printf("selected for the screenshot: %lld\n", qlonglong(w.get_selected_devices().size()));
        w.grab().save(screenshot);
        std::printf("screenshot: %s\n", qPrintable(screenshot));
    }
    w.close();
    return 0;
}
