// The XML-to-mapping conversion and the UTF-8 decoding it starts with.

#include "core/discovery/utf8_text.h"
#include "core/discovery/xml_mapping.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = decode_utf8_dropping_invalid(bytes);
    // The decoded text is valid UTF-8 again, and decodes to itself.
    if (decode_utf8_dropping_invalid(text.toUtf8()) != text)
        __builtin_trap();
    (void)xml_to_mapping(bytes);
    return 0;
}
