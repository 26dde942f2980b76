// diag.xml, status.xml and ssid.xml from a lamp's web server: the conversion
// and the document mapping, as the information fetch runs them.

#include "core/discovery/xml_mapping.h"
#include "core/lamps/lamp_documents.h"

#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<Record> document =
        xml_to_mapping(QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!document)
        return 0;
    try {
        (void)LampDocuments::parse_info_dict(*document);
    } catch (const std::invalid_argument &) {
        // A document whose elements lack the form their rule needs: the fetch
        // treats that attempt as failed.
    }
    return 0;
}
