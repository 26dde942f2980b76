/*
 * Hands items from one thread to another in the order they were put. Every method works under the
 * one mutex, and a waiting take() gives it up until put() wakes it, so producers are not shut out.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>
#include <deque>
#include <optional>

// Unbounded thread-safe FIFO whose consumer waits without time limit.
template<typename T> class BlockingQueue {
public:
    void put(T item)
    {
        QMutexLocker locker(&m_mutex);
        m_items.push_back(std::move(item));
        m_notEmpty.wakeOne();
    }

    T take()
    {
        QMutexLocker locker(&m_mutex);
        // Checked again after each wake-up, which may be spurious or come after another consumer
        // took the item.
        while (m_items.empty())
            m_notEmpty.wait(&m_mutex);
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    // Waits at most `msecs`; nothing when the queue stayed empty.
    std::optional<T> take(int msecs)
    {
        QMutexLocker locker(&m_mutex);
        if (m_items.empty())
            m_notEmpty.wait(&m_mutex, QDeadlineTimer(msecs));
        if (m_items.empty())
            return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    qsizetype size() const
    {
        // The result is a snapshot: another thread may change the count as soon as the lock is
        // gone.
        QMutexLocker locker(&m_mutex);
        return qsizetype(m_items.size());
    }

private:
    mutable QMutex m_mutex;
    QWaitCondition m_notEmpty;
    std::deque<T> m_items;
};
