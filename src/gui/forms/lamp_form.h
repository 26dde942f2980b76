#pragma once

#include "core/lamps/device_groups.h"
#include "core/lamps/quorv_device.h"

#include <QList>
#include <QString>

class DeviceManager;
class M7TreeModel;
class QWidget;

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

// The selection as the forms work on it.
struct GroupSelection {
    // Ids of the selected group rows, in selection order.
    QList<GroupId> groups;
    // Selected lamps that are not in one of those groups.
    QList<DevicePtr> devices;
};

// The intensity form's switches. They live on the main window, so that they
// survive the rebuilding of that form's rows and every change of selection.
struct FormSwitches {
    bool &s_lock;
    bool &r_lock;
    bool &realtime;
};

// All that the control forms reach of the window around them. The main window
// implements it; tests use small windows of their own.
class LampFormHost {
public:
    virtual ~LampFormHost() = default;

    // The main window: parent of every label and field widget of the forms.
    virtual QWidget *formWindow() = 0;

    // Every selected lamp row, members of selected groups included.
    virtual QList<DevicePtr> get_selected_devices() const = 0;
    // The selected group rows and the selected lamps outside them.
    virtual GroupSelection get_selected_groups() const = 0;
    // The lamps of a group, in row order; creates the group row when missing.
    virtual QList<DevicePtr> devices_in_group(const GroupId &group_id) = 0;
    // Clears the tree's selection and gives every form the empty selection.
    virtual void clearLampSelection() = 0;
    // Lamp records changed under the tree: it repaints them.
    virtual void repaintLamps() = 0;
    // The lamp tree's model, for the group moves; null while the window builds its forms.
    virtual M7TreeModel *formTree() = 0;

    // The device manager; null while the window builds its forms, and in tests without one.
    virtual DeviceManager *formDeviceManager() = 0;
    // The save-state line (`statusmanager`).
    virtual void showFormStatus(const QString &state, const QString &message) = 0;
    virtual FormSwitches formSwitches() = 0;
};
