#pragma once

#include "core/lamps/m7_device.h"
#include "gui/fields/form_layout_control.h"
#include "gui/forms/lamp_form.h"

#include <functional>

class DeviceManager;
class M7TreeModel;

// The base of every lamp control form: the save state on the main window's
// status line, and one way of reaching the selection, the lamps and the device
// manager through the main window (LampFormHost).
//
// Conventions the forms follow:
// - update(groups, devices) gets the lamp UI manager's get_selected_groups():
//   the ids of the selected group rows (the empty id is "Independent lamps")
//   and the selected lamps outside them; save() works on
//   get_selected_devices(), members of selected groups included.
// - A lamp's mode is compared without regard to case: "master" leads a group,
//   "slave" follows one; a lamp belongs to a group when its group_id is set.
// - Commands go to the lamps on the GUI thread, one lamp after the other;
//   each returns when the lamp has answered or its request has timed out. A
//   completion callback (completion()) logs a failure and leaves the record
//   alone, or writes what was sent into the record.
class M7FormLayoutControl : public FormLayoutControl, public LampForm {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(M7FormLayoutControl)

public:
    M7FormLayoutControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns, const RowSpec &rows = {});
    ~M7FormLayoutControl() override;

    void update(const QList<GroupId> &groups, const QList<DevicePtr> &devices) override;
    void hide() override { FormLayoutControl::hide(); }
    void show() override { FormLayoutControl::show(); }
    // Both also set the state "saved" / "No unsaved changes".
    void store() override;
    void restore() override;
    void set_status_label(const QString &state, const QString &message);
    // Refused while a selected lamp's commands are held (address conflict).
    bool saveAllowed() override;

    LampFormHost *host() const { return m_host; }
    // Null while the window is being built and in tests without one.
    DeviceManager *deviceManager() const;
    M7TreeModel *treeModel() const;
    FormSwitches switches() const;

    QList<DevicePtr> get_selected_devices() const;
    GroupSelection get_selected_groups() const;
    QList<DevicePtr> devices_in_group(const GroupId &group_id) const;
    // Clears the tree's selection and refreshes every form with it.
    void clearLampSelection() const;
    // The tree shows what a form has just written into lamp records.
    void repaintLamps() const;

    // The lamp's mode in lower case; empty when it reports none.
    static QString modeOf(const DevicePtr &device);
    static bool isLeader(const DevicePtr &device) { return modeOf(device) == u"master"; }
    static bool isFollower(const DevicePtr &device) { return modeOf(device) == u"slave"; }
    static bool inGroup(const DevicePtr &device);
    // Every lamp is an M7Device; null for anything else (test doubles).
    static M7Device *lampOf(const DevicePtr &device);
    // A lamp as the tree names it, without its leader or follower sign.
    static QString lampName(const DevicePtr &device);
    // One lamp by its name, several by their number ("3 lamps").
    static QString lampsText(const QList<DevicePtr> &lamps);
    // "1 lamp", "2 lamps".
    static QString lampCount(qsizetype count);

    // A completion callback for the lamp operations: on failure it logs
    // `failureLine` and leaves the record alone, on success it runs `onSuccess`.
    M7Device::Callback completion(const QString &failureLine, std::function<void(M7Device *)> onSuccess) const;

private:
    LampFormHost *m_host = nullptr;
};
