#include "zip_writer.h"

#include <QFile>
#include <cstdlib>
#include <cstring>
#include <zip.h>

bool writeZip(const QString &path, const QList<std::pair<QByteArray, QByteArray>> &members)
{
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    for (const auto &[name, data] : members) {
        // libzip reads the buffer at zip_close; keep a copy that lives until then.
        // An empty member has no buffer: libzip would not take one over.
        char *copy = nullptr;
        if (!data.isEmpty()) {
            copy = static_cast<char *>(malloc(size_t(data.size())));
            memcpy(copy, data.constData(), size_t(data.size()));
        }
        zip_source_t *source = zip_source_buffer(archive, copy, zip_uint64_t(data.size()), copy ? 1 : 0);
        const zip_int64_t index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
        zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 9);
    }
    return zip_close(archive) == 0;
}
