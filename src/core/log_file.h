#pragma once

#include <QDateTime>
#include <QString>

// The log on disk: the console's lines, each after an ISO 8601 time stamp,
// appended to one file that is rotated when it reaches its size limit
// (tessaro.log, tessaro.log.1, ... up to `files` files in all). Not thread-safe
// by itself: Logging writes to it under the console lock.
class LogFile final {
public:
    static constexpr qint64 MAX_BYTES = 10 * 1024 * 1024;
    static constexpr int FILES = 5;

    // $XDG_STATE_HOME/tessaro/tessaro.log; ~/.local/state when that is unset.
    static QString defaultPath();

    explicit LogFile(const QString &path, qint64 maxBytes = MAX_BYTES, int files = FILES);
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // Creates the folder (for the user alone) and the file (mode 0600); a file
    // already at its limit is rotated first. False with errorString() set on failure.
    bool open();
    // Writes every line of `entry` after the time stamp of `when`; rotates
    // first when the entry would take the file past its limit.
    bool write(const QString &entry, const QDateTime &when);

    QString path() const { return m_path; }
    QString errorString() const { return m_error; }

    // The form of the time stamp: local time with its offset, to the millisecond.
    static QString timeStamp(const QDateTime &when);

private:
    bool openCurrent();
    bool rotate();
    bool fail(const QString &what);

    QString m_path;
    qint64 m_maxBytes;
    int m_files;
    int m_fd = -1;
    qint64 m_size = 0;
    QString m_error;
};
