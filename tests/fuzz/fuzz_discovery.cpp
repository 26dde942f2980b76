// A discovery datagram from anyone on the network: the frame parsers, the
// payload's XML, and the reply-to-record mapping of the lamp controller.

#include "core/discovery/abc321_protocol.h"
#include "core/discovery/m7_device_controller.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static M7DeviceController controller;
    const QByteArray datagram(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)Abc321Protocol::parse_command(datagram);
    (void)Abc321Protocol::parse_payload(datagram);
    const Record document = Abc321Protocol::parse_xml_payload(datagram);
    const QVariant reply = document.value(QStringLiteral("QuorvDevice"));
    if (reply.canConvert<Record>())
        (void)controller.record_from_reply(reply.value<Record>(), QStringLiteral("10.77.1.1"));
    return 0;
}
