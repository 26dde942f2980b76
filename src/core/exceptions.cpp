/*
 * Builds the root exception: the message is kept for what() and as a QString, with the call stack
 * at construction.
 */
#include "core/exceptions.h"

#include <cstdlib>
#include <execinfo.h>

KTException::KTException(const QString &message)
    : std::runtime_error(message.toStdString())
    , m_message(message)
{
    void *frames[32];
    const int count = backtrace(frames, 32);
    if (char **symbols = backtrace_symbols(frames, count)) {
        // Skip this constructor's own frame.
        for (int i = 1; i < count; ++i)
            m_callChain << QString::fromLocal8Bit(symbols[i]);
        // The strings share this one allocation.
        std::free(symbols);
    }
}
