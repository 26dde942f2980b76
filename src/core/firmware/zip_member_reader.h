#pragma once

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

struct zip;
struct zip_file;

// Reads one member of an open archive on a thread of its own, a few chunks
// ahead of its consumer, so that decompressing overlaps with encrypting and
// sending. At most DEPTH chunks of CHUNK bytes are held.
class ZipMemberReader final {
public:
    static constexpr qsizetype CHUNK = 256 * 1024;
    static constexpr std::size_t DEPTH = 4;

    enum class Take {
        Chunk, // one more chunk
        Wait, // none yet; `ready` is called when there is
        End, // all `size` bytes were taken and the member's checksum is right
        Failed, // see error()
    };

    // Owns `archive` and `member` (of `size` uncompressed bytes) from here on.
    // `ready` runs on the reading thread.
    ZipMemberReader(zip *archive, zip_file *member, qint64 size, std::function<void()> ready);
    ~ZipMemberReader();
    ZipMemberReader(const ZipMemberReader &) = delete;
    ZipMemberReader &operator=(const ZipMemberReader &) = delete;

    Take take(QByteArray *chunk);
    QString error() const;

private:
    void run();

    zip *m_archive;
    zip_file *m_member;
    qint64 m_size;
    std::function<void()> m_ready;
    mutable std::mutex m_mutex;
    std::condition_variable m_space;
    std::deque<QByteArray> m_chunks;
    bool m_stop = false;
    bool m_end = false;
    bool m_waiting = false;
    QString m_error;
    std::thread m_thread;
};
