/*
 * Builds a window with a lamp tree and form pages, hands its widgets to an M7UIManager, and drives
 * the result through mouse clicks. The constructor fills the `Widgets` record completely before
 * creating the manager, then shows the window and waits for it to become active. Lamps go into the
 * manager's source model, while the view is addressed through its proxy model, so the row helpers
 * translate between the two. A lamp has to be added before it can be looked up or clicked.
 */
#pragma once

// A stand-in for the main window as the control forms see it: the lamp tree,
// the status line and the six tool-box pages (form layout and button box),
// with the lamp UI manager that creates the forms on them. Tests place lamps
// with `add` and select rows with real clicks.

#include "core/lamps/device_groups.h"
#include "core/tree/m7_group_item.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/status_manager.h"
#include "ui_form_host.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolBox>
#include <QTreeView>

class FormWindow final : public QWidget, public UiFormHost {
public:
    FormWindow()
    {
        auto *layout = new QHBoxLayout(this);
        layout->addWidget(view);
        layout->addWidget(filter);
        layout->addWidget(statusLabel);
        layout->addWidget(toolBox);
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setSortingEnabled(true);
        view->setHeaderHidden(true);
        M7UIManager::Widgets widgets;
        // The window plays two parts: the parent widget and the host interface the forms talk to.
        widgets.window = this;
        widgets.view = view;
        widgets.filter = filter;
        widgets.statusLabel = statusLabel;
        widgets.toolBox = toolBox;
        widgets.host = this;
        // Light settings, group, schedule, advanced, ethernet, Wi-Fi.
        const bool reset[M7UIManager::FORM_PAGES] = { true, true, false, false, true, true };
        for (int page = 0; page < M7UIManager::FORM_PAGES; ++page) {
            auto *widget = new QWidget;
            auto *pageLayout = new QVBoxLayout(widget);
            auto *form = new QFormLayout;
            pageLayout->addLayout(form);
            auto *box = new QDialogButtonBox(
                reset[page] ? QDialogButtonBox::Reset | QDialogButtonBox::Save : QDialogButtonBox::Save, widget);
            pageLayout->addWidget(box);
            toolBox->addItem(widget, QStringLiteral("Page %1").arg(page));
            widgets.pages[page] = { form, box };
        }
        // Last of the wiring: the record must already hold every page's form layout and button
        // box.
        ui = new M7UIManager(widgets, this);
        status = ui->statusmanager;
        resize(1100, 700);
        show();
        QApplication::setActiveWindow(this);
        active = QTest::qWaitForWindowActive(this);
    }

    QWidget *formWindow() override { return this; }

    void add(const DevicePtr &device) { ui->device_model->appendDevice(device); }
    // Returns a proxy index, the kind the view works with; a source index would not fit
    // `visualRect` or `scrollTo`.
    QModelIndex rowOf(const DevicePtr &device) const
    {
        return ui->proxy_model->mapFromSource(ui->device_model->findDevice(device->id()));
    }
    // The group's row; invalid when the tree has none.
    QModelIndex groupRow(const GroupId &id) const
    {
        // Only top-level rows are searched. The cast gives null for an item that isn't a group,
        // and such rows are skipped.
        for (int row = 0; row < ui->proxy_model->rowCount(); ++row) {
            const QModelIndex index = ui->proxy_model->index(row, 0);
            const auto *group =
                dynamic_cast<M7GroupItem *>(ui->device_model->getItem(ui->proxy_model->mapToSource(index)));
            if (group && group->group_id() == id)
                return index;
        }
        return {};
    }
    void click(const QModelIndex &index, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // A row scrolled out of sight has its rectangle outside the viewport, so it is brought
        // into view before the click is aimed at its centre.
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, view->visualRect(index).center());
    }
    // The first click is plain and the others hold Ctrl, which adds to the selection. Ctrl also
    // toggles, so a lamp listed twice would end up deselected. Each row is looked up just before
    // its click, in case rows have moved.
    void select(const QList<DevicePtr> &lamps)
    {
        view->clearSelection();
        for (qsizetype i = 0; i < lamps.size(); ++i)
            click(rowOf(lamps.at(i)), i == 0 ? Qt::NoModifier : Qt::ControlModifier);
    }

    // Created without a parent; adding them to the layout in the constructor makes them children
    // of the window, which deletes them.
    QTreeView *view = new QTreeView;
    QLineEdit *filter = new QLineEdit;
    QLabel *statusLabel = new QLabel;
    QToolBox *toolBox = new QToolBox;
    bool active = false;
};
