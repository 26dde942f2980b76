#pragma once

// A stand-in for the main window as the fields see it: a widget that is a
// form host with the three intensity switches of its own and nothing else.

#include "gui/forms/lamp_form.h"

#include <QWidget>

class FormHostWidget final : public QWidget, public LampFormHost {
public:
    QWidget *formWindow() override { return this; }
    M7UIManager *formUi() override { return ui; }
    DeviceManager *formDeviceManager() override { return nullptr; }
    StatusManager *formStatus() override { return status; }
    FormSwitches formSwitches() override { return { s_lock, r_lock, realtime }; }

    M7UIManager *ui = nullptr;
    StatusManager *status = nullptr;
    bool s_lock = true;
    bool r_lock = false;
    bool realtime = false;
};
