/*
 * Splits a raw query string into decoded name and value pairs, kept in their order, and looks them
 * up by name.
 */
#include "cgi_query.h"

namespace {
QString undoEntities(QString text)
{
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&apos;"), QLatin1String("'"));
    // Last, so that "&amp;lt;" stays the text "&lt;".
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}
} // namespace

CgiQuery::CgiQuery(const QByteArray &query)
{
    if (query.isEmpty())
        return;
    for (const QByteArray &part : query.split('&')) {
        // Splitting comes before decoding, so %26 or %3D inside a value stays part of it. A part
        // without = is kept with an empty value and still counts as present.
        const int eq = part.indexOf('=');
        const QByteArray name = eq < 0 ? part : part.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : part.mid(eq + 1);
        items.append({ QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                       undoEntities(QString::fromUtf8(QByteArray::fromPercentEncoding(value))) });
    }
}

std::optional<QString> CgiQuery::get(const QString &name) const
{
    // The first of several equal names wins: a=1&a=2 gives 1.
    for (const auto &item : items) {
        if (item.first == name)
            return item.second;
    }
    return std::nullopt;
}
