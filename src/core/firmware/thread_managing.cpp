#include "core/firmware/thread_managing.h"

#include "core/firmware/uploader_task.h"

#include <QThread>
#include <utility>

ThreadManaging::WorkerSlot *ThreadManaging::next_thread()
{
    for (WorkerSlot *slot : std::as_const(_threads)) {
        if (!slot->task)
            return slot;
    }
    if (_threads.size() < MAX_THREADS)
        return _create_thread();
    return nullptr;
}

ThreadManaging::WorkerSlot *ThreadManaging::slotById(int id)
{
    for (WorkerSlot *slot : std::as_const(_threads)) {
        if (slot->id == id)
            return slot;
    }
    return nullptr;
}

ThreadManaging::WorkerSlot *ThreadManaging::_create_thread()
{
    auto *slot = new WorkerSlot;
    slot->id = _next_thread_id++;
    _threads.append(slot);
    renewThread(slot);
    return slot;
}

void ThreadManaging::renewThread(WorkerSlot *slot)
{
    // A QThread is never started a second time: on Qt 6.4 a thread started
    // again right after it ended can meet the old run's clean-up.
    if (slot->thread)
        QObject::disconnect(slot->thread.get(), &QThread::finished, m_owner, nullptr);
    slot->thread.reset(new QThread);
    slot->thread->setObjectName(QStringLiteral("UploadWorker%1").arg(slot->id));
    const int id = slot->id;
    QThread *thread = slot->thread.get();
    QObject::connect(thread, &QThread::finished, m_owner, [this, id, thread] {
        WorkerSlot *ended = slotById(id);
        if (ended && ended->thread.get() == thread)
            slotThreadEnded(id);
    });
}

void ThreadManaging::stopThreads()
{
    // Every task is asked first, so that they all stop at once: a running one
    // sees the request at its next wait, within UploaderTask::STOP_BOUND_MS.
    for (WorkerSlot *slot : std::as_const(_threads)) {
        QObject::disconnect(slot->thread.get(), &QThread::finished, m_owner, nullptr);
        slot->thread->requestInterruption();
        if (slot->task)
            slot->task->requestStop();
    }
    for (WorkerSlot *slot : std::as_const(_threads)) {
        if (UploaderTask *task = std::exchange(slot->task, nullptr)) {
            if (slot->thread->isRunning()) {
                // Deleted on its own thread, where its timer lives. The same
                // event ends the loop: a quit() now would end a loop still busy
                // with a step before it ever reached the deletion.
                QMetaObject::invokeMethod(
                    task,
                    [task] {
                        delete task;
                        QThread::currentThread()->quit();
                    },
                    Qt::QueuedConnection);
                continue;
            }
            delete task;
        }
        slot->thread->quit();
    }
    // A task that deleted itself first took the quit with it. One still busy
    // past the bound gets the quit from the slot's deleter, which waits on.
    for (WorkerSlot *slot : std::as_const(_threads))
        slot->thread->wait(QDeadlineTimer(UploaderTask::STOP_BOUND_MS + 1000));
    qDeleteAll(_threads);
    _threads.clear();
}
