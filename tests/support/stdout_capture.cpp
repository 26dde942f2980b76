/*
 * Points the standard output descriptor at a temporary file and restores it on destruction.
 * Flushing stdio before each switch and read puts buffered text on the right side.
 */
#include "stdout_capture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    char name[] = "/tmp/tessaro-stdout-XXXXXX";
    m_fileFd = mkstemp(name);
    // The open descriptor keeps the nameless file alive until it is closed.
    unlink(name);
    m_savedFd = dup(STDOUT_FILENO);
    dup2(m_fileFd, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(stdout);
    // Must precede the echo, or the text would return to the file.
    dup2(m_savedFd, STDOUT_FILENO);
    close(m_savedFd);
    // Echo what was captured so the test's own output still shows it.
    const QByteArray captured = text().toUtf8();
    std::fwrite(captured.constData(), 1, size_t(captured.size()), stdout);
    std::fflush(stdout);
    close(m_fileFd);
}

QString StdoutCapture::text() const
{
    std::fflush(stdout);
    QByteArray data;
    const off_t size = lseek(m_fileFd, 0, SEEK_END);
    data.resize(qMax<off_t>(size, 0));
    // Standard output shares this file's offset; pread leaves it at the end, so later output still
    // appends.
    const ssize_t got = size > 0 ? pread(m_fileFd, data.data(), size_t(size), 0) : 0;
    data.truncate(qMax<ssize_t>(got, 0));
    return QString::fromUtf8(data);
}

QStringList StdoutCapture::lines() const
{
    return text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
