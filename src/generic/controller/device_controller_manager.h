#pragma once

#include "generic/record.h"
#include "logging.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class DeviceController;
class QThread;
class UdpReader;

// Owns the discovery controller with its thread and the UDP reader with its
// thread, and relays the controller's records as `device_info` on the GUI thread.
class DeviceControllerManager : public QObject, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceControllerManager)

public:
    // Creates the family's controller (no parent; it is moved to its thread).
    using ControllerClass = std::function<DeviceController *()>;

    ~DeviceControllerManager() override;

    // Set at construction, never changed: any thread may read it.
    DeviceController *controller() const { return m_controller.get(); }
    // Any thread: asks for one broadcast burst on the controller thread.
    void send_discovery();
    // Ends the reader (within UdpReader::UDP_TIMEOUT) and the controller thread.
    void stop();

Q_SIGNALS:
    void device_info(const Record &record);

public Q_SLOTS:
    void pass_result(const QByteArray &datagram, const QString &ip, quint16 port);

protected:
    // `port` is the port the reader listens on.
    DeviceControllerManager(const ControllerClass &controller_class, quint16 port, QObject *parent);
    // Starts the reader thread, then the controller thread. The family class
    // calls it last in its constructor, once its own connections are made.
    void start_threads();
    QThread *controller_thread() const { return m_controllerThread.get(); }

private:
    std::unique_ptr<DeviceController> m_controller;
    std::unique_ptr<QThread> m_controllerThread;
    std::unique_ptr<UdpReader> m_reader;
    std::unique_ptr<QThread> m_readerThread;
};
