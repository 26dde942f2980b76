#pragma once

// Lamp records for the tests, as discovery and a fetch leave them. Start from
// a lamp number and add what a case needs:
//
//   Record reply = LampRecord(3).wired("127.0.0.13").serial("SN-3");
//   DevicePtr lamp = LampRecord(3).at("10.0.0.3").device(3);   // an M7Device

#include "core/lamps/quorv_device.h"
#include "core/record.h"

#include <QString>
#include <QVariant>

class LampRecord {
public:
    // Model M7, a wired MAC from discovery made from `n` (64:1A:22:00:HH:LL)
    // and firmware "1.0", in that order.
    explicit LampRecord(int n);

    // The address the tool talks to (`ip`) alone.
    LampRecord &at(const QString &ip);
    // A wired lamp's discovery reply: fixed address, mask, gateway, and the
    // address and MAC reported for the wired interface.
    LampRecord &wired(const QString &ip);
    // The serial discovery reports (`hardware_id`), the source of the id.
    LampRecord &serial(const QString &hardwareId);
    LampRecord &with(const QString &field, const QVariant &value);
    LampRecord &without(const QString &field);

    QString mac() const;
    const Record &record() const { return m_record; }
    operator Record() const { return m_record; }
    // An M7Device with this record, in the state of a new device (MISSING).
    DevicePtr device(int id) const;

private:
    int m_n = 0;
    Record m_record;
};
