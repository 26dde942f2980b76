#pragma once

// Driving the real main window's control forms against the simulated
// greenhouse: finding rows, clicking them, pressing a page's Save, and
// reading back what lampsim's lamps now hold.

#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <QToolBox>
#include <QTreeView>

namespace FormLab {

// A lamp row's text without the leader or follower sign.
inline QString plainName(QString text)
{
    if (text.startsWith(QStringLiteral("\u2654 ")) || text.startsWith(QStringLiteral("\u2659 ")))
        text = text.mid(2);
    return text;
}

// The proxy index of the lamp row named `name` (under any group), or invalid.
inline QModelIndex lampRow(const MainWindow &w, const QString &name)
{
    const QAbstractItemModel *view = w.m7->proxy_model;
    for (int g = 0; g < view->rowCount(); ++g) {
        const QModelIndex group = view->index(g, 0);
        for (int l = 0; l < view->rowCount(group); ++l) {
            const QModelIndex lamp = view->index(l, 0, group);
            if (plainName(lamp.data().toString()) == name)
                return lamp;
        }
    }
    return {};
}

inline QModelIndex groupRow(const MainWindow &w, const QString &name)
{
    const QAbstractItemModel *view = w.m7->proxy_model;
    for (int g = 0; g < view->rowCount(); ++g) {
        if (view->index(g, 0).data().toString() == name)
            return view->index(g, 0);
    }
    return {};
}

// The group row text a lamp is shown under, or empty.
inline QString groupOf(const MainWindow &w, const QString &lamp)
{
    const QModelIndex row = lampRow(w, lamp);
    return row.isValid() ? row.parent().data().toString() : QString();
}

// The lamp names under a group row, sorted, with their signs.
inline QStringList lampsUnder(const MainWindow &w, const QString &group)
{
    const QModelIndex row = groupRow(w, group);
    QStringList lamps;
    const QAbstractItemModel *view = w.m7->proxy_model;
    for (int l = 0; row.isValid() && l < view->rowCount(row); ++l)
        lamps << view->index(l, 0, row).data().toString();
    lamps.sort();
    return lamps;
}

inline DevicePtr device(const MainWindow &w, const QString &name)
{
    const QModelIndex row = lampRow(w, name);
    if (!row.isValid())
        return {};
    for (const DevicePtr &d : w.device_manager->devices()) {
        if (d->value(Field::name).toString() == name)
            return d;
    }
    return {};
}

// A click on a row as the operator does it (ctrl for more rows). A lamp that
// is restarting or missing cannot be selected: the click waits until it can.
inline void click(MainWindow &w, const QModelIndex &index, Qt::KeyboardModifiers modifiers = {})
{
    const QPersistentModelIndex row(index);
    QTreeView *tree = w.m7->device_view;
    QElapsedTimer t;
    t.start();
    while (row.isValid() && !(row.flags() & Qt::ItemIsSelectable) && t.elapsed() < 20000)
        QTest::qWait(50);
    tree->scrollTo(row);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, modifiers, tree->visualRect(row).center());
}

// The registered lamp at `ip`, or null.
inline DevicePtr deviceAt(const MainWindow &w, const QString &ip)
{
    for (const DevicePtr &d : w.device_manager->devices()) {
        if (d->value(Field::ip).toString() == ip)
            return d;
    }
    return {};
}

// Selects the lamps at `ips` as a fresh click would (the window follows
// selection changes only); the first becomes the current row.
inline void selectLamps(MainWindow &w, const QStringList &ips)
{
    M7UIManager *m7 = w.m7;
    m7->device_selection->clearSelection();
    QItemSelection selection;
    for (const QString &ip : ips) {
        const QModelIndex row = m7->proxy_model->mapFromSource(m7->device_model->findDevice(deviceAt(w, ip)->id()));
        if (ip == ips.first())
            m7->device_selection->setCurrentIndex(row, QItemSelectionModel::NoUpdate);
        selection.select(row, row);
    }
    m7->device_selection->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// The window's visible dialog of type T, or null.
template<typename T> T *shownDialog(const MainWindow &w)
{
    for (T *dialog : w.findChildren<T *>()) {
        if (dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// Shows the window and waits for the end of its first scan.
inline bool showAndScan(MainWindow &w)
{
    QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
    w.show();
    return stopped.wait(20000);
}

// Opens a tool-box page and presses its Save button.
inline void pressSave(MainWindow &w, int page, const char *buttonBox)
{
    w.findChild<QToolBox *>(QStringLiteral("toolBox"))->setCurrentIndex(page);
    auto *box = w.findChild<QDialogButtonBox *>(QLatin1String(buttonBox));
    QAbstractButton *save = box->buttons().at(0);
    QTest::mouseClick(save, Qt::LeftButton);
}

// The window after its first scan, with every answering lamp of the default fleet in the tree.
inline bool waitForFleet(MainWindow &w, int lamps = 11)
{
    QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
    w.resize(1400, 1000);
    w.show();
    if (!stopped.wait(20000))
        return false;
    QElapsedTimer t;
    t.start();
    auto shown = [&w] {
        int n = 0;
        const QAbstractItemModel *view = w.m7->proxy_model;
        for (int g = 0; g < view->rowCount(); ++g)
            n += view->rowCount(view->index(g, 0));
        return n;
    };
    while (shown() < lamps && t.elapsed() < 20000)
        QTest::qWait(50);
    return shown() >= lamps;
}

// A lamp's settings in fleet-file form, as lampsim holds them now.
inline QJsonObject lampState(const QString &lamp)
{
    return LampLab::control({ { QStringLiteral("cmd"), QStringLiteral("state") }, { QStringLiteral("lamp"), lamp } })
        .value(QStringLiteral("lamps"))
        .toArray()
        .first()
        .toObject()
        .value(QStringLiteral("state"))
        .toObject();
}

// A mark in the journal; journalAfter gives the lines that follow it.
inline QString mark(const QString &text)
{
    LampLab::control({ { QStringLiteral("cmd"), QStringLiteral("mark") }, { QStringLiteral("text"), text } });
    return text;
}

inline QList<QJsonObject> journalAfter(const QString &markText)
{
    QList<QJsonObject> after;
    bool seen = false;
    for (const QJsonObject &line : LampLab::journal()) {
        if (seen)
            after << line;
        else if (line.value(QStringLiteral("kind")) == QLatin1String("mark")
                 && line.value(QStringLiteral("text")).toString() == markText)
            seen = true;
    }
    return after;
}

// HTTP request targets after a mark, optionally only those to one lamp.
inline QStringList requestsAfter(const QString &markText, const QString &lamp = {})
{
    QStringList targets;
    for (const QJsonObject &line : journalAfter(markText)) {
        if (line.value(QStringLiteral("kind")) != QLatin1String("http"))
            continue;
        if (!lamp.isEmpty() && line.value(QStringLiteral("lamp")).toString() != lamp)
            continue;
        targets << line.value(QStringLiteral("target")).toString();
    }
    return targets;
}

// Only the commands (the .cgi requests), without the document fetches.
inline QStringList commandsAfter(const QString &markText, const QString &lamp = {})
{
    QStringList commands;
    for (const QString &target : requestsAfter(markText, lamp)) {
        if (target.contains(QStringLiteral(".cgi")))
            commands << target;
    }
    return commands;
}

} // namespace FormLab
