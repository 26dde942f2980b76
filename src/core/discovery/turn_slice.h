#pragma once

#include <QElapsedTimer>
#include <functional>

class QObject;

// Bursts of work on the GUI thread (a thousand lamps' replies, their first
// fetches) are done in slices: at most `ms` per turn of the event loop, so
// that timers, input and painting get their turn in between. The owner keeps
// its waiting work in order; this only keeps the clock and books the next turn.
class TurnSlice final {
public:
    // `resume` runs at the next turn of `context`'s event loop after a slice
    // has begun; it goes on with the waiting work.
    TurnSlice(QObject *context, std::function<void()> resume, int ms);

    // True while this turn's slice has time left. The first call of a turn
    // begins the slice (and is always true) and books `resume`.
    bool timeLeft();
    int ms() const { return m_ms; }
    void setMs(int ms) { m_ms = ms; }

private:
    void next();

    QObject *m_context;
    std::function<void()> m_resume;
    QElapsedTimer m_clock;
    int m_ms;
};
