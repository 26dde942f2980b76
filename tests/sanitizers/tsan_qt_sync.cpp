// ThreadSanitizer builds only. Debian's Qt is not built with TSan, so the
// synchronisation inside libQt6Core is invisible to it: its futex-based
// QMutex orders nothing, the QMutex that a QWaitCondition releases and
// retakes inside Qt looks held throughout, and a thread ended and waited for,
// a pool task handed to its thread, a queued call or a deleteLater handed to
// the receiver's event loop order nothing either. Every such report is false.
//
// Qt calls its own functions directly (no PLT), so only the entry points that
// our code calls, and Qt's calls into other libraries (libc, GLib), can be
// wrapped: these stand in for them, tell TSan what the call does and call the
// real one. The event loop's hand-over is reached through Qt's event-notify
// callback on the receiving side. What stays unseen is Qt's and GLib's own
// memory traffic through libc (memmove into the post-event list, the wake-up
// eventfd): scripts/tsan.sh runs with ignore_noninstrumented_modules=1.
#include <QDeadlineTimer>
#include <QMutex>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <QVariant>
#include <QWaitCondition>
#include <climits>
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <utility>

extern "C" {
using GMainContext = struct _GMainContext;
}

namespace {

template<typename F> F real(const char *symbol)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

// One object, several hand-overs: each gets a sync address of its own inside
// the object, so that (for instance) a thread's start does not order its end.
enum class Edge { Posted = 1, PostedEarly, Ended };

void *key(const void *object, Edge edge)
{
    return const_cast<char *>(static_cast<const char *>(object)) + int(edge);
}

// The GLib context whose loop runs on this thread: Qt's event dispatcher
// pushes its own as the thread default, the main thread's is the global one.
GMainContext *threadContext()
{
    using Get = GMainContext *(*)();
    static const auto threadDefault = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "g_main_context_get_thread_default"));
    static const auto global = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "g_main_context_default"));
    GMainContext *context = threadDefault ? threadDefault() : nullptr;
    return context ? context : (global ? global() : nullptr);
}

// Set on a thread once it emits QThread::finished: its remaining work (the
// deferred deletes and the event dispatcher go after the signal) is released
// again after each mutex unlock, the last of which ends QThread::finish.
thread_local QThread *t_ending = nullptr;

// Runs on the receiving thread just before an event is delivered. A posted
// event is in the receiver's list before the poster wakes its loop, and that
// wake-up released the context: everything the poster did before (the call's
// arguments and the event included) happens before the event is handled.
// Synchronous events get the same edge; that only orders more.
bool eventNotify(void **)
{
    if (GMainContext *context = threadContext())
        __tsan_acquire(key(context, Edge::Posted));
    return false;
}

const bool g_hooked = [] {
    QInternal::registerCallback(QInternal::EventNotifyCallback, eventNotify);
    return true;
}();

// A pool task as the pool sees it: the task's thread starts after it was
// handed over, and waitForDone returns after it ended.
class TrackedTask final : public QRunnable {
public:
    TrackedTask(QThreadPool *pool, QRunnable *task)
        : m_pool(pool)
        , m_task(task)
    {
        setAutoDelete(true);
        __tsan_release(this);
    }
    ~TrackedTask() override
    {
        // Dropped unrun (QThreadPool::clear): the pool would have deleted it.
        if (m_task && m_task->autoDelete())
            delete m_task;
    }
    Q_DISABLE_COPY_MOVE(TrackedTask)

    void run() override
    {
        __tsan_acquire(this);
        QRunnable *task = std::exchange(m_task, nullptr);
        const bool autoDelete = task->autoDelete();
        task->run();
        if (autoDelete)
            delete task;
        __tsan_release(key(m_pool, Edge::Ended));
    }

    // tryStart refused it: the caller keeps the task.
    void disown() { m_task = nullptr; }

private:
    QThreadPool *m_pool = nullptr;
    QRunnable *m_task = nullptr;
};

} // namespace

// A thread's very last visible step is unlocking the mutex of the condition
// that QThread::wait sleeps on; every unlock after QThread::finished releases
// the thread's end once more. The real function is looked up without a
// function-local static: its guard may itself unlock a mutex.
extern "C" int pthread_mutex_unlock(pthread_mutex_t *mutex) noexcept
{
    using Unlock = int (*)(pthread_mutex_t *);
    static Unlock f = nullptr;
    Unlock next = __atomic_load_n(&f, __ATOMIC_RELAXED);
    if (!next) {
        next = real<Unlock>("pthread_mutex_unlock");
        __atomic_store_n(&f, next, __ATOMIC_RELAXED);
    }
    const int result = next(mutex);
    if (t_ending)
        __tsan_release(key(t_ending, Edge::Ended));
    return result;
}

// Every post to a thread's event loop wakes it through its GLib context,
// right after the event is in the thread's list. (A receiver already busy
// with its list could take the event in the few instructions between; a
// report of that kind would be one more false one.)
extern "C" void g_main_context_wakeup(GMainContext *context)
{
    static const auto f = real<void (*)(GMainContext *)>("g_main_context_wakeup");
    if (context)
        __tsan_release(key(context, Edge::Posted));
    f(context);
}

void QThread::start(Priority priority)
{
    static const auto f = real<void (*)(QThread *, Priority)>("_ZN7QThread5startENS_8PriorityE");
    // Once per thread object; the slots run on the new thread itself.
    static const char *const marker = "_tsan_hooked";
    if (!property(marker).toBool()) {
        setProperty(marker, true);
        connect(
            this, &QThread::started, this,
            [this] {
                // Calls posted before the loop existed woke nothing; they are
                // handled once it runs, after this.
                __tsan_acquire(key(this, Edge::PostedEarly));
            },
            Qt::DirectConnection);
        connect(
            this, &QThread::finished, this,
            [this] {
                t_ending = this;
                __tsan_release(key(this, Edge::Ended));
            },
            Qt::DirectConnection);
    }
    f(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static const auto f = real<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = f(this, deadline);
    if (ended)
        __tsan_acquire(key(this, Edge::Ended));
    return ended;
}

bool QThreadPool::tryStart(QRunnable *runnable)
{
    static const auto f = real<bool (*)(QThreadPool *, QRunnable *)>("_ZN11QThreadPool8tryStartEP9QRunnable");
    if (!runnable)
        return f(this, runnable);
    auto *task = new TrackedTask(this, runnable);
    if (f(this, task))
        return true;
    task->disown();
    delete task;
    return false;
}

void QThreadPool::start(QRunnable *runnable, int priority)
{
    static const auto f = real<void (*)(QThreadPool *, QRunnable *, int)>("_ZN11QThreadPool5startEP9QRunnablei");
    f(this, runnable ? new TrackedTask(this, runnable) : runnable, priority);
}

bool QThreadPool::waitForDone(int msecs)
{
    static const auto f = real<bool (*)(QThreadPool *, int)>("_ZN11QThreadPool11waitForDoneEi");
    const bool done = f(this, msecs);
    if (done)
        __tsan_acquire(key(this, Edge::Ended));
    return done;
}

namespace {

// A blocking queued call returns once the receiver has run it; Qt hands it
// back through a semaphore, as unseen as its mutex. This slot runs the
// caller's and then releases the caller's token.
class ReturningSlot final : public QtPrivate::QSlotObjectBase {
public:
    ReturningSlot(QtPrivate::QSlotObjectBase *slot, void *token)
        : QSlotObjectBase(&impl)
        , m_slot(slot)
        , m_token(token)
    {
    }

private:
    static void impl(int which, QSlotObjectBase *base, QObject *receiver, void **args, bool *ret)
    {
        auto *self = static_cast<ReturningSlot *>(base);
        switch (which) {
        case Destroy:
            self->m_slot->destroyIfLastRef();
            delete self;
            break;
        case Call:
            self->m_slot->call(receiver, args);
            __tsan_release(self->m_token);
            break;
        case Compare:
            if (ret)
                *ret = false;
            break;
        }
    }

    QtPrivate::QSlotObjectBase *m_slot = nullptr;
    void *m_token = nullptr;
};

// A thread just started may have no event loop yet: a call posted to it then
// wakes nothing, and is ordered by the thread's start instead.
void releaseToThreadOf(const QObject *object)
{
    if (const QThread *thread = object ? object->thread() : nullptr)
        __tsan_release(key(thread, Edge::PostedEarly));
}

} // namespace

bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot, Qt::ConnectionType type,
                                   void *ret)
{
    static const auto f = real<bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *)>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    if (type != Qt::BlockingQueuedConnection || !slot) {
        releaseToThreadOf(object);
        return f(object, slot, type, ret);
    }
    char token = 0;
    auto *returning = new ReturningSlot(slot, &token);
    releaseToThreadOf(object);
    const bool invoked = f(object, returning, type, ret);
    __tsan_acquire(&token);
    return invoked;
}

void QObject::deleteLater()
{
    static const auto f = real<void (*)(QObject *)>("_ZN7QObject11deleteLaterEv");
    releaseToThreadOf(this);
    f(this);
}

bool QRecursiveMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto f = real<bool (*)(QRecursiveMutex *, int)>("_ZN15QRecursiveMutex7tryLockEi");
    const unsigned flags = __tsan_mutex_write_reentrant | (timeout == 0 ? __tsan_mutex_try_lock : 0u);
    __tsan_mutex_pre_lock(this, flags);
    const bool locked = f(this, timeout);
    __tsan_mutex_post_lock(this, flags | (locked ? 0u : __tsan_mutex_try_lock_failed), 0);
    return locked;
}

void QRecursiveMutex::unlock() noexcept
{
    static const auto f = real<void (*)(QRecursiveMutex *)>("_ZN15QRecursiveMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    f(this);
    __tsan_mutex_post_unlock(this, 0);
}

bool QWaitCondition::wait(QMutex *mutex, QDeadlineTimer deadline)
{
    static const auto f =
        real<bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer)>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    const bool woken = f(this, mutex, deadline);
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QMutex *mutex, unsigned long time)
{
    return wait(mutex, time == ULONG_MAX ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(time));
}

void QWaitCondition::wakeOne()
{
    static const auto f = real<void (*)(QWaitCondition *)>("_ZN14QWaitCondition7wakeOneEv");
    __tsan_release(this);
    f(this);
}

void QWaitCondition::wakeAll()
{
    static const auto f = real<void (*)(QWaitCondition *)>("_ZN14QWaitCondition7wakeAllEv");
    __tsan_release(this);
    f(this);
}
