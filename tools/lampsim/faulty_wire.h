#pragma once

#include <QByteArray>

struct Faults;
class QTcpSocket;

// Sends a reply the way a faulty lamp would: whole, cut at a byte offset
// (closed, stalled or reset there) or in small pieces with pauses.
namespace FaultyWire {

// Sends `out` and closes, honouring reply_cut_at, cut_how and drip_ms.
void send(QTcpSocket *socket, const QByteArray &out, const Faults &faults);
// Ends a cut transfer as cut_how says: closes, keeps the connection silent, or resets it.
void cut(QTcpSocket *socket, const Faults &faults);
// Sends `first` one byte every `intervalMs`, then "." at the same pace, for
// as long as the peer keeps the connection: a reply that never ends.
void trickle(QTcpSocket *socket, const QByteArray &first, int intervalMs);
// Closes with a TCP reset (SO_LINGER 0) instead of an orderly FIN.
void reset(QTcpSocket *socket);

} // namespace FaultyWire
