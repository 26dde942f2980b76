// ThreadSanitizer builds only. Debian's Qt is not built with TSan, so the
// QRecursiveMutex and QWaitCondition code inside libQt6Core is invisible to
// it: a recursive lock orders nothing, and the QMutex that a QWaitCondition
// releases and retakes inside Qt looks held throughout (false "double lock"
// and every access after it a "race"). These wrappers stand in for the
// library's entry points, tell TSan what the call does, and call the real one.
#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>
#include <climits>
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

namespace {

template<typename F> F real(const char *symbol)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

} // namespace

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
