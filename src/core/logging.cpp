#include "core/logging.h"

#include "core/exceptions.h"
#include "core/log_file.h"
#include "core/record.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <cstdio>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>

namespace {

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

void writeConsole(const QByteArray &bytes)
{
    if (console() == Logging::Console::NONE)
        return;
    FILE *stream = console() == Logging::Console::STDERR ? stderr : stdout;
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

QString demangle(const char *name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> res(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && res ? res.get() : name);
}

} // namespace

QString Logging::log_pre() const
{
    return QLatin1Char('[') + demangle(typeid(*this).name()) + QLatin1Char(']');
}

QString Logging::defaultText(const QVariant &value)
{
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
    logFile() = std::move(file);
}

void Logging::setConsole(Console chosen)
{
    QMutexLocker locker(&consoleMutex());
    console() = chosen;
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
