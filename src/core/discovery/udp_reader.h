#pragma once

#include "core/logging.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

// Waits for datagrams on the discovery port and hands each one on, untouched.
// Lives on its own thread; `run` is that thread's whole life.
class UdpReader final : public QObject, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UdpReader)

public:
    static constexpr double UDP_TIMEOUT = 2.0;
    static constexpr quint16 UDP_READ = 50632;
    // What the reader asks the system for: a burst of a thousand lamps'
    // replies must fit while the GUI thread catches up.
    static constexpr int RECEIVE_BUFFER = 8 * 1024 * 1024;
    // What may wait for the GUI thread at once; beyond it datagrams are
    // dropped (and counted), so a flood cannot grow the process.
    static constexpr int MAX_QUEUED_DATAGRAMS = 16384;
    static constexpr qint64 MAX_QUEUED_BYTES = 16 * 1024 * 1024;

    // Construct on the thread that receives result_return: the hand-over is
    // counted back there.
    explicit UdpReader(quint16 port = UDP_READ, QObject *parent = nullptr);
    ~UdpReader() override;

    // The receive loop; returns within UDP_TIMEOUT of `stop`.
    void run();
    // Any thread.
    void stop() { m_running.store(false); }
    bool running() const { return m_running.load(); }
    // For a receiver that keeps delivered datagrams waiting: they count
    // against the bound until it is done with them. Any thread.
    void keepWaiting(qint64 bytes);
    void doneWaiting(qint64 bytes);

Q_SIGNALS:
    // One datagram and its sender (IPv4 text, port).
    void result_return(const QByteArray &datagram, const QString &ip, quint16 port);

private:
    // Hands one datagram on, or drops it when too much is still waiting.
    void handOver(const QByteArray &datagram, const QString &ip, quint16 port);
    void reportDropped(bool force);

    const quint16 m_port;
    std::atomic<bool> m_running { true };
    // Stays on the constructing thread; its queued slot counts deliveries.
    std::unique_ptr<QObject> m_delivery;
    std::atomic<int> m_queuedDatagrams { 0 };
    std::atomic<qint64> m_queuedBytes { 0 };
    qint64 m_dropped = 0;
    qint64 m_lastDropReport = 0;
};
