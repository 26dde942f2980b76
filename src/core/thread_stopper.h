#pragma once

#include <QDeadlineTimer>
#include <memory>

class QThread;

// Deleter of a thread we own: asks it to end (an interruption request, and a
// quit for its event loop), waits for it up to the bound, then deletes it. A
// thread still running past the bound is not deleted under its own feet (Qt
// aborts the program then): it is left to the end of the process, with a line
// that says so, so that a stuck thread cannot hold the tool's exit. Without a
// bound the wait lasts until the thread ends.
class ThreadStopper {
public:
    ThreadStopper() = default;
    explicit ThreadStopper(int boundMs)
        : m_boundMs(boundMs)
    {
    }

    void operator()(QThread *thread) const;

    // The same ending without the deletion, for threads that stay (a thread
    // subclass ends itself with it in its destructor); true when the thread
    // has ended or never ran. A thread never waits for itself: false there.
    static bool stop(QThread *thread, QDeadlineTimer bound = QDeadlineTimer(QDeadlineTimer::Forever));

private:
    // Negative: no bound.
    int m_boundMs = -1;
};

// A thread owned by one object, ended and deleted with it.
using OwnedThread = std::unique_ptr<QThread, ThreadStopper>;
