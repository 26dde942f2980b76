#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>

class LogFile;

// Console logging shared by the long-lived classes. Each entry is one or more
// lines written under one process-wide lock; continuation lines are indented
// under the first character of the message text.
class Logging {
public:
    virtual ~Logging() = default;

    // Writes one entry: the values joined by one blank.
    template<typename... Args> void log(const Args &...args) const
    {
        writeEntry(joinParts({ toVariant(args)... }, QStringLiteral(" ")));
    }

    // Writes one entry with a custom separator between the values.
    template<typename... Args> void log_sep(const QString &sep, const Args &...args) const
    {
        writeEntry(joinParts({ toVariant(args)... }, sep));
    }

    // For use inside a catch block: logs the values (if any), then a second
    // entry describing the exception being handled.
    template<typename... Args> void log_exc(const Args &...args) const
    {
        if constexpr (sizeof...(args) > 0)
            log(args...);
        writeEntry(currentExceptionDescription());
    }

    // A plain console line without any prefix (protocol and HTTP helpers).
    template<typename... Args> static void plain(const Args &...args)
    {
        QStringList parts;
        (parts.append(defaultText(toVariant(args))), ...);
        writeRaw(parts.join(QLatin1Char(' ')));
    }

    // Text form of the exception currently being handled (type, message, call chain).
    static QString currentExceptionDescription();

    // The text form used for one logged value.
    static QString defaultText(const QVariant &value);

    // From now on every console line goes to `file` as well (null: console
    // only). A file that fails to take a line is dropped with one console line.
    static void setLogFile(std::unique_ptr<LogFile> file);
    // Where the lines go besides the console; "" when nowhere.
    static QString logFilePath();

    // The console the lines go to: the standard output (the window's run), or
    // the standard error or none, for commands whose output is the standard output.
    enum class Console { STDOUT, STDERR, NONE };
    static void setConsole(Console console);

    // On: console lines are held and written together once per turn of the
    // application's event loop (each line would otherwise cost a write of its
    // own: thousands in a scan of a large greenhouse), the same lines in the
    // same order. What is held is also written when the buffer fills, at
    // exit, and when the process dies of a fault signal or an abort. Needs a
    // QCoreApplication; off by default, as commands and tests expect each line
    // on the console at once.
    static void setConsoleBatched(bool batched);
    // Writes the held console lines now. Any thread.
    static void flushConsole();

protected:
    // The bracketed prefix; read at every call so that it follows the object's fields.
    virtual QString log_pre() const;
    // Turns one value into text; the single place a class may change rendering.
    virtual QString _log_string(const QVariant &value) const { return defaultText(value); }

private:
    template<typename T> static QVariant toVariant(const T &value)
    {
        if constexpr (std::is_convertible_v<T, QString>)
            return QVariant(QString(value));
        else
            return QVariant::fromValue(value);
    }

    QString joinParts(std::initializer_list<QVariant> parts, const QString &sep) const;
    void writeEntry(const QString &text) const;
    static void writeRaw(const QString &line);
};
