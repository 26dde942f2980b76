#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class QSocketNotifier;

// Turns Unix termination signals (SIGTERM at a session's logout, SIGINT from a
// terminal) into the Qt signal `received`, delivered by the event loop of the
// thread that made the object. The handler itself only writes the signal's
// number into a socket pair; everything else happens in the event loop. Each
// signal is caught once: a second one has its default effect and ends the
// process, should the orderly close hang. One instance per process; its
// destruction restores the earlier handlers.
class TerminationSignals final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TerminationSignals)

public:
    // Throws KTException when the handlers cannot be installed.
    explicit TerminationSignals(const QList<int> &signalNumbers, QObject *parent = nullptr);
    ~TerminationSignals() override;

    // "SIGTERM", "SIGINT", ... for a log line.
    static QString name(int signalNumber);

signals:
    void received(int signalNumber);

private:
    void readPending();

    struct Installed;
    std::unique_ptr<Installed> m_installed;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
