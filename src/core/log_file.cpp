/*
 * Appends time-stamped lines to a file through a POSIX descriptor and shifts old files to numbered
 * names when the size limit is reached. open() has to succeed before write() accepts anything.
 * m_size follows the current file's length, so the limit is checked without asking the system for
 * each entry. Failures go through fail(), which closes the descriptor, and later writes return
 * false until the log is opened again.
 */
#include "core/log_file.h"

#include "core/http/system_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString LogFile::defaultPath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // XDG ignores a relative XDG_STATE_HOME.
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/tessaro/tessaro.log");
}

// Both limits are raised to at least 1, so rotate() never works with a negative file number. The
// disk is untouched until open().
LogFile::LogFile(const QString &path, qint64 maxBytes, int files)
    : m_path(path)
    , m_maxBytes(qMax<qint64>(1, maxBytes))
    , m_files(qMax(1, files))
{
}

LogFile::~LogFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool LogFile::fail(const QString &what)
{
    // The error text is built before close(), which may itself change errno.
    m_error = what + QStringLiteral(": ") + systemErrorText(errno);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    return false;
}

bool LogFile::open()
{
    // Folders made here are the user's alone: lamp addresses and network
    // names are nobody else's business.
    const QStringList parts = QFileInfo(m_path).absolutePath().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString folder;
    for (const QString &part : parts) {
        // Builds the path a level at a time: for "/a/b" it makes "/a", then "/a/b". Folders that
        // exist already are accepted and keep their mode.
        folder += QLatin1Char('/') + part;
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
            return fail(QStringLiteral("cannot make the folder ") + folder);
    }
    if (!openCurrent())
        return false;
    if (m_size >= m_maxBytes)
        return rotate();
    return true;
}

bool LogFile::openCurrent()
{
    const QByteArray name = QFile::encodeName(m_path);
    // O_APPEND puts each write at the end of the file, and O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    m_fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return fail(QStringLiteral("cannot open ") + m_path);
    struct stat info = {};
    if (::fstat(m_fd, &info) != 0)
        return fail(QStringLiteral("cannot read the size of ") + m_path);
    // Starting from the size on disk makes text from earlier runs count towards the limit.
    m_size = qint64(info.st_size);
    return true;
}

bool LogFile::rotate()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    const auto numbered = [this](int n) { return QFile::encodeName(m_path + QLatin1Char('.') + QString::number(n)); };
    if (m_files == 1) {
        ::unlink(QFile::encodeName(m_path).constData());
    } else {
        ::unlink(numbered(m_files - 1).constData());
        // Goes from the highest number down so that no file is overwritten before it has moved.
        // With five files, .4 is deleted, .3 becomes .4, .2 becomes .3, .1 becomes .2, and the
        // current file becomes .1. Results are ignored here because a young log has gaps in the
        // numbers.
        for (int n = m_files - 2; n >= 1; --n)
            ::rename(numbered(n).constData(), numbered(n + 1).constData());
        if (::rename(QFile::encodeName(m_path).constData(), numbered(1).constData()) != 0 && errno != ENOENT)
            return fail(QStringLiteral("cannot rotate ") + m_path);
    }
    return openCurrent();
}

QString LogFile::timeStamp(const QDateTime &when)
{
    // Local time with the offset spelt out, so that lines from either side of
    // a clock change still sort and compare.
    const QDateTime local = when.toLocalTime();
    // Without the fixed offset the ISO text of a local time would lack its ending, such as
    // "+02:00".
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

bool LogFile::write(const QString &entry, const QDateTime &when)
{
    if (m_fd < 0)
        return false;
    const QString stamp = timeStamp(when) + QLatin1Char(' ');
    QByteArray bytes;
    for (const QString &line : entry.split(QLatin1Char('\n')))
        bytes += (stamp + line).toUtf8() + '\n';
    // With a limit of 100, 80 bytes in the file and an entry of 30, the file is rotated first and
    // the entry opens the new one. An entry above the limit still goes whole into an empty file.
    if (m_size > 0 && m_size + bytes.size() > m_maxBytes && !rotate())
        return false;
    qsizetype done = 0;
    while (done < bytes.size()) {
        // write() may take only part of the bytes, so the loop carries on from `done`; an
        // interrupted call is repeated.
        const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(QStringLiteral("cannot write to ") + m_path);
        }
        done += n;
    }
    m_size += bytes.size();
    return true;
}
