/*
 * Ends threads within a time limit; the deleter frees the QThread object only after stop()
 * confirms the end.
 */
#include "core/thread_stopper.h"

#include "core/logging.h"

#include <QThread>

void ThreadStopper::operator()(QThread *thread) const
{
    if (!thread)
        return;
    if (!stop(thread, m_boundMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(m_boundMs))) {
        Logging::plain(QStringLiteral("Thread %1 did not end within %2 ms; left running until the process ends")
                           .arg(thread->objectName())
                           .arg(m_boundMs));
        return;
    }
    delete thread;
}

bool ThreadStopper::stop(QThread *thread, QDeadlineTimer bound)
{
    if (!thread)
        return true;
    thread->requestInterruption();
    thread->quit();
    // Waiting here would be a thread waiting for itself; the interruption and quit requests above
    // still stand when false is returned.
    if (QThread::currentThread() == thread)
        return false;
    return thread->wait(bound);
}
