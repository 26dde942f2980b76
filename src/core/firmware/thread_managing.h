#pragma once

#include "core/thread_stopper.h"

#include <QList>
#include <QObject>

class UploaderTask;

// Worker slots for uploader tasks: up to MAX_THREADS threads, created on
// demand and kept running for the owner's life. GUI thread only.
class ThreadManaging {
public:
    static constexpr int MAX_THREADS = 3;

    struct WorkerSlot {
        OwnedThread thread;
        int id = 0;
        UploaderTask *task = nullptr;
    };

    virtual ~ThreadManaging() = default;

    // The first free slot in creation order, a new one while fewer than
    // MAX_THREADS exist, otherwise null.
    WorkerSlot *next_thread();
    WorkerSlot *slotById(int id);
    const QList<WorkerSlot *> &threads() const { return _threads; }

protected:
    // `owner` receives the slots' thread endings.
    explicit ThreadManaging(QObject *owner)
        : m_owner(owner)
    {
    }
    // Ends every slot's thread and waits; the owner calls it before its tasks go.
    void stopThreads();
    // Called on the owner's thread when a slot's thread has ended.
    virtual void slotThreadEnded(int id) = 0;
    // Gives the slot a new, unstarted thread in place of one that has ended.
    void renewThread(WorkerSlot *slot);

private:
    WorkerSlot *_create_thread();

    QObject *m_owner = nullptr;
    QList<WorkerSlot *> _threads;
    int _next_thread_id = 0;
};
