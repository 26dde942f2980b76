/*
 * Writes and reads CSV text. For writing, guard() marks text that a spreadsheet could take for a
 * formula, quote() wraps it where needed, and appendRow() joins the fields into a line. For
 * reading, decodeUtf8() turns bytes into text, sniffSeparator() finds the separator, and parse()
 * splits the rows and can take the guard marks off again. No state is kept between calls; failures
 * come back as false with an error text.
 */
#include "core/commissioning/csv_codec.h"

#include <QStringDecoder>

namespace {

// Accepts an optional sign, digits and an optional fraction: "-12.5" passes, while "-", "12.",
// ".5" and "1e3" do not.
bool isPlainNumber(const QString &text)
{
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        ++i;
    qsizetype digits = 0;
    // isDigit() also accepts the digits of other scripts; the bound of 128 leaves only 0 to 9.
    while (i < text.size() && text[i].isDigit() && text[i].unicode() < 128) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == u'.') {
        ++i;
        qsizetype fraction = 0;
        while (i < text.size() && text[i].isDigit() && text[i].unicode() < 128) {
            ++i;
            ++fraction;
        }
        if (fraction == 0)
            return false;
    }
    return digits > 0 && i == text.size();
}

bool startsFormula(QChar c)
{
    return c == u'=' || c == u'+' || c == u'-' || c == u'@' || c == u'\t' || c == u'\r';
}

} // namespace

QString CsvCodec::guard(const QString &text)
{
    if (text.isEmpty())
        return text;
    const QChar first = text.front();
    // "-5" stays as it is, while "-A1" gets the mark. Text that already starts with the mark gets
    // a second one, because unguard() takes one off and would otherwise change it.
    if (first == GUARD || (startsFormula(first) && !isPlainNumber(text)))
        return GUARD + text;
    return text;
}

QString CsvCodec::unguard(const QString &field)
{
    if (field.startsWith(GUARD))
        return field.mid(1);
    return field;
}

QString CsvCodec::quote(const QString &field, QChar separator, Quoting quoting)
{
    bool needed =
        quoting == Quoting::Always || (!field.isEmpty() && (field.front().isSpace() || field.back().isSpace()));
    for (qsizetype i = 0; !needed && i < field.size(); ++i) {
        const QChar c = field[i];
        // Comma and semicolon both force quotes, whichever is the separator, so that
        // sniffSeparator(), which skips quoted text, is not misled by a field's content.
        needed = c == separator || c == u',' || c == u';' || c == u'"' || c == u'\r' || c == u'\n';
    }
    if (!needed)
        return field;
    QString quoted;
    quoted.reserve(field.size() + 2);
    quoted += u'"';
    for (const QChar c : field) {
        if (c == u'"')
            quoted += u'"';
        quoted += c;
    }
    quoted += u'"';
    return quoted;
}

QString CsvCodec::encodeField(const QString &text, QChar separator, Quoting quoting)
{
    return quote(guard(text), separator, quoting);
}

void CsvCodec::appendRow(QString &out, const QStringList &texts, QChar separator, Quoting quoting)
{
    for (qsizetype i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += encodeField(texts[i], separator, quoting);
    }
    out += QLatin1String("\r\n");
}

// On failure the rows completed before the error stay in the list, which fromCsv() relies on. A
// negative maxRows means no limit.
bool CsvCodec::parse(QStringView text, QList<Row> *rows, QString *error, qsizetype maxRows, QChar separator,
                     bool unguardFields)
{
    rows->clear();
    int line = 1;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        Row row;
        row.line = line;
        QString field;
        bool rowHasText = false;
        bool rowEnded = false;
        while (!rowEnded) {
            field.clear();
            if (i < n && text[i] == u'"') {
                const int opened = line;
                ++i;
                bool closed = false;
                while (i < n) {
                    const QChar c = text[i];
                    if (c == u'"') {
                        // A doubled quote stands for one: "a""b" in quotes reads as a"b.
                        if (i + 1 < n && text[i + 1] == u'"') {
                            field += u'"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        closed = true;
                        break;
                    }
                    // A line break inside quotes stays in the field but still counts as a line. In
                    // a CRLF pair only the LF is counted, so the pair makes one line.
                    if (c == u'\n' || (c == u'\r' && !(i + 1 < n && text[i + 1] == u'\n')))
                        ++line;
                    field += c;
                    ++i;
                }
                if (!closed) {
                    *error = QStringLiteral("line %1: a quoted field is never closed").arg(opened);
                    return false;
                }
                rowHasText = true;
                if (i < n && text[i] != separator && text[i] != u'\r' && text[i] != u'\n') {
                    *error = QStringLiteral("line %1: text after a closing quote").arg(line);
                    return false;
                }
            } else {
                while (i < n && text[i] != separator && text[i] != u'\r' && text[i] != u'\n') {
                    if (text[i] == u'"') {
                        *error =
                            QStringLiteral("line %1: a quote inside a field that does not start with one").arg(line);
                        return false;
                    }
                    field += text[i];
                    ++i;
                }
                if (!field.isEmpty())
                    rowHasText = true;
            }
            row.fields << (unguardFields ? unguard(field) : field);
            // A separator promises another field, even at the end of the text: "a," gives "a" and
            // an empty field. It also makes a row of separators alone count as a row.
            if (i < n && text[i] == separator) {
                rowHasText = true;
                ++i;
                continue;
            }
            // End of the row: CRLF, LF, CR or the end of the text.
            if (i < n && text[i] == u'\r') {
                ++i;
                if (i < n && text[i] == u'\n')
                    ++i;
            } else if (i < n && text[i] == u'\n') {
                ++i;
            }
            ++line;
            rowEnded = true;
        }
        if (!rowHasText)
            continue;
        // Tested after blank lines are dropped, so they do not use up the limit.
        if (maxRows >= 0 && rows->size() >= maxRows) {
            *error = QStringLiteral("more than %1 rows").arg(maxRows);
            return false;
        }
        rows->append(std::move(row));
    }
    return true;
}

bool CsvCodec::decodeUtf8(const QByteArray &bytes, QString *text, QString *error)
{
    // Stateless, so a character cut off at the end of the bytes is an error instead of being held
    // back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QByteArrayView view(bytes);
    // The byte order mark is taken off so that it cannot become part of the first column's name.
    if (view.startsWith(UTF8_BOM))
        view = view.sliced(qstrlen(UTF8_BOM));
    *text = decoder.decode(view);
    if (decoder.hasError()) {
        *error = QStringLiteral("the file is not UTF-8 text");
        return false;
    }
    return true;
}

QChar CsvCodec::sniffSeparator(QStringView text)
{
    bool quoted = false;
    bool semicolon = false;
    for (const QChar c : text) {
        if (c == u'"') {
            // A doubled quote inside a quoted field flips this twice and so leaves it as it was.
            quoted = !quoted;
        } else if (!quoted) {
            // An unquoted comma settles it at once, even after a semicolon. Only the first line is
            // searched: "serial;name" gives a semicolon, and a line with neither falls back to
            // SEPARATOR.
            if (c == u',')
                return u',';
            if (c == u';')
                semicolon = true;
            if (c == u'\n' || c == u'\r')
                break;
        }
    }
    return semicolon ? QChar(u';') : SEPARATOR;
}
