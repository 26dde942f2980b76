// sid.json of OV and WK lamps: the tag-order scan and the mapping.

#include "core/lamps/lamp_documents.h"

#include <QJsonDocument>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray json(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList order = LampDocuments::tag_order(json);
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        return 0;
    try {
        (void)LampDocuments::parse_sid_json(document.object(), order);
    } catch (const std::invalid_argument &) {
    }
    return 0;
}
