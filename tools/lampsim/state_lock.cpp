/*
 * Every caller gets one process-wide mutex, built on first use.
 */
#include "state_lock.h"

std::shared_mutex &StateLock::mutex()
{
    static std::shared_mutex m;
    return m;
}
