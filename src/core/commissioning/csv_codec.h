#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

// Comma-separated text as spreadsheets read and write it (RFC 4180: a comma
// between fields, CRLF after each row, a field in double quotes when it holds a
// separator, a quote or a line break, and a quote inside doubled).
//
// Lamps supply names and other texts that a spreadsheet would run as a formula
// (a leading = + - @, tab or CR). Such a text is written with one apostrophe in
// front, which a spreadsheet takes as "text follows" and does not show. A text
// that starts with an apostrophe of its own gets one in front as well, so the
// rule can be undone without guessing: when reading, a field that starts with
// an apostrophe loses exactly that one character and nothing else. A plain
// number (-67, +3.5) is not a formula and is written as it is.
//
// Writer and reader of exports and plans both go through this class, so what
// one writes the other reads back as the same text.
class CsvCodec final {
public:
    static constexpr QChar SEPARATOR = u',';
    static constexpr QChar GUARD = u'\'';
    // What a file starts with for spreadsheets to take it as UTF-8 rather than
    // the system's code page; the reader drops it.
    static constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";

    // A field in quotes only when it needs them, or every field (some reports
    // promise that, so that each cell reads the same whatever it holds).
    enum class Quoting { WhenNeeded, Always };

    // One row as read, with the line of the file it starts on (counted from 1;
    // a quoted line break makes a row span several lines).
    struct Row {
        QStringList fields;
        int line = 0;
    };

    // The formula guard alone: `text` with an apostrophe in front when it needs one.
    static QString guard(const QString &text);
    // Its inverse: one leading apostrophe removed, if there is one.
    static QString unguard(const QString &field);
    // Quoting alone: the field as it goes between separators.
    static QString quote(const QString &field, QChar separator = SEPARATOR, Quoting quoting = Quoting::WhenNeeded);
    // guard, then quote.
    static QString encodeField(const QString &text, QChar separator = SEPARATOR, Quoting quoting = Quoting::WhenNeeded);
    // The fields of one row, encoded, separated and ended with CRLF, appended to `out`.
    static void appendRow(QString &out, const QStringList &texts, QChar separator = SEPARATOR,
                          Quoting quoting = Quoting::WhenNeeded);

    // Splits `text` into rows. Accepts CRLF, LF or CR row ends, a missing one
    // after the last row, and skips rows that are wholly empty. Each field is
    // unquoted and, when `unguardFields`, has its formula guard removed. Stops
    // with false and `error` set (naming the line) at a quote that is never
    // closed, text after a closing quote, or when more than `maxRows` rows
    // (when not negative) are found.
    static bool parse(QStringView text, QList<Row> *rows, QString *error, qsizetype maxRows = -1,
                      QChar separator = SEPARATOR, bool unguardFields = true);
    // UTF-8 bytes to text, a byte-order mark dropped; false (and `error`) for bytes that are not UTF-8.
    static bool decodeUtf8(const QByteArray &bytes, QString *text, QString *error);
    // The separator a header line uses: a semicolon when the line has one
    // outside quotes and no comma (the way spreadsheets save in some
    // languages), a comma otherwise.
    static QChar sniffSeparator(QStringView text);
};
