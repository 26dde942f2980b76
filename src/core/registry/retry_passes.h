#pragma once

#include "core/thread_stopper.h"

#include <QList>
#include <QPointer>
#include <QRecursiveMutex>
#include <QSet>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QTimer;

// The lamps being looked for with targeted discovery, and the passes that look
// for them. Every pass is a single-shot timer on one worker thread of our own,
// so two passes never run at the same time, however many chains there are.
class RetryPasses final {
public:
    static constexpr int RETRY_INTERVAL_MS = 3000;

    using Pass = std::function<void()>;

    // `dm_lock` guards the retry set together with the device manager's
    // registry; `pass` runs on the worker thread.
    RetryPasses(QRecursiveMutex &dm_lock, Pass pass);
    ~RetryPasses();
    RetryPasses(const RetryPasses &) = delete;
    RetryPasses &operator=(const RetryPasses &) = delete;

    // The retry set; each call takes the lock.
    void insert(int id);
    void remove(int id);
    bool contains(int id) const;
    bool isEmpty() const;
    QList<int> ids() const;
    void clear();

    // The time from schedule() to its pass; RETRY_INTERVAL_MS unless a test
    // shortens it. Any thread; passes scheduled before keep theirs.
    int intervalMs() const { return m_intervalMs.load(); }
    void setIntervalMs(int ms) { m_intervalMs.store(ms); }

    // Any thread: a pass one interval from now. A pass scheduled earlier
    // still runs.
    void schedule();
    // Any thread: the most recently scheduled pass does not run.
    void cancelLast();
    // No pass starts after this; a running one is waited for.
    void stop();

private:
    QRecursiveMutex &m_lock;
    QSet<int> _retry_devices;
    const Pass m_pass;
    std::atomic<int> m_intervalMs { RETRY_INTERVAL_MS };
    std::atomic<bool> m_stopped { false };

    // Guards m_thread and m_worker against stop() while others post to them.
    std::mutex m_postMutex;
    OwnedThread m_thread;
    // Lives on m_thread and owns the pass timers; deleted when the thread ends.
    QObject *m_worker = nullptr;
    // The most recently scheduled pass; touched on the worker thread only.
    QPointer<QTimer> retry_missing_timer;
};
