#include "core/discovery/device_controller.h"

DeviceController::DeviceController(QObject *parent)
    : QObject(parent)
{
    // Queued even when emitted on the controller's own thread, so that the
    // caller never waits for the network.
    connect(this, &DeviceController::_do_send_discovery, this, &DeviceController::_send_discovery,
            Qt::QueuedConnection);
}

void DeviceController::resend_discovery(const QString &target)
{
    Q_UNUSED(target)
}

void DeviceController::pm(const QByteArray &datagram, const QString &ip, quint16 port)
{
    _process_message(datagram, ip, port);
}

void DeviceController::invalid_device(const QString &reason)
{
    log(QStringLiteral("Invalid device\n") + reason);
}

void DeviceController::_send_discovery() { }

void DeviceController::_process_message(const QByteArray &datagram, const QString &ip, quint16 port)
{
    Q_UNUSED(datagram)
    Q_UNUSED(ip)
    Q_UNUSED(port)
}
