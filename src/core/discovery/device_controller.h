#pragma once

#include "core/logging.h"
#include "core/record.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// Family-independent discovery controller: sends bursts on its own thread and
// turns received datagrams into device-info records (on the GUI thread).
class DeviceController : public QObject, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceController)

public:
    explicit DeviceController(QObject *parent = nullptr);

    // Any thread: the burst is sent on the controller's thread.
    void send_discovery() { Q_EMIT _do_send_discovery(); }
    // A targeted burst to one address, sent on the calling thread. Socket
    // errors reach the caller.
    virtual void resend_discovery(const QString &target);
    // Hands one received datagram to the family's handler.
    void pm(const QByteArray &datagram, const QString &ip, quint16 port);
    // Called when the device manager refused a record as no valid device.
    virtual void invalid_device(const QString &reason);

Q_SIGNALS:
    void got_device_info(const Record &record);
    void _do_send_discovery();

protected Q_SLOTS:
    virtual void _send_discovery();

protected:
    // `ip` is empty and `port` 0 when the source is not known.
    virtual void _process_message(const QByteArray &datagram, const QString &ip, quint16 port);
};
