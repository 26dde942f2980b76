#pragma once

#include <QString>
#include <QVariant>
#include <atomic>
#include <memory>

class QTcpSocket;

// Dotted address text to group id; throws std::invalid_argument for anything
// but four decimal parts.
qint64 group_ip_to_id(const QString &ip);
// Group id (number or decimal text) to dotted address; -1 gives 255.255.255.255.
// Throws std::invalid_argument for a text that is not a whole number.
QString group_id_to_ip(const QVariant &id);
// Wavelength text or number to wavelength number; -1 when it cannot be read.
int wavelength_to_int(const QVariant &value);
// Canonical wavelength text: "5700K", "450nm", "#3", "all", "unknown".
QString wavelength_to_str(const QVariant &value);
// What readall collects at most; the lamp's shell replies are a few lines.
constexpr qsizetype READALL_MAX_BYTES = 64 * 1024;
// Once a reply has begun, it is whole within this many seconds or cut there:
// a lamp that drips bytes cannot hold its reader.
constexpr double READALL_TAIL_S = 5.0;

// Collects a reply from a connected TCP socket: the first piece may take up to
// `timeout` seconds, and the reply ends when nothing more arrives within
// `internal_timeout`, the peer closes, READALL_MAX_BYTES have come, or
// `total_timeout` seconds have passed since the call (a negative value:
// `timeout` + READALL_TAIL_S). Socket errors other than a time-out, a reset
// among them, are thrown as SocketError; a set `cancel` flag throws
// OperationCancelled within a tenth of a second.
QString readall(QTcpSocket &sock, int chunksize = 1024, double timeout = 2.0, double internal_timeout = 0.2,
                double total_timeout = -1.0, const std::atomic<bool> *cancel = nullptr);

// A connection to a lamp's TCP control service, made within `timeout_ms`.
// Throws DeviceTCPConnectionException when it cannot be made, OperationCancelled
// when `cancel` is set meanwhile.
std::unique_ptr<QTcpSocket> connect_to_device(const QString &ip, quint16 port, int timeout_ms = 10000,
                                              const std::atomic<bool> *cancel = nullptr);
// Sends one command line. With `expect_response`, returns the lamp's reply up
// to its ">" prompt (without it, trimmed), waiting at most `timeout` seconds in
// all. Throws DeviceCommandException when the command cannot be sent or no
// reply comes, OperationCancelled when `cancel` is set meanwhile.
QString send_tcp_command(QTcpSocket &socket, const QString &command, bool expect_response, double timeout,
                         const std::atomic<bool> *cancel = nullptr);
