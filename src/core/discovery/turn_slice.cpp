#include "core/discovery/turn_slice.h"

#include <QMetaObject>
#include <QObject>

TurnSlice::TurnSlice(QObject *context, std::function<void()> resume, int ms)
    : m_context(context)
    , m_resume(std::move(resume))
    , m_ms(ms)
{
}

bool TurnSlice::timeLeft()
{
    if (m_clock.isValid())
        return m_clock.elapsed() < m_ms;
    m_clock.start();
    // Queued events posted now run after everything the loop already holds,
    // timers and paint events included.
    if (m_context)
        QMetaObject::invokeMethod(
            m_context, [this] { next(); }, Qt::QueuedConnection);
    return true;
}

void TurnSlice::next()
{
    m_clock.invalidate();
    if (m_resume)
        m_resume();
}
