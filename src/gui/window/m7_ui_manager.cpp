#include "gui/window/m7_ui_manager.h"

#include "core/tree/m7_device_item.h"
#include "core/tree/m7_group_item.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "gui/forms/general_conf_control.h"
#include "gui/forms/group_control.h"
#include "gui/forms/intensity_control.h"
#include "gui/forms/lamp_form.h"
#include "gui/forms/network_control.h"
#include "gui/forms/schedule_control.h"
#include "gui/forms/wifi_control.h"
#include "gui/window/status_manager.h"

#include <QDialogButtonBox>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QSet>
#include <QTreeView>
#include <algorithm>

namespace {

// The group row of a source index: the item itself for a group row, the
// lamp's parent for a lamp row.
M7GroupItem *groupOf(BaseTreeItem *item)
{
    if (auto *group = dynamic_cast<M7GroupItem *>(item))
        return group;
    return item ? dynamic_cast<M7GroupItem *>(item->parent()) : nullptr;
}

} // namespace

M7UIManager::M7UIManager(const Widgets &widgets, QObject *parent)
    : UIManager(parent)
    , m_widgets(widgets)
{
    setup();
}

M7UIManager::~M7UIManager() = default;

void M7UIManager::setup()
{
    QObject *owner = m_widgets.window ? static_cast<QObject *>(m_widgets.window) : this;

    device_view = m_widgets.view;
    device_model = new M7TreeModel(owner);
    device_header = new QHeaderView(Qt::Horizontal);
    proxy_model = new M7SortFilterProxyModel(this);
    // Connected before the proxy and the view's selection model see the
    // removal, and after them for its end (see rowsAboutToBeRemoved).
    connect(device_model, &QAbstractItemModel::rowsAboutToBeRemoved, this, &M7UIManager::rowsAboutToBeRemoved);
    proxy_model->setSourceModel(device_model);
    connect(device_model, &QAbstractItemModel::rowsRemoved, this, &M7UIManager::rowsRemoved);
    proxy_model->setFilterKeyColumn(-1);
    proxy_model->setFilterCaseSensitivity(Qt::CaseInsensitive);

    device_view->setUniformRowHeights(true);
    device_view->setModel(proxy_model);
    // A new header sorts descending by default; an operator expects A to Z.
    device_header->setSortIndicator(0, Qt::AscendingOrder);
    const bool headerHidden = device_view->isHeaderHidden();
    device_view->setHeader(device_header);
    device_view->setHeaderHidden(headerHidden);
    device_header->setSectionResizeMode(QHeaderView::ResizeToContents);
    device_header->setSectionResizeMode(0, QHeaderView::Stretch);
    // Column widths from the rows in view and the next hundred, not from every
    // lamp: with a thousand lamps measuring them all made each filter keystroke slow.
    device_header->setResizeContentsPrecision(RESIZE_PRECISION);

    // A group row shows its lamps when it appears; the operator may fold it.
    connect(proxy_model, &QAbstractItemModel::rowsInserted, device_view,
            [this](const QModelIndex &parent, int first, int last) {
                if (parent.isValid())
                    return;
                for (int row = first; row <= last; ++row)
                    device_view->expand(proxy_model->index(row, 0));
            });

    device_selection = device_view->selectionModel();
    connect(device_selection, &QItemSelectionModel::selectionChanged, this, &M7UIManager::view_clicked);

    statusmanager = new StatusManager(m_widgets.statusLabel, m_widgets.toolBox, m_widgets.pages[0].buttons, owner);

    if (m_widgets.filter)
        connect(m_widgets.filter, &QLineEdit::textChanged, proxy_model, &QSortFilterProxyModel::setFilterFixedString);

    // The control forms are created here, in the order intensity, group,
    // network, Wi-Fi, general configuration, schedule, as each one exists.
    if (m_widgets.host && m_widgets.pages[0].form) {
        intensityCtrl = new IntensityControl(m_widgets.host, m_widgets.pages[0].form, m_widgets.pages[0].buttons);
        intensityCtrl->setParent(this);
        m_forms.append(intensityCtrl);
    }
    if (m_widgets.host) {
        // Each form on its page (pages: light, group, schedule, advanced, ethernet, Wi-Fi).
        const auto add = [this]<typename Form>(int page, LampForm *&member) {
            const FormPage &p = m_widgets.pages[page];
            if (!p.form)
                return;
            auto *form = new Form(m_widgets.host, p.form, p.buttons);
            form->setParent(this);
            member = form;
            m_forms.append(form);
        };
        add.operator()<GroupControl>(1, groupCtrl);
        add.operator()<NetworkControl>(4, networkCtrl);
        add.operator()<WifiControl>(5, wifiCtrl);
        add.operator()<GeneralConfControl>(3, confCtrl);
        add.operator()<ScheduleControl>(2, scheduleCtrl);
    }
    for (LampForm *form : std::as_const(m_forms))
        form->hide();

    // A page whose form does not exist yet offers no buttons that do nothing.
    const std::array<LampForm *, FORM_PAGES> pageForms { intensityCtrl, groupCtrl,   scheduleCtrl,
                                                         confCtrl,      networkCtrl, wifiCtrl };
    for (int page = 0; page < FORM_PAGES; ++page) {
        if (!pageForms[page] && m_widgets.pages[page].buttons)
            m_widgets.pages[page].buttons->hide();
    }
}

void M7UIManager::rowsAboutToBeRemoved()
{
    ++m_removing;
}

void M7UIManager::rowsRemoved()
{
    if (m_removing > 0)
        --m_removing;
    if (m_removing > 0 || m_couplingQueued)
        return;
    // Once the removal is over, the coupling and the forms see the selection as it is.
    m_couplingQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_couplingQueued = false;
            if (proxy_model->mapToSource(device_selection->currentIndex()).isValid()) {
                view_clicked();
            } else {
                _update_ctrls();
                Q_EMIT selection_changed();
            }
        },
        Qt::QueuedConnection);
}

void M7UIManager::view_clicked()
{
    // The selection model drops removed rows from the selection while the
    // model is half-way through the removal; coupling then would deselect the
    // rest of a selected group. The queued pass after the removal does it.
    if (m_removing > 0)
        return;
    const QModelIndex current = proxy_model->mapToSource(device_selection->currentIndex());
    if (!current.isValid())
        return;
    BaseTreeItem *item = device_model->getItem(current);
    M7GroupItem *group = groupOf(item);
    if (!group)
        return;
    const QModelIndex groupIndex = proxy_model->mapFromSource(device_model->getGroupIndex(group));
    const QModelIndex sourceGroup = device_model->getGroupIndex(group);
    const int lamps = group->childCount();

    if (item == group) {
        if (group->group_id().has_value() && lamps > 0) {
            QItemSelection lampRows;
            if (m_widgets.filter && m_widgets.filter->text().isEmpty()) {
                lampRows.select(proxy_model->index(0, 0, groupIndex), proxy_model->index(lamps - 1, 0, groupIndex));
            } else {
                for (int row = 0; row < lamps; ++row) {
                    const QModelIndex shown = proxy_model->mapFromSource(device_model->index(row, 0, sourceGroup));
                    if (shown.isValid())
                        lampRows.merge(QItemSelection(shown, shown), QItemSelectionModel::Select);
                }
            }
            if (device_selection->isSelected(groupIndex))
                device_selection->select(lampRows, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            else
                device_selection->select(lampRows, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        }
    } else {
        bool all_selected = true;
        for (int row = 0; row < lamps && all_selected; ++row) {
            const QModelIndex shown = proxy_model->mapFromSource(device_model->index(row, 0, sourceGroup));
            all_selected = shown.isValid() && device_selection->isSelected(shown);
        }
        if (all_selected && group->group_id().has_value())
            device_selection->select(groupIndex, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        else
            device_selection->select(groupIndex, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    }

    _update_ctrls();
    Q_EMIT selection_changed();
}

void M7UIManager::_update_ctrls()
{
    const GroupSelection selection = get_selected_groups();
    for (LampForm *form : std::as_const(m_forms))
        form->update(selection.groups, selection.devices);
}

QModelIndexList M7UIManager::selectedRows() const
{
    QModelIndexList rows;
    const QItemSelection ranges = device_selection->selection();
    const QAbstractItemModel *model = device_selection->model();
    if (!model)
        return rows;
    // The ranges under each parent, for the row test.
    QHash<QModelIndex, QList<const QItemSelectionRange *>> byParent;
    for (const QItemSelectionRange &range : ranges)
        byParent[range.parent()].append(&range);
    QHash<QModelIndex, QSet<int>> seen;
    for (const QItemSelectionRange &range : ranges) {
        const QModelIndex parent = range.parent();
        const QList<const QItemSelectionRange *> &siblings = byParent[parent];
        QSet<int> &seenRows = seen[parent];
        const int columns = model->columnCount(parent);
        for (int row = range.top(); row <= range.bottom(); ++row) {
            if (seenRows.contains(row))
                continue;
            seenRows.insert(row);
            // As isRowSelected: every column lies in a range of the row that
            // holds a selectable cell from that column to the range's end.
            bool selected = columns > 0;
            for (int column = 0; selected && column < columns; ++column) {
                selected = false;
                for (const QItemSelectionRange *other : siblings) {
                    if (row < other->top() || row > other->bottom() || column < other->left()
                        || column > other->right())
                        continue;
                    for (int c = column; !selected && c <= other->right(); ++c)
                        selected = model->index(row, c, parent).flags() & Qt::ItemIsSelectable;
                    if (selected) {
                        column = std::max(column, other->right());
                        break;
                    }
                }
            }
            if (selected)
                rows.append(model->index(row, 0, parent));
        }
    }
    return rows;
}

GroupSelection M7UIManager::get_selected_groups() const
{
    GroupSelection result;
    QList<std::pair<GroupId, DevicePtr>> lamps;
    const QModelIndexList rows = selectedRows();
    for (const QModelIndex &row : rows) {
        BaseTreeItem *item = device_model->getItem(proxy_model->mapToSource(row));
        if (auto *group = dynamic_cast<M7GroupItem *>(item)) {
            result.groups.append(group->group_id());
        } else if (auto *lamp = dynamic_cast<M7DeviceItem *>(item)) {
            const M7GroupItem *parent = groupOf(lamp);
            lamps.append({ parent ? parent->group_id() : GroupId {}, lamp->device() });
        }
    }
    for (const auto &[groupId, device] : std::as_const(lamps)) {
        if (!result.groups.contains(groupId))
            result.devices.append(device);
    }
    return result;
}

QList<DevicePtr> M7UIManager::get_selected_devices() const
{
    QList<DevicePtr> devices;
    const QModelIndexList rows = selectedRows();
    for (const QModelIndex &row : rows) {
        if (auto *lamp = dynamic_cast<M7DeviceItem *>(device_model->getItem(proxy_model->mapToSource(row))))
            devices.append(lamp->device());
    }
    return devices;
}

QList<DevicePtr> M7UIManager::devices_in_group(const GroupId &group_id)
{
    QList<DevicePtr> devices;
    const M7GroupItem *group = device_model->getGroup(group_id);
    for (const auto &child : group->childItems())
        devices.append(child->device());
    return devices;
}

void M7UIManager::remove_device(const DevicePtr &device)
{
    device_model->removeDevice(device);
}
