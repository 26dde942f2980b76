#include "core/discovery/m7_controller_manager.h"

#include "core/discovery/m7_device_controller.h"

#include <QThread>

M7ControllerManager::M7ControllerManager(QObject *parent, quint16 port)
    : DeviceControllerManager([] { return new M7DeviceController(); }, port, parent)
{
    // Direct: the last line must be written even when no event loop runs any more.
    connect(
        controller_thread(), &QThread::started, this, [this] { log("Thread started"); }, Qt::DirectConnection);
    connect(
        controller_thread(), &QThread::finished, this, [this] { log("Thread", "stopped"); }, Qt::DirectConnection);
    start_threads();
}

M7ControllerManager::~M7ControllerManager()
{
    stop();
}
