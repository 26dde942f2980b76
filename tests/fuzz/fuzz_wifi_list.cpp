// The OV lamps' Wi-Fi network list.

#include "core/lamps/lamp_documents.h"

#include <QJsonDocument>
#include <cstdint>
#include <stdexcept>

// Takes the input as JSON and passes a top-level array to the Wi-Fi list mapping;
// std::invalid_argument counts as an ordinary refusal, while another exception would end the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!document.isArray())
        return 0;
    try {
        (void)LampDocuments::parse_wifi_list(document.array());
    } catch (const std::invalid_argument &) {
    }
    return 0;
}
