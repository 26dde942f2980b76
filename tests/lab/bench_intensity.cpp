// Benchmark of the light-settings Save and of the form's rebuild, through
// the real main window in the lamp lab with 1000 generated lamps. Prints
// figures; asserts nothing.
//
//   bench_intensity [--lamps N] [--selected M]
//
// M loose lamps of one wavelength set get "All 1000" and Save; the time the
// GUI thread is held is printed next to a plain sequential libcurl loop that
// sends the same requests to the same lamps, then the same with one of the
// lamps silent. Last, the time to rebuild the form when the selection
// changes between two wavelength sets. Needs root; QT_QPA_PLATFORM=offscreen.
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_device_item.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "discovery_journal.h"
#include "gui/fields/min_max_buttons.h"
#include "gui/forms/intensity_control.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <curl/curl.h>

namespace {

int option(const QStringList &args, const QString &name, int fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
}

// The generated fleet's address of lamp i (250 per /24 from .1.1).
QString addressOf(int i)
{
    return QStringLiteral("10.77.%1.%2").arg(1 + i / 250).arg(i % 250 + 1);
}

// Wired M7 lamps of the generated fleet: one wavelength set.
bool plainM7(int i)
{
    return i % 50 != 7 && i % 50 != 33 && i % 100 != 99;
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

} // namespace

int main(int argc, char *argv[])
{
    const QStringList args = [&] {
        QStringList list;
        for (int i = 0; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    const int lamps = option(args, QStringLiteral("--lamps"), 1000);
    const int wanted = option(args, QStringLiteral("--selected"), 200);
    if (!LampLab::enter(argc, argv, QStringLiteral("--generate %1").arg(lamps))) {
        std::fprintf(stderr, "bench_intensity: the lamp lab needs root and network namespaces\n");
        return 1;
    }
    QApplication app(argc, argv);

    // Loose lamps: the first `wanted` wired M7 lamps leave their rows.
    QList<int> chosen;
    QJsonArray addresses;
    for (int i = 0; i < lamps && chosen.size() < wanted; ++i) {
        if (plainM7(i)) {
            chosen << i;
            addresses.append(addressOf(i));
        }
    }
    const QJsonObject set = LampLab::control(
        { { "cmd", "set" }, { "lamp", addresses }, { "state", QJsonObject { { "role", "independent" } } } });
    if (!set.value("ok").toBool()) {
        std::fprintf(stderr, "bench_intensity: lampsim refused the roles: %s\n",
                     qPrintable(set.value("error").toString()));
        return 1;
    }

    MainWindow w;
    QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
    w.show();
    stopped.wait(60000);
    QTreeView *tree = w.findChild<QTreeView *>(QStringLiteral("m7DeviceView"));
    M7UIManager *ui = w.m7;

    // Wait until every chosen lamp is in the tree with its channels.
    QHash<QString, QModelIndex> rows;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 120000) {
        rows.clear();
        const QModelIndex independent =
            ui->proxy_model->mapFromSource(ui->device_model->getGroupIndex(ui->device_model->getGroup(GroupId {})));
        for (int row = 0; row < ui->proxy_model->rowCount(independent); ++row) {
            const QModelIndex index = ui->proxy_model->index(row, 0, independent);
            auto *item = dynamic_cast<M7DeviceItem *>(ui->device_model->getItem(ui->proxy_model->mapToSource(index)));
            if (item && item->device()->value(Field::intensities).toList().size() == 4)
                rows.insert(item->device()->value(Field::ip).toString(), index);
        }
        int found = 0;
        for (const QJsonValue &a : std::as_const(addresses))
            found += rows.contains(a.toString());
        if (found == addresses.size())
            break;
        QTest::qWait(500);
    }
    std::printf("lamps %d, registered %lld, chosen loose lamps %lld (in the tree: %lld)\n", lamps,
                qlonglong(w.device_manager->devices().size()), qlonglong(addresses.size()), qlonglong(rows.size()));

    QItemSelection selection;
    for (const QJsonValue &a : std::as_const(addresses)) {
        const QModelIndex index = rows.value(a.toString());
        if (index.isValid())
            selection.select(index, index);
    }
    const auto selectChosen = [&] {
        tree->clearSelection();
        ui->device_selection->setCurrentIndex(selection.indexes().first(), QItemSelectionModel::NoUpdate);
        ui->device_selection->select(selection, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    selectChosen();
    IntensityControl *form = ui->intensityCtrl;
    auto *buttons = static_cast<MinMaxButtons *>(form->field(IntensityControl::MINMAX));
    QPushButton *save = w.findChild<QDialogButtonBox *>(QStringLiteral("lintBtnBox"))->button(QDialogButtonBox::Save);

    QStringList urls;
    for (const QJsonValue &a : std::as_const(addresses))
        urls << QStringLiteral("http://%1/intensity.cgi?int=1000:1000:1000:1000").arg(a.toString());

    const auto timedSave = [&] {
        QTest::mouseClick(buttons->allOff(), Qt::LeftButton);
        QTest::mouseClick(buttons->allOn(), Qt::LeftButton);
        QElapsedTimer t;
        t.start();
        QTest::mouseClick(save, Qt::LeftButton);
        return t.nsecsElapsed() / 1e6;
    };
    // Both warmed up once (address resolution, the lamps' first requests), then measured.
    curlLoop(urls);
    timedSave();
    const qint64 since = DiscoveryLab::mark(QStringLiteral("save"));
    const double saveMs = timedSave();
    const qsizetype sent = DiscoveryLab::entries({ { "kind", "http" }, { "path", "/intensity.cgi" } }, since).size();
    const double loopMs = curlLoop(urls);
    std::printf("Save to %lld lamps (%lld requests): GUI thread held %8.1f ms\n", qlonglong(selection.size()),
                qlonglong(sent), saveMs);
    std::printf("plain sequential libcurl loop, same requests: %8.1f ms   ratio %.2f (goal <= 1.2)\n", loopMs,
                saveMs / loopMs);

    // One of them silent: its address leaves the network, connections time out.
    const QString silent = addresses.at(addresses.size() / 2).toString();
    DiscoveryLab::faults(silent, { { "silent", true } });
    const double silentSaveMs = timedSave();
    const double silentLoopMs = curlLoop(urls);
    DiscoveryLab::faults(silent, { { "silent", false } });
    std::printf("with one lamp silent: Save %8.1f ms, loop %8.1f ms; the silent lamp costs %.1f ms "
                "(goal <= 4000 ms, the request time-out)\n",
                silentSaveMs, silentLoopMs, silentSaveMs - saveMs);

    // Rebuilding the rows: one M7 lamp (4 channels) and one OV lamp (3), in turn.
    QModelIndex m7Row = rows.value(addresses.first().toString());
    QModelIndex ovRow;
    const QModelIndex independent =
        ui->proxy_model->mapFromSource(ui->device_model->getGroupIndex(ui->device_model->getGroup(GroupId {})));
    for (int row = 0; row < ui->proxy_model->rowCount(independent) && !ovRow.isValid(); ++row) {
        const QModelIndex index = ui->proxy_model->index(row, 0, independent);
        auto *item = dynamic_cast<M7DeviceItem *>(ui->device_model->getItem(ui->proxy_model->mapToSource(index)));
        if (item && item->device()->value(Field::wavelengths).toList().size() == 3)
            ovRow = index;
    }
    QList<double> rebuilds;
    for (int i = 0; i < 20 && ovRow.isValid(); ++i) {
        const QModelIndex target = i % 2 == 0 ? ovRow : m7Row;
        tree->scrollTo(target);
        const QPoint at = tree->visualRect(target).center();
        QElapsedTimer t;
        t.start();
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
        rebuilds << t.nsecsElapsed() / 1e6;
        QCoreApplication::processEvents();
    }
    std::sort(rebuilds.begin(), rebuilds.end());
    if (!rebuilds.isEmpty())
        std::printf("form rebuild on a selection change between two wavelength sets: median %.2f ms, max %.2f ms "
                    "(%lld changes; goal <= 50 ms)\n",
                    rebuilds.at(rebuilds.size() / 2), rebuilds.last(), qlonglong(rebuilds.size()));
    else
        std::printf("form rebuild: no lamp of another wavelength set found\n");
    w.close();
    return 0;
}
