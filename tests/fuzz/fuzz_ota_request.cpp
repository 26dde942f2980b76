// The path of a lamp's request to the OTA file server: a web-file request
// names a member of the package, looked up inside a small archive, and never
// anything that could be read as a path.

#include "core/firmware/fw_server_handler.h"

#include <QRegularExpression>
#include <cstdint>
#include <zip.h>

namespace {

zip_t *smallArchive()
{
    static const char member[] = "<html></html>";
    zip_source_t *source = zip_source_buffer_create(nullptr, 0, 0, nullptr);
    zip_t *archive = zip_open_from_source(source, ZIP_TRUNCATE, nullptr);
    zip_source_keep(source);
    for (const char *name : { "index.html", "app.js", "font.ttf", "notes.txt" })
        zip_file_add(archive, name, zip_source_buffer(archive, member, sizeof member - 1, 0), ZIP_FL_ENC_UTF_8);
    zip_close(archive);
    return zip_open_from_source(source, ZIP_RDONLY, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static zip_t *archive = smallArchive();
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    const QString target = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<QString> name = FwServerHandler::webFileName(target);
    if (!name)
        return 0;
    if (!plain.match(*name).hasMatch() || name->contains(QLatin1Char('/')) || name->contains(QLatin1Char('\\')))
        __builtin_trap();
    (void)zip_name_locate(archive, name->toUtf8().constData(), 0);
    return 0;
}
