// Benchmark of a group move through the real main window in the lamp lab with
// a generated fleet. Prints figures; asserts nothing.
//
//   bench_group_move [--lamps N] [--moved M]
//
// M grouped lamps (whole rows of ten, the last one cut, so that groups lose
// their master and one keeps lamps behind) are moved into a new group. Prints
// the time from Save to the last lamp shown under the new group, the lamp
// requests the move needed and what the same requests take one after the
// other, and the worst stall of the GUI thread while the grouping thread runs
// and until the tree is complete. Needs root; QT_QPA_PLATFORM=offscreen.
#include "core/registry/device_manager.h"
#include "core/tree/m7_device_item.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "discovery_journal.h"
#include "gui/fields/text_edit.h"
#include "gui/forms/group_control.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <cstdio>
#include <curl/curl.h>

namespace {

const QString NEW_GROUP = QStringLiteral("Bench move");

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
    double worst() const { return m_worst; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_worst = 0;
};

int lampsUnder(const M7UIManager *ui, const QString &group)
{
    const QAbstractItemModel *view = ui->proxy_model;
    for (int g = 0; g < view->rowCount(); ++g) {
        const QModelIndex row = view->index(g, 0);
        if (row.data().toString() == group)
            return view->rowCount(row);
    }
    return 0;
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
    const int wanted = option(args, QStringLiteral("--moved"), 100);
    if (!LampLab::enter(argc, argv, QStringLiteral("--generate %1").arg(lamps))) {
        std::fprintf(stderr, "bench_group_move: the lamp lab needs root and network namespaces\n");
        return 1;
    }
    QApplication app(argc, argv);

    MainWindow w;
    QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
    w.resize(1400, 1000);
    w.show();
    stopped.wait(60000);
    M7UIManager *ui = w.m7;

    // Grouped lamps row by row ("Row 1", "Row 2", ...) until `wanted` are chosen.
    QItemSelection selection;
    int chosen = 0;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 120000) {
        selection.clear();
        chosen = 0;
        for (int n = 1; chosen < wanted && n <= lamps / 10; ++n) {
            const QString name = QStringLiteral("Row %1").arg(n);
            const QAbstractItemModel *view = ui->proxy_model;
            QModelIndex row;
            for (int g = 0; g < view->rowCount() && !row.isValid(); ++g) {
                if (view->index(g, 0).data().toString() == name)
                    row = view->index(g, 0);
            }
            if (!row.isValid() || view->rowCount(row) < 9)
                break;
            for (int l = 0; l < view->rowCount(row) && chosen < wanted; ++l, ++chosen)
                selection.select(view->index(l, 0, row), view->index(l, 0, row));
        }
        if (chosen == wanted)
            break;
        QTest::qWait(500);
    }
    std::printf("lamps %d, registered %lld, lamps chosen to move %d\n", lamps,
                qlonglong(w.device_manager->devices().size()), chosen);
    if (chosen == 0)
        return 1;

    ui->device_selection->setCurrentIndex(selection.indexes().first(), QItemSelectionModel::NoUpdate);
    ui->device_selection->select(selection, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    auto *form = dynamic_cast<GroupControl *>(ui->groupCtrl);
    qobject_cast<TextEdit *>(form->field(GroupControl::NEW_GROUP))->lineEdit()->setText(NEW_GROUP);
    QPushButton *save =
        qobject_cast<QPushButton *>(w.findChild<QDialogButtonBox *>(QStringLiteral("groupBtnBox"))->buttons().at(0));

    StallMeter stalls;
    QSignalSpy done(form, &GroupControl::groupingDone);
    const qint64 since = DiscoveryLab::mark(QStringLiteral("group move"));
    stalls.start();
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(save, Qt::LeftButton);
    const double saveMs = clock.nsecsElapsed() / 1e6;
    done.wait(300000);
    const double doneMs = clock.nsecsElapsed() / 1e6;
    const double threadStall = stalls.worst();
    const qint64 until = DiscoveryLab::mark(QStringLiteral("group move done"));

    stalls.start();
    while (lampsUnder(ui, NEW_GROUP) < chosen && clock.elapsed() < 300000)
        QTest::qWait(5);
    const double shownMs = clock.nsecsElapsed() / 1e6;
    const double treeStall = stalls.worst();

    QStringList urls;
    for (const QJsonObject &line : DiscoveryLab::entries({ { "kind", "http" } }, since)) {
        if (DiscoveryLab::ms(line) > until || !line.value("path").toString().endsWith(QLatin1String(".cgi")))
            continue;
        urls << QStringLiteral("http://%1%2")
                    .arg(line.value("to").toString().section(u':', 0, 0), line.value("target").toString());
    }
    // The same commands again (they change nothing now), timed one after the other.
    const double loopMs = curlLoop(urls);

    std::printf("Save click held the GUI thread %8.1f ms (%d lamps)\n", saveMs, chosen);
    std::printf("grouping thread done after      %8.1f ms, %lld lamp commands; the same commands in a plain "
                "sequential libcurl loop: %8.1f ms\n",
                doneMs, qlonglong(urls.size()), loopMs);
    std::printf("last lamp under \"%s\" after    %8.1f ms (%d of %d shown)\n", qPrintable(NEW_GROUP), shownMs,
                lampsUnder(ui, NEW_GROUP), chosen);
    std::printf("worst GUI stall while the thread ran: %6.1f ms (goal <= 50 ms); from done to the full tree: "
                "%6.1f ms\n",
                threadStall, treeStall);
    w.close();
    return 0;
}
