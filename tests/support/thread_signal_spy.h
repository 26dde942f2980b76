#pragma once

// A QSignalSpy for signals emitted on a worker thread. QSignalSpy records on
// the emitting thread without a lock while the test reads it on its own; this
// one takes the signal through a queued connection, so every record is made on
// the test's thread (while QTRY_* or qWait process events).

#include <QList>
#include <QObject>
#include <QVariant>
#include <type_traits>

class ThreadSignalSpy : public QObject, public QList<QList<QVariant>> {
public:
    template<typename Sender, typename... Args> ThreadSignalSpy(const Sender *sender, void (Sender::*signal)(Args...))
    {
        connect(
            sender, signal, this,
            [this](const std::decay_t<Args> &...args) { append(QList<QVariant> { QVariant::fromValue(args)... }); },
            Qt::QueuedConnection);
    }
};
