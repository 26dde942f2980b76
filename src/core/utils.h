#pragma once

#include "core/record.h"

#include <QString>
#include <memory>

class QTcpSocket;
class QUdpSocket;

// The device id of a record: a hash of the lower-cased `hardware_id`, modulo
// 16777215. Throws std::invalid_argument when `hardware_id` is present but absent.
int make_device_id(const Record &record);
// True for "true", "on" and "1" in any letter case.
bool parse_bool(const QVariant &value);
// A UDP socket with address reuse, bound to `ip` (every address when empty)
// and `port`. Throws SocketError when it cannot be bound.
std::unique_ptr<QUdpSocket> get_udp_read_socket(const QString &ip = {}, quint16 port = 50632);
// A TCP connection made within 1 second. Throws SocketError on failure.
std::unique_ptr<QTcpSocket> simple_connect_to_device(const QString &ip, quint16 port);
// True when some other socket on this computer is bound to UDP `port`: a bind
// to every address without address reuse fails. Call it before binding one's own.
bool udp_port_taken(quint16 port);
