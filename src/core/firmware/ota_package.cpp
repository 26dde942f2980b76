#include "core/firmware/ota_package.h"

#include "core/firmware/fw_server.h"
#include "core/firmware/fw_server_handler.h"

#include <QByteArray>
#include <QFile>
#include <zip.h>

namespace {

constexpr zip_uint64_t READ_CHUNK = 256 * 1024;

struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};

bool served(const QString &name)
{
    return name == QLatin1String("update_info.json") || name == QLatin1String("Orvix.bin")
        || FwServerHandler::webFileName(QStringLiteral("/ota/files/") + name).has_value();
}

// Reads the member to its end; an error text, or empty when it gave exactly `size` bytes.
QString readBack(zip_t *archive, zip_uint64_t index, zip_uint64_t size)
{
    zip_file_t *file = zip_fopen_index(archive, index, 0);
    if (!file)
        return QString::fromLocal8Bit(zip_strerror(archive));
    QByteArray buffer(qsizetype(READ_CHUNK), Qt::Uninitialized);
    zip_uint64_t total = 0;
    QString error;
    // One byte past the recorded size is enough to know that it is longer.
    while (total <= size) {
        const zip_uint64_t want = std::min<zip_uint64_t>(READ_CHUNK, size + 1 - total);
        const zip_int64_t n = zip_fread(file, buffer.data(), want);
        if (n < 0) {
            error = QString::fromLocal8Bit(zip_file_strerror(file));
            break;
        }
        if (n == 0)
            break;
        total += zip_uint64_t(n);
    }
    zip_fclose(file);
    if (!error.isEmpty())
        return error;
    if (total > size)
        return QStringLiteral("longer than its recorded size of %1 bytes").arg(size);
    if (total < size)
        return QStringLiteral("%1 bytes shorter than its recorded size").arg(size - total);
    return {};
}

} // namespace

bool OtaPackage::startsLikeZip(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray magic = file.read(4);
    return magic == "PK\x03\x04" || magic == "PK\x05\x06" || magic == "PK\x07\x08";
}

QString OtaPackage::problem(const QString &path)
{
    int code = 0;
    const std::unique_ptr<zip_t, ArchiveCloser> archive(
        zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code));
    if (!archive)
        return {};
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count > MAX_MEMBERS)
        return QStringLiteral("%1 holds %2 members, more than the %3 an OTA package may hold")
            .arg(path)
            .arg(count)
            .arg(MAX_MEMBERS);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), zip_uint64_t(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)
            || !(stat.valid & ZIP_STAT_SIZE))
            return QStringLiteral("Member %1 of %2 cannot be read: %3")
                .arg(i)
                .arg(path, QString::fromLocal8Bit(zip_strerror(archive.get())));
        const QString name = QString::fromUtf8(stat.name);
        if (stat.size > zip_uint64_t(FwServer::MAX_MEMBER_SIZE))
            return QStringLiteral("%1 in %2 is larger than %3 MiB")
                .arg(name, path)
                .arg(FwServer::MAX_MEMBER_SIZE >> 20);
        if (!served(name))
            continue;
        const QString error = readBack(archive.get(), zip_uint64_t(i), stat.size);
        if (!error.isEmpty())
            return QStringLiteral("%1 in %2 is damaged: %3").arg(name, path, error);
    }
    return {};
}
