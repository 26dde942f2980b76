#include "core/registry/fetcher_runner.h"

#include "core/lamps/generic_info_fetcher.h"

FetcherRunner::FetcherRunner(GenericInfoFetcher *fetcher)
    : m_fetcher(fetcher)
{
    setAutoDelete(true);
}

FetcherRunner::~FetcherRunner()
{
    if (!m_ran && m_fetcher)
        m_fetcher->deleteLater();
}

void FetcherRunner::run()
{
    m_ran = true;
    // Nothing may escape into the pool's thread.
    try {
        m_fetcher->run();
    } catch (...) {
        m_fetcher->log_exc("Fetch failed");
    }
    // The fetcher lives on the thread that created it; its owner may be
    // gone from the registry by now, so it is not left to linger.
    m_fetcher->deleteLater();
}
