/*
 * Takes the shared state mutex around each outermost event delivered on the main thread.
 */
#include "application.h"

#include "state_lock.h"

#include <QThread>
#include <mutex>

namespace {
thread_local int depth = 0; // events sent from within an event handler
}

Application::Application(int &argc, char **argv)
    : QCoreApplication(argc, argv)
{
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    // Nested events already run under the outer event's lock; events on other threads pass through
    // without taking it.
    if (depth > 0 || QThread::currentThread() != thread())
        return QCoreApplication::notify(receiver, event);
    std::unique_lock lock(StateLock::mutex());
    ++depth;
    struct Leave {
        ~Leave() { --depth; }
    } leave;
    return QCoreApplication::notify(receiver, event);
}
