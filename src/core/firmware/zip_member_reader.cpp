#include "core/firmware/zip_member_reader.h"

#include <zip.h>

ZipMemberReader::ZipMemberReader(zip *archive, zip_file *member, qint64 size, std::function<void()> ready)
    : m_archive(archive)
    , m_member(member)
    , m_size(size)
    , m_ready(std::move(ready))
    , m_thread([this] { run(); })
{
}

ZipMemberReader::~ZipMemberReader()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_space.notify_all();
    m_thread.join();
    zip_fclose(m_member);
    zip_discard(m_archive);
}

ZipMemberReader::Take ZipMemberReader::take(QByteArray *chunk)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_chunks.empty()) {
        *chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        m_space.notify_all();
        return Take::Chunk;
    }
    if (!m_error.isEmpty())
        return Take::Failed;
    if (m_end)
        return Take::End;
    m_waiting = true;
    return Take::Wait;
}

QString ZipMemberReader::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void ZipMemberReader::run()
{
    qint64 left = m_size;
    QString error;
    while (left > 0) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_space.wait(lock, [this] { return m_stop || m_chunks.size() < DEPTH; });
            if (m_stop)
                return;
        }
        QByteArray chunk(qsizetype(std::min<qint64>(CHUNK, left)), Qt::Uninitialized);
        const zip_int64_t n = zip_fread(m_member, chunk.data(), zip_uint64_t(chunk.size()));
        if (n <= 0) {
            error = n < 0 ? QString::fromLocal8Bit(zip_file_strerror(m_member))
                          : QStringLiteral("the member ends %1 bytes early").arg(left);
            break;
        }
        chunk.truncate(qsizetype(n));
        left -= n;
        // The last bytes go out only once the checksum is right, so that a
        // damaged member always reaches the lamp short.
        if (left == 0) {
            char probe = 0;
            const zip_int64_t extra = zip_fread(m_member, &probe, 1);
            if (extra < 0)
                error = QString::fromLocal8Bit(zip_file_strerror(m_member));
            else if (extra > 0)
                error = QStringLiteral("the member is longer than its recorded size");
            if (!error.isEmpty())
                break;
        }
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_chunks.push_back(std::move(chunk));
            wake = std::exchange(m_waiting, false);
        }
        if (wake)
            m_ready();
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = error;
        m_end = true;
        wake = std::exchange(m_waiting, false);
    }
    if (wake)
        m_ready();
}
