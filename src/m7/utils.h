#pragma once

#include <QString>
#include <QVariant>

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
constexpr qsizetype READALL_MAX_BYTES = 1024 * 1024;

// Collects a reply from a connected TCP socket: the first piece may take up to
// `timeout` seconds, and the reply ends when nothing more arrives within
// `internal_timeout`, the peer closes, or READALL_MAX_BYTES have come. Socket
// errors other than a time-out, a reset among them, are thrown as SocketError.
QString readall(QTcpSocket &sock, int chunksize = 1024, double timeout = 2.0, double internal_timeout = 0.2);

// A connection to a lamp's TCP control service, made within `timeout_ms`.
// Throws DeviceTCPConnectionException when it cannot be made.
std::unique_ptr<QTcpSocket> connect_to_device(const QString &ip, quint16 port, int timeout_ms = 10000);
// Sends one command line. With `expect_response`, returns the lamp's reply up
// to its ">" prompt (without it, trimmed), waiting at most `timeout` seconds.
// Throws DeviceCommandException when the command cannot be sent or no reply comes.
QString send_tcp_command(QTcpSocket &socket, const QString &command, bool expect_response, double timeout);
