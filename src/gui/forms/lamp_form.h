#pragma once

#include "core/lamps/device_groups.h"
#include "core/lamps/quorv_device.h"

#include <QList>

class DeviceManager;
class M7UIManager;
class QWidget;
class StatusManager;

// What the lamp UI manager needs of a control form: it hands every form the
// current selection and hides them all at start. Each form decides from the
// selection whether it shows itself.
class LampForm {
public:
    virtual ~LampForm() = default;

    // `groups`: ids of the selected group rows (null for "Independent lamps");
    // `devices`: the selected lamps outside those groups.
    virtual void update(const QList<GroupId> &groups, const QList<DevicePtr> &devices) = 0;
    virtual void hide() = 0;
    virtual void show() = 0;
};

// The intensity form's switches. They live on the main window, so that they
// survive the rebuilding of that form's rows and every change of selection.
struct FormSwitches {
    bool &s_lock;
    bool &r_lock;
    bool &realtime;
};

// What the control forms and their fields reach through the main window. The
// main window implements it; tests use a small widget of their own.
class LampFormHost {
public:
    virtual ~LampFormHost() = default;

    // The main window: parent of every label and field widget of the forms.
    virtual QWidget *formWindow() = 0;
    // The lamp UI manager (`m7`).
    virtual M7UIManager *formUi() = 0;
    // The device manager; null while the window builds its forms, and in tests without one.
    virtual DeviceManager *formDeviceManager() = 0;
    // The save-state line (`statusmanager`).
    virtual StatusManager *formStatus() = 0;
    virtual FormSwitches formSwitches() = 0;
};
