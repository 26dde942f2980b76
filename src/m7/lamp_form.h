#pragma once

#include "generic/device.h"
#include "m7/device_groups.h"

#include <QList>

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
