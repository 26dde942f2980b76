#include "core/discovery/utf8_text.h"

namespace {

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Length of the well-formed sequence starting at `i`, or 0 when the byte there
// does not start one.
qsizetype wellFormedLength(const unsigned char *data, qsizetype size, qsizetype i)
{
    const unsigned char lead = data[i];
    if (lead < 0x80)
        return 1;
    qsizetype length = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (i + length > size)
        return 0;
    if (data[i + 1] < low || data[i + 1] > high)
        return 0;
    for (qsizetype k = 2; k < length; ++k) {
        if (!isContinuation(data[i + k]))
            return 0;
    }
    return length;
}

} // namespace

QString decode_utf8_dropping_invalid(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    // Lamps nearly always send clean text: check first, copy only when needed.
    qsizetype i = 0;
    while (i < size) {
        const qsizetype length = wellFormedLength(data, size, i);
        if (length == 0)
            break;
        i += length;
    }
    if (i == size)
        return QString::fromUtf8(bytes);

    QByteArray clean;
    clean.reserve(size);
    clean.append(bytes.constData(), i);
    while (i < size) {
        const qsizetype length = wellFormedLength(data, size, i);
        if (length == 0) {
            // Dropping one byte at a time removes exactly the ill-formed part:
            // continuation bytes can never start a sequence of their own.
            ++i;
            continue;
        }
        clean.append(bytes.constData() + i, length);
        i += length;
    }
    return QString::fromUtf8(clean);
}
