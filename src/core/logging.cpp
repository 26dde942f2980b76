/*
 * Formats log entries and sends them to the console and, if one is set, to a LogFile. An entry
 * passes from joinParts() through writeEntry(), which adds prefix and indentation, to writeRaw(),
 * which takes the console lock and writes both outputs. In batched mode console bytes wait in a
 * fixed buffer until a queued flushConsole() call, a full buffer, normal exit or a fault signal
 * writes them out. The log file is never batched.
 */
#include "core/logging.h"

#include "core/exceptions.h"
#include "core/log_file.h"
#include "core/record.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>
#include <unistd.h>

namespace {

// Built on first use, so code that logs during static initialisation finds it ready. It is not
// recursive: functions that run under it must not call writeRaw() or flushConsole().
QMutex &consoleMutex()
{
    static QMutex mutex;
    return mutex;
}

// Guarded by consoleMutex().
std::unique_ptr<LogFile> &logFile()
{
    static std::unique_ptr<LogFile> file;
    return file;
}

// Guarded by consoleMutex().
Logging::Console &console()
{
    static Logging::Console chosen = Logging::Console::STDOUT;
    return chosen;
}

FILE *consoleStream()
{
    return console() == Logging::Console::STDERR ? stderr : stdout;
}

// Lines held for the console while batched, guarded by consoleMutex(). A
// plain array, so that a fault handler can write it without allocating.
constexpr std::size_t HELD_CAPACITY = 64 * 1024;
char g_held[HELD_CAPACITY];
std::size_t g_heldSize = 0;
// Read by the fault handler too.
std::atomic<int> g_heldFd { -1 };
bool g_batched = false;

// Guarded by consoleMutex().
void writeHeld()
{
    if (g_heldSize == 0)
        return;
    FILE *stream = consoleStream();
    std::fwrite(g_held, 1, g_heldSize, stream);
    std::fflush(stream);
    g_heldSize = 0;
}

void writeConsole(const QByteArray &bytes)
{
    if (console() == Logging::Console::NONE)
        return;
    const auto size = std::size_t(bytes.size());
    // Without an application object there is no event loop to deliver the queued flush, so lines
    // are then written at once.
    if (g_batched && QCoreApplication::instance()) {
        // With 65,000 bytes held, a line of 1,000 would pass the 65,536 limit, so the held bytes
        // go out first and the line starts the empty buffer. A line larger than the whole buffer
        // falls through to the direct write below, still in order.
        if (g_heldSize + size > HELD_CAPACITY)
            writeHeld();
        if (size <= HELD_CAPACITY) {
            // Must be read before the size grows: only the change from empty to filled posts a
            // flush.
            const bool first = g_heldSize == 0;
            std::memcpy(g_held + g_heldSize, bytes.constData(), size);
            g_heldSize += size;
            g_heldFd.store(fileno(consoleStream()));
            // Once per turn: the lines of the turn are written after it.
            if (first)
                QMetaObject::invokeMethod(QCoreApplication::instance(), &Logging::flushConsole, Qt::QueuedConnection);
            return;
        }
    } else {
        // Lines still held from batched mode must come out before this one.
        writeHeld();
    }
    FILE *stream = consoleStream();
    std::fwrite(bytes.constData(), 1, size, stream);
    std::fflush(stream);
}

// Fault signals and abort(): what is held still reaches the console. Only
// async-signal-safe calls; the lines being added at that moment may be cut.
struct sigaction g_previous[NSIG];

void faultHandler(int signalNumber)
{
    // No lock is taken, since the faulting thread may already hold consoleMutex() and would wait
    // for itself. The descriptor stays -1 until a line has been held.
    const int fd = g_heldFd.load();
    if (fd >= 0 && g_heldSize > 0) {
        std::size_t written = 0;
        const std::size_t size = std::min(g_heldSize, HELD_CAPACITY);
        while (written < size) {
            const ssize_t n = ::write(fd, g_held + written, size - written);
            if (n <= 0)
                break;
            written += std::size_t(n);
        }
        // Cleared so that a further signal does not print the same lines again.
        g_heldSize = 0;
    }
    // The fault takes its course: the earlier handler, or the default.
    sigaction(signalNumber, &g_previous[signalNumber], nullptr);
    // SA_NODEFER leaves the signal unblocked inside the handler, so raise() takes effect here,
    // under the handler just restored.
    raise(signalNumber);
}

void installFaultFlush()
{
    static bool installed = false;
    // A second installation would save faultHandler itself as the earlier handler, and raising the
    // signal again would then loop.
    if (installed)
        return;
    installed = true;
    std::atexit(&Logging::flushConsole);
    for (const int signalNumber : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT }) {
        struct sigaction action { };
        action.sa_handler = faultHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_NODEFER;
        sigaction(signalNumber, &action, &g_previous[signalNumber]);
    }
}

QString demangle(const char *name)
{
    int status = 0;
    // __cxa_demangle() returns memory from malloc(), hence std::free. If it fails, the raw type
    // name is used.
    std::unique_ptr<char, void (*)(void *)> res(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && res ? res.get() : name);
}

} // namespace

QString Logging::log_pre() const
{
    // typeid on the object gives its dynamic type, so a subclass logs under its own name without
    // overriding this.
    return QLatin1Char('[') + demangle(typeid(*this).name()) + QLatin1Char(']');
}

QString Logging::defaultText(const QVariant &value)
{
    // Text logged by itself stays bare, whereas Record::valueText() would put it in quotes.
    if (value.metaType() == QMetaType::fromType<QString>())
        return value.toString();
    return Record::valueText(value);
}

QString Logging::joinParts(std::initializer_list<QVariant> parts, const QString &sep) const
{
    QStringList texts;
    for (const QVariant &part : parts)
        texts << _log_string(part);
    return texts.join(sep);
}

void Logging::writeEntry(const QString &text) const
{
    const QString prefix = log_pre();
    // A prefix of "[Lamp]" is six characters, so continuation lines start with seven blanks, one
    // for the gap after the prefix.
    const QString indent = QLatin1Char('\n') + QString(prefix.size() + 1, QLatin1Char(' '));
    QString body = text;
    body.replace(QLatin1Char('\n'), indent);
    writeRaw(prefix + QLatin1Char(' ') + body);
}

void Logging::writeRaw(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    QMutexLocker locker(&consoleMutex());
    writeConsole(bytes);
    std::unique_ptr<LogFile> &file = logFile();
    // The file gets the line without the newline, because LogFile::write() ends and stamps each
    // line itself.
    if (file && !file->write(line, QDateTime::currentDateTime())) {
        const QByteArray note = QStringLiteral("Stopped writing the log file: %1; logging to the console only")
                                    .arg(file->errorString())
                                    .toUtf8()
            + '\n';
        // Said even with the console off: from here on the lines go nowhere else.
        if (console() == Console::NONE)
            console() = Console::STDERR;
        writeConsole(note);
        file.reset();
    }
}

void Logging::setLogFile(std::unique_ptr<LogFile> file)
{
    QMutexLocker locker(&consoleMutex());
    // The previous LogFile is destroyed under the lock, so no other thread can be writing to it as
    // it closes.
    logFile() = std::move(file);
}

void Logging::setConsole(Console chosen)
{
    QMutexLocker locker(&consoleMutex());
    // Held lines belong to the console chosen so far and must go out before it changes.
    writeHeld();
    console() = chosen;
}

void Logging::setConsoleBatched(bool batched)
{
    QMutexLocker locker(&consoleMutex());
    if (batched)
        installFaultFlush();
    else
        writeHeld();
    g_batched = batched;
}

void Logging::flushConsole()
{
    QMutexLocker locker(&consoleMutex());
    writeHeld();
}

QString Logging::logFilePath()
{
    QMutexLocker locker(&consoleMutex());
    return logFile() ? logFile()->path() : QString();
}

QString Logging::currentExceptionDescription()
{
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return QStringLiteral("No exception is being handled");
    try {
        // An exception_ptr cannot be inspected directly, so it is thrown again and sorted by the
        // handlers. The null check above matters, as rethrowing a null pointer is undefined.
        std::rethrow_exception(current);
    } catch (const KTException &e) {
        QString text = demangle(typeid(e).name()) + QStringLiteral(": ") + e.message();
        const QStringList chain = e.callChain();
        if (!chain.isEmpty())
            text += QStringLiteral("\nCall chain:\n  ") + chain.join(QStringLiteral("\n  "));
        return text;
    } catch (const std::exception &e) {
        return demangle(typeid(e).name()) + QStringLiteral(": ") + QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}
