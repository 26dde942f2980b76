#pragma once

// The six control forms as the lamp UI manager builds them, on pages like the
// main window's, over a small tree of plain lamps (no lamp web servers: the
// forms' saves send nothing to them). For the forms' show-and-fill rules.

#include "core/lamps/device_groups.h"
#include "core/tree/m7_group_item.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "form_host_widget.h"
#include "gui/fields/form_field.h"
#include "gui/fields/form_layout_control.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/status_manager.h"
#include "tree_test_device.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolBox>
#include <QTreeView>

struct LampFormsFixture {
    LampFormsFixture()
    {
        auto *layout = new QHBoxLayout(&host);
        layout->addWidget(view);
        layout->addWidget(filter);
        layout->addWidget(statusLabel);
        layout->addWidget(toolBox);
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setHeaderHidden(true);

        M7UIManager::Widgets widgets;
        widgets.window = &host;
        widgets.view = view;
        widgets.filter = filter;
        widgets.statusLabel = statusLabel;
        widgets.toolBox = toolBox;
        widgets.host = &host;
        for (int page = 0; page < M7UIManager::FORM_PAGES; ++page) {
            auto *widget = new QWidget;
            auto *form = new QFormLayout;
            auto *box = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Reset);
            auto *pageLayout = new QHBoxLayout(widget);
            pageLayout->addLayout(form);
            pageLayout->addWidget(box);
            toolBox->addItem(widget, QString::number(page));
            widgets.pages[page] = { form, box };
        }
        ui = new M7UIManager(widgets, &host);
        host.ui = ui;
        host.status = ui->statusmanager;
        host.resize(1200, 800);
        host.show();
    }

    // A lamp straight into the tree, under the group its record names.
    DevicePtr add(int id, std::initializer_list<Record::Entry> fields)
    {
        DevicePtr device = makeLamp(id, fields);
        ui->device_model->appendDevice(device);
        return device;
    }

    QModelIndex rowOf(const DevicePtr &device) const
    {
        return ui->proxy_model->mapFromSource(ui->device_model->findDevice(device->id()));
    }
    QModelIndex groupRow(const GroupId &id) const
    {
        return ui->proxy_model->mapFromSource(ui->device_model->getGroupIndex(ui->device_model->getGroup(id)));
    }
    void click(const QModelIndex &index, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, view->visualRect(index).center());
    }
    // Whether a form's rows are on screen (its first field stands for all).
    static bool shown(FormLayoutControl *form) { return !form->field(form->order().first())->getField()->isHidden(); }

    FormHostWidget host;
    QTreeView *view = new QTreeView;
    QLineEdit *filter = new QLineEdit;
    QLabel *statusLabel = new QLabel;
    QToolBox *toolBox = new QToolBox;
    M7UIManager *ui = nullptr;
};
