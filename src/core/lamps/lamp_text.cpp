#include "core/lamps/lamp_text.h"

namespace {

QString escaped(char32_t code)
{
    switch (code) {
    case U'\n':
        return QStringLiteral("\\n");
    case U'\r':
        return QStringLiteral("\\r");
    case U'\t':
        return QStringLiteral("\\t");
    default:
        break;
    }
    if (code < 0x100)
        return QStringLiteral("\\x%1").arg(uint(code), 2, 16, QLatin1Char('0'));
    if (code < 0x10000)
        return QStringLiteral("\\u%1").arg(uint(code), 4, 16, QLatin1Char('0'));
    return QStringLiteral("\\U%1").arg(uint(code), 8, 16, QLatin1Char('0'));
}

} // namespace

QString LampText::shown(QStringView text, qsizetype limit)
{
    QString out;
    out.reserve(qMin(text.size(), limit) + 16);
    qsizetype i = 0;
    while (i < text.size() && out.size() < limit) {
        const QChar ch = text[i];
        qsizetype width = 1;
        char32_t code = ch.unicode();
        if (ch.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(ch, text[i + 1]);
            width = 2;
        }
        // A lone surrogate is no character either.
        const bool lone = width == 1 && ch.isSurrogate();
        if (!lone && QChar::isPrint(code))
            out.append(text.sliced(i, width));
        else
            out.append(escaped(code));
        i += width;
    }
    if (i < text.size())
        out.append(QStringLiteral("… (%1 more bytes)").arg(text.sliced(i).toUtf8().size()));
    return out;
}
