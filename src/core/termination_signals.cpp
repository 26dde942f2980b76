/*
 * Carries signals from an async handler into Qt through a non-blocking socket pair. onSignal finds
 * the write end in the process-wide writeEnd and sends one byte; the notifier on the other end
 * wakes readPending, which turns each byte back into a signal number. Installed holds the
 * descriptors and the earlier handlers, and its destructor undoes whatever part of the setup was
 * reached.
 */
#include "core/termination_signals.h"

#include "core/exceptions.h"
#include "core/http/system_error.h"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Read by the handler, so a plain lock-free integer.
std::atomic<int> writeEnd { -1 };

extern "C" void onSignal(int number)
{
    // The handler can interrupt code that is about to read errno, and write() may change it.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    const int fd = writeEnd.load();
    // Non-blocking: when the pair is full the event loop has bytes to read anyway.
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), systemErrorText(errno));
}

} // namespace

// A separate member so that cleanup also runs when the constructor throws, as ~TerminationSignals
// does not run then. Handlers are restored before writeEnd is cleared and the descriptors are
// closed. The exchange clears writeEnd only if it still holds this object's descriptor, so a
// rejected second instance leaves the first one working.
struct TerminationSignals::Installed {
    int fds[2] = { -1, -1 };
    std::vector<std::pair<int, struct sigaction>> previous;

    ~Installed()
    {
        for (const auto &[number, action] : previous)
            ::sigaction(number, &action, nullptr);
        int mine = fds[0];
        writeEnd.compare_exchange_strong(mine, -1);
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

TerminationSignals::TerminationSignals(const QList<int> &signalNumbers, QObject *parent)
    : QObject(parent)
    , m_installed(std::make_unique<Installed>())
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_installed->fds) != 0)
        throw KTException(systemError("socketpair"));
    // Both ends need it: the write end so the handler cannot block, the read end so readPending
    // can read until nothing is left.
    for (int fd : m_installed->fds)
        if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
            throw KTException(systemError("fcntl"));
    // Claimed before any handler is installed, so the first signal already finds a descriptor to
    // write to.
    int none = -1;
    if (!writeEnd.compare_exchange_strong(none, m_installed->fds[0]))
        throw KTException(QStringLiteral("Termination signals are already handled in this process"));

    m_notifier = std::make_unique<QSocketNotifier>(m_installed->fds[1], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::readPending);

    for (int number : signalNumbers) {
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // Interrupted system calls elsewhere go on as if nothing happened. Caught
        // once: a second signal ends the process even if closing hangs.
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        struct sigaction old = {};
        if (::sigaction(number, &action, &old) != 0)
            throw KTException(systemError("sigaction"));
        m_installed->previous.emplace_back(number, old);
    }
}

TerminationSignals::~TerminationSignals()
{
    // The notifier watches a descriptor that m_installed closes, so it goes first.
    m_notifier.reset();
    m_installed.reset();
}

QString TerminationSignals::name(int signalNumber)
{
    const char *abbreviation = sigabbrev_np(signalNumber);
    return abbreviation ? QStringLiteral("SIG") + QLatin1String(abbreviation)
                        : QStringLiteral("signal %1").arg(signalNumber);
}

void TerminationSignals::readPending()
{
    unsigned char bytes[16];
    // Reads until the socket is empty: 20 waiting bytes come as 16, then 4, then an error that
    // ends the loop.
    for (;;) {
        const ssize_t n = ::read(m_installed->fds[1], bytes, sizeof(bytes));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            emit received(int(bytes[i]));
    }
}
