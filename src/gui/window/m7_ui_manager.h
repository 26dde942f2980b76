#pragma once

#include "core/lamps/device_groups.h"
#include "gui/forms/lamp_form.h"
#include "gui/window/base_ui_manager.h"

#include <QList>
#include <array>

class IntensityControl;
class M7SortFilterProxyModel;
class M7TreeModel;
class QDialogButtonBox;
class QFormLayout;
class QHeaderView;
class QItemSelectionModel;
class QLabel;
class QLineEdit;
class QToolBox;
class QTreeView;
class QWidget;
class StatusManager;

// Ties the lamp tree to the main window: builds the model, filter and status
// line, keeps a group row and its lamps selected together and hands the
// selection to the control forms. GUI thread only.
class M7UIManager final : public UIManager {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(M7UIManager)

public:
    static constexpr int FORM_PAGES = 6;
    // Rows the header measures for its content-sized columns.
    static constexpr int RESIZE_PRECISION = 100;

    // One tool-box page: the form layout a control form fills and its buttons.
    struct FormPage {
        QFormLayout *form = nullptr;
        QDialogButtonBox *buttons = nullptr;
    };

    // The main window's widgets the manager drives.
    struct Widgets {
        // Parent of the tree model and the status manager (the main window).
        QWidget *window = nullptr;
        QTreeView *view = nullptr;
        QLineEdit *filter = nullptr;
        QLabel *statusLabel = nullptr;
        QToolBox *toolBox = nullptr;
        // Light settings, group, schedule, advanced, ethernet, Wi-Fi.
        std::array<FormPage, FORM_PAGES> pages {};
        // What the forms reach through the window; without it no form is made.
        LampFormHost *host = nullptr;
    };

    M7UIManager(const Widgets &widgets, QObject *parent = nullptr);
    ~M7UIManager() override;

    void setup() override;
    void remove_device(const DevicePtr &device) override;
    QList<DevicePtr> get_selected_devices() const override;
    GroupSelection get_selected_groups() const;
    // The lamps of a group, in row order. Creates the group row when missing.
    QList<DevicePtr> devices_in_group(const GroupId &group_id);

    // The forms the manager holds, in creation order.
    const QList<LampForm *> &forms() const { return m_forms; }

    QTreeView *device_view = nullptr;
    M7TreeModel *device_model = nullptr;
    QHeaderView *device_header = nullptr;
    M7SortFilterProxyModel *proxy_model = nullptr;
    QItemSelectionModel *device_selection = nullptr;
    StatusManager *statusmanager = nullptr;

    // The control forms; each is created on its tool-box page once it exists.
    IntensityControl *intensityCtrl = nullptr;
    LampForm *groupCtrl = nullptr;
    LampForm *networkCtrl = nullptr;
    LampForm *wifiCtrl = nullptr;
    LampForm *confCtrl = nullptr;
    LampForm *scheduleCtrl = nullptr;

public Q_SLOTS:
    void view_clicked() override;
    void _update_ctrls();

Q_SIGNALS:
    // After every selection change, once the forms have the new selection.
    void selection_changed();

private:
    // The selection model's selectedRows(0), in its order, without its cost:
    // it asks every range for every row, and a selected tree of ten thousand
    // lamps has a range per group.
    QModelIndexList selectedRows() const;

    void rowsAboutToBeRemoved();
    void rowsRemoved();

    Widgets m_widgets;
    QList<LampForm *> m_forms;
    // Row removals under way in the tree model.
    int m_removing = 0;
    bool m_couplingQueued = false;
};
