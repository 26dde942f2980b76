/*
 * Walks the decoded text once, with flags that say whether the current field has begun, was quoted
 * or is still inside its quotes. Fields gather into a record and records into the result. A breach
 * of the quoting rules returns an empty list, dropping the records already read.
 */
#include "csv_reader.h"

#include <QString>

QList<QStringList> readCsv(const QByteArray &bytes)
{
    QString text = QString::fromUtf8(bytes);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    bool inQuotes = false;
    bool fieldStarted = false;
    const auto endField = [&] {
        record << field;
        field.clear();
        quoted = false;
        fieldStarted = false;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inQuotes) {
            if (c != QLatin1Char('"')) {
                field += c;
            } else if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                field += c;
                ++i;
            } else {
                inQuotes = false;
            }
            continue;
        }
        if (c == QLatin1Char('"')) {
            if (fieldStarted)
                return {};
            inQuotes = quoted = fieldStarted = true;
        } else if (c == QLatin1Char(',')) {
            endField();
        } else if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            // CR LF counts as one break. Without the skip, "a\r\nb" would give an extra record
            // holding one empty field.
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            endField();
            records << record;
            record.clear();
        } else {
            // After a closing quote only a comma or a line break may follow.
            if (quoted)
                return {};
            field += c;
            fieldStarted = true;
        }
    }
    if (inQuotes)
        return {};
    // Keeps a last record that has no line break; "a," ends as two fields.
    if (fieldStarted || !record.isEmpty()) {
        endField();
        records << record;
    }
    return records;
}
