#pragma once

#include <QRunnable>

class GenericInfoFetcher;

// A pool task that runs one information fetch. It owns the fetcher: once the
// fetch has ended, or when the task is dropped unrun, the fetcher is deleted
// on its own thread. The pool deletes the task.
class FetcherRunner final : public QRunnable {
public:
    explicit FetcherRunner(GenericInfoFetcher *fetcher);
    ~FetcherRunner() override;
    FetcherRunner(const FetcherRunner &) = delete;
    FetcherRunner &operator=(const FetcherRunner &) = delete;

    void run() override;

private:
    GenericInfoFetcher *m_fetcher = nullptr;
    bool m_ran = false;
};
