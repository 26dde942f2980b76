#pragma once

#include "core/discovery/turn_slice.h"
#include "core/logging.h"
#include "core/record.h"
#include "core/thread_stopper.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <deque>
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
    // How long the GUI thread hands datagrams to the controller in one turn
    // of its event loop: a thousand lamps answer within a few milliseconds,
    // and handling them all at once would freeze the window. The rest wait,
    // in order, for the next turns. With the device manager's slice for the
    // fetches these replies start, a turn spends at most 8 ms on them.
    static constexpr int SLICE_MS = 4;

    ~DeviceControllerManager() override;

    // Set at construction, never changed: any thread may read it.
    DeviceController *controller() const { return m_controller.get(); }
    // Any thread: asks for one broadcast burst on the controller thread.
    void send_discovery();
    // Ends the reader (within UdpReader::UDP_TIMEOUT) and the controller thread.
    void stop();
    // Datagrams received but not yet handed to the controller.
    qsizetype waitingDatagrams() const { return qsizetype(m_waiting.size()); }
    int sliceMs() const { return m_slice.ms(); }
    void setSliceMs(int ms) { m_slice.setMs(ms); }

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
    struct Datagram {
        QByteArray bytes;
        QString ip;
        quint16 port = 0;
    };

    void handle(const QByteArray &datagram, const QString &ip, quint16 port);
    void handleWaiting();

    std::unique_ptr<DeviceController> m_controller;
    OwnedThread m_controllerThread;
    std::unique_ptr<UdpReader> m_reader;
    OwnedThread m_readerThread;
    std::deque<Datagram> m_waiting;
    TurnSlice m_slice { this, [this] { handleWaiting(); }, SLICE_MS };
};
