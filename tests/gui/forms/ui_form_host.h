#pragma once

// The forms' host as the main window is one, for test windows: it answers
// from the lamp UI manager `ui` and keeps the three intensity switches and the
// save-state line of its own. No device manager.

#include "core/tree/m7_tree_model.h"
#include "gui/forms/lamp_form.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/status_manager.h"

#include <QTreeView>

class UiFormHost : public LampFormHost {
public:
    QList<DevicePtr> get_selected_devices() const override
    {
        return ui ? ui->get_selected_devices() : QList<DevicePtr> {};
    }
    GroupSelection get_selected_groups() const override { return ui ? ui->get_selected_groups() : GroupSelection {}; }
    QList<DevicePtr> devices_in_group(const GroupId &group_id) override
    {
        return ui ? ui->devices_in_group(group_id) : QList<DevicePtr> {};
    }
    void clearLampSelection() override
    {
        if (!ui)
            return;
        ui->device_view->clearSelection();
        ui->_update_ctrls();
    }
    void repaintLamps() override
    {
        if (ui)
            ui->device_view->viewport()->update();
    }
    M7TreeModel *formTree() override { return ui ? ui->device_model : nullptr; }
    DeviceManager *formDeviceManager() override { return nullptr; }
    void showFormStatus(const QString &state, const QString &message) override
    {
        if (status)
            status->show(state, message);
    }
    FormSwitches formSwitches() override { return { s_lock, r_lock, realtime }; }

    M7UIManager *ui = nullptr;
    StatusManager *status = nullptr;
    bool s_lock = true;
    bool r_lock = false;
    bool realtime = false;
};
