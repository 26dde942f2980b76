#pragma once

#include <QByteArray>

class Lamp;

// The documents a lamp serves, built from its current state. Each family
// serves its own set (see Lamp::handle); the text formats are the lamps'.
class LampDocuments final {
public:
    static QByteArray discovery(const Lamp &lamp, quint32 via);
    static QByteArray diagXml(const Lamp &lamp);
    static QByteArray statusXml(const Lamp &lamp);
    static QByteArray ssidXml(const Lamp &lamp);
    static QByteArray sidJson(const Lamp &lamp);
    static QByteArray wifiListJson(const Lamp &lamp);
    static QByteArray otaStatusJson(const Lamp &lamp);
    static QByteArray indexHtml(const Lamp &lamp);

    // Damaged forms for the malformed and truncated faults.
    static QByteArray malformed(const QByteArray &document);
    static QByteArray truncated(const QByteArray &document);
    // The document followed by padding to OVERSIZED_BYTES.
    static QByteArray oversized(const QByteArray &document);
    static constexpr qsizetype OVERSIZED_BYTES = 1024 * 1024 + 64 * 1024;
};
