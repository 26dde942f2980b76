#pragma once

#include "core/lamps/quorv_device.h"

#include <QList>
#include <QObject>

// What the main window asks of a device family's view: the tree selection and
// the removal of devices. The family manager fills these in; this base answers
// with nothing.
class UIManager : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UIManager)

public:
    explicit UIManager(QObject *parent = nullptr);
    ~UIManager() override;

    // Builds and wires the family's widgets. A base constructor cannot reach
    // an override, so each family manager calls it at the end of its own
    // constructor.
    virtual void setup();
    virtual void remove_device(const DevicePtr &device);
    virtual void switch_view();
    virtual QList<DevicePtr> get_selected_devices() const;

public Q_SLOTS:
    virtual void view_clicked();
    virtual void view_dbl_clicked();
};
