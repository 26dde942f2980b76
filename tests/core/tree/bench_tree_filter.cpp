// Filter changes (with the expanded tree's row counts) and full data() sweeps on a lamp tree of N lamps (1000 by
// default, the first argument) in 20 groups and in one, as the operator's filter field and repaints drive them.

#include "core/lamps/device_groups.h"
#include "core/record_fields.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "tree_test_device.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <vector>

namespace {

int g_lamps = 1000;
constexpr int REPEATS = 20;

// Reads every cell the view could show, as a repaint of the whole tree would.
qint64 sweep(const QAbstractItemModel &model, const QModelIndex &parent = {})
{
    qint64 cells = 0;
    const int rows = model.rowCount(parent);
    const int columns = model.columnCount(parent);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            const QModelIndex index = model.index(row, column, parent);
            cells += model.data(index).toString().isEmpty() ? 0 : 1;
            if (column == 0)
                cells += sweep(model, index);
        }
    }
    return cells;
}

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

void run(int groups, bool troubled)
{
    std::printf("--- %d lamps in %d groups, %s\n", g_lamps, groups,
                troubled ? "a few lamps not ok" : "every lamp ok (group status reads all lamps)");
    deviceGroups().reset();

    M7TreeModel model;
    M7SortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setFilterKeyColumn(-1);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    proxy.sort(0);

    for (int g = 0; g < groups; ++g)
        deviceGroups().store(qint64(4009820675) + g, QStringLiteral("Greenhouse %1").arg(g));

    std::vector<DevicePtr> lamps;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < g_lamps; ++i) {
        const int g = i % groups;
        const bool master = i < groups;
        lamps.push_back(makeLamp(i + 1,
                                 { { Field::name, QStringLiteral("Lamp %1").arg(i) },
                                   { Field::serial_nr, QStringLiteral("100.200.%1").arg(i) },
                                   { Field::mode, master ? "master" : "slave" },
                                   { Field::group_id, qint64(4009820675) + g },
                                   { Field::on_schedule, "1" },
                                   { Field::status, troubled && i % 97 == 96 ? "Overheat" : "OK" } }));
        model.appendDevice(lamps.back());
    }
    std::printf("append %d lamps (sorted proxy attached): %.2f ms\n", g_lamps, msSince(timer));

    const char *filters[] = { "", "zzz", "greenhouse 7", "lamp 99", "overheat", "\u2654", "ok", "1" };
    for (const char *filter : filters) {
        double best = 1e9;
        double total = 0;
        for (int r = 0; r < REPEATS; ++r) {
            // From the other extreme, so that every row changes its answer.
            proxy.setFilterFixedString(QString::fromUtf8(*filter ? "" : "zzz"));
            // Keystrokes come in turns of the event loop of their own.
            QCoreApplication::processEvents();
            timer.restart();
            proxy.setFilterFixedString(QString::fromUtf8(filter));
            // An expanded view asks for every shown group's rows at once.
            for (int g = 0; g < proxy.rowCount(); ++g)
                proxy.rowCount(proxy.index(g, 0));
            const double ms = msSince(timer);
            best = std::min(best, ms);
            total += ms;
        }
        int shownLamps = 0;
        for (int g = 0; g < proxy.rowCount(); ++g)
            shownLamps += proxy.rowCount(proxy.index(g, 0));
        std::printf("filter %-14s groups %2d lamps %4d: best %7.2f ms, mean %7.2f ms\n",
                    (QByteArray("\"") + filter + "\"").constData(), proxy.rowCount(), shownLamps, best,
                    total / REPEATS);
    }

    proxy.setFilterFixedString(QString());
    for (const auto &[name, source] :
         { std::pair<const char *, const QAbstractItemModel *> { "model", &model }, { "proxy", &proxy } }) {
        double best = 1e9;
        qint64 cells = 0;
        for (int r = 0; r < REPEATS; ++r) {
            timer.restart();
            cells = sweep(*source);
            best = std::min(best, msSince(timer));
        }
        std::printf("data() sweep through %s, %lld non-empty cells: best %.2f ms (%.2f us per row)\n", name,
                    static_cast<long long>(cells), best, best * 1000.0 / (g_lamps + groups));
    }

    timer.restart();
    for (int i = 0; i < g_lamps; i += 2)
        model.removeDevice(lamps[size_t(i)]);
    std::printf("remove %d lamps: %.2f ms\n", g_lamps / 2, msSince(timer));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]).toInt() > 0)
        g_lamps = QByteArray(argv[1]).toInt();
    // The usual greenhouse, then one big group (a master and all followers).
    run(20, true);
    run(1, false);
    return 0;
}
