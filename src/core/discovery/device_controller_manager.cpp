#include "core/discovery/device_controller_manager.h"

#include "core/discovery/device_controller.h"
#include "core/discovery/udp_reader.h"

#include <QThread>

DeviceControllerManager::DeviceControllerManager(const ControllerClass &controller_class, quint16 port, QObject *parent)
    : QObject(parent)
{
    m_controller.reset(controller_class ? controller_class() : nullptr);
    m_controllerThread.reset(new QThread);
    m_controllerThread->setObjectName(QStringLiteral("DiscoveryControllerThread"));
    if (m_controller) {
        m_controller->moveToThread(m_controllerThread.get());
        // Emitted on the GUI thread by the reply handling: a direct relay.
        connect(m_controller.get(), &DeviceController::got_device_info, this, &DeviceControllerManager::device_info);
    }

    // The reader's loop is its thread's whole run: no event loop, so the
    // thread ends as soon as the loop returns.
    m_reader = std::make_unique<UdpReader>(port);
    UdpReader *reader = m_reader.get();
    m_readerThread.reset(QThread::create([reader] { reader->run(); }));
    m_readerThread->setObjectName(QStringLiteral("UdpReaderThread"));
    connect(reader, &UdpReader::result_return, this, &DeviceControllerManager::pass_result, Qt::QueuedConnection);
    reader->moveToThread(m_readerThread.get());
}

DeviceControllerManager::~DeviceControllerManager()
{
    stop();
    // The reader's loop ends on its flag; its thread is waited for as it goes.
    m_reader->stop();
}

void DeviceControllerManager::start_threads()
{
    m_readerThread->start();
    m_controllerThread->start();
}

void DeviceControllerManager::send_discovery()
{
    if (m_controller)
        m_controller->send_discovery();
}

void DeviceControllerManager::stop()
{
    if (!m_controllerThread || !m_controllerThread->isRunning())
        return;
    m_reader->stop();
    ThreadStopper::stop(m_readerThread.get());
    ThreadStopper::stop(m_controllerThread.get());
}

void DeviceControllerManager::pass_result(const QByteArray &datagram, const QString &ip, quint16 port)
{
    if (!m_controller) {
        log("Controller does not exist");
        return;
    }
    // Behind the ones already waiting, so that replies keep their order.
    if (m_waiting.empty() && m_slice.timeLeft()) {
        handle(datagram, ip, port);
        return;
    }
    // Still counted against the reader's bound until handled, so that a
    // flood cannot grow this queue instead of the event queue.
    m_reader->keepWaiting(datagram.size());
    m_waiting.push_back(Datagram { datagram, ip, port });
}

void DeviceControllerManager::handle(const QByteArray &datagram, const QString &ip, quint16 port)
{
    try {
        m_controller->pm(datagram, ip, port);
    } catch (...) {
        log_exc(QStringLiteral("Could not handle the datagram from %1:%2").arg(ip).arg(port));
    }
}

void DeviceControllerManager::handleWaiting()
{
    // The first datagram of a slice is always handled, whatever the budget.
    while (!m_waiting.empty() && m_slice.timeLeft()) {
        const Datagram datagram = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_reader->doneWaiting(datagram.bytes.size());
        handle(datagram.bytes, datagram.ip, datagram.port);
    }
}
