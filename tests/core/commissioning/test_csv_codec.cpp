// Comma-separated text: what is written is read back as the same text, and no
// lamp-supplied text reaches a spreadsheet as a formula.

#include "core/commissioning/csv_codec.h"

#include <QtTest>

using Rows = QList<QStringList>;

// Qt Test pairs a slot with its `_data` slot and runs it once per table row. The slots share no
// member state, so a new case is normally just a new row; the encoder, the parser, the decoder and
// the separator guess are reached through static calls.
class TestCsvCodec : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void field_data();
    void field();
    void alwaysQuoted_data();
    void alwaysQuoted();
    void parse_data();
    void parse();
    void refused_data();
    void refused();
    void rowLinesCountQuotedBreaks();
    void decodesUtf8();
    void separator_data();
    void separator();
};

// Default quoting works in two steps that these rows pin down together: a guard apostrophe goes
// before a risky first character, then the field is quoted if it holds a separator, a quote, a
// line break or an outer blank.
void TestCsvCodec::field_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("plain") << QStringLiteral("Nord 1") << QStringLiteral("Nord 1");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("comma") << QStringLiteral("a,b") << QStringLiteral("\"a,b\"");
    // Quoted although the separator here is a comma, so the field also stays whole for a reader
    // that splits on semicolons.
    QTest::newRow("semicolon") << QStringLiteral("a;b") << QStringLiteral("\"a;b\"");
    QTest::newRow("quotes") << QStringLiteral("the \"big\" one") << QStringLiteral("\"the \"\"big\"\" one\"");
    // Four quotes stand for one: the outer two enclose the field and the inner two are the single
    // quote doubled.
    QTest::newRow("only a quote") << QStringLiteral("\"") << QStringLiteral("\"\"\"\"");
    QTest::newRow("CRLF") << QStringLiteral("row 1\r\nrow 2") << QStringLiteral("\"row 1\r\nrow 2\"");
    QTest::newRow("LF") << QStringLiteral("a\nb") << QStringLiteral("\"a\nb\"");
    QTest::newRow("lone CR") << QStringLiteral("a\rb") << QStringLiteral("\"a\rb\"");
    // The guard belongs to the text, so it goes inside the enclosing quotes, before the equals
    // sign; the quotes around x are doubled as usual.
    QTest::newRow("formula =") << QStringLiteral("=HYPERLINK(\"x\")") << QStringLiteral("\"'=HYPERLINK(\"\"x\"\")\"");
    QTest::newRow("formula +") << QStringLiteral("+1+cmd") << QStringLiteral("'+1+cmd");
    QTest::newRow("formula -") << QStringLiteral("-2+3") << QStringLiteral("'-2+3");
    QTest::newRow("formula @") << QStringLiteral("@SUM(A1)") << QStringLiteral("'@SUM(A1)");
    // A tab needs the guard but no quotes, whereas the leading CR in the next row needs both,
    // because it is also a line break.
    QTest::newRow("leading tab") << QStringLiteral("\t=1") << QStringLiteral("'\t=1");
    QTest::newRow("leading CR") << QStringLiteral("\r=1") << QStringLiteral("\"'\r=1\"");
    // The text's own apostrophe gets a second one, since parse() takes one leading apostrophe off.
    // Without it, 'quoted would read back as quoted.
    QTest::newRow("own apostrophe") << QStringLiteral("'quoted") << QStringLiteral("''quoted");
    QTest::newRow("apostrophe before =") << QStringLiteral("'=1") << QStringLiteral("''=1");
    QTest::newRow("lone minus") << QStringLiteral("-") << QStringLiteral("'-");
    // A complete signed number is left as it is so that it stays a number in a spreadsheet. The
    // exemption is narrow: a lone minus, -.5 and -2+3 all get the guard.
    QTest::newRow("negative number") << QStringLiteral("-67") << QStringLiteral("-67");
    QTest::newRow("signed fraction") << QStringLiteral("+3.5") << QStringLiteral("+3.5");
    QTest::newRow("minus then dot") << QStringLiteral("-.5") << QStringLiteral("'-.5");
    QTest::newRow("= inside") << QStringLiteral("a=b") << QStringLiteral("a=b");
    // The first character is a blank and not the equals sign, so there is no guard; the quotes
    // keep the blank from being trimmed.
    QTest::newRow("leading blank") << QStringLiteral(" =1") << QStringLiteral("\" =1\"");
    QTest::newRow("trailing blank") << QStringLiteral("Süd ") << QStringLiteral("\"Süd \"");
    QTest::newRow("unicode") << QStringLiteral("Gewächshaus 🌱 北") << QStringLiteral("Gewächshaus 🌱 北");
    QTest::newRow("everything") << QStringLiteral("=a;\"b\",\r\nc") << QStringLiteral("\"'=a;\"\"b\"\",\r\nc\"");
}

// Compares the encoder's output first, then sends the same text through appendRow() and parse(),
// so a matching mistake in both directions still shows up in the first comparison.
void TestCsvCodec::field()
{
    QFETCH(QString, text);
    QFETCH(QString, encoded);
    QCOMPARE(CsvCodec::encodeField(text), encoded);

    // Between other fields, in the first and the last column, and alone.
    const QStringList row { text, QStringLiteral("x"), text };
    QString csv;
    CsvCodec::appendRow(csv, { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") });
    CsvCodec::appendRow(csv, row);
    CsvCodec::appendRow(csv, { text, QStringLiteral("y"), QStringLiteral("z") });
    QList<CsvCodec::Row> rows;
    QString error;
    QVERIFY2(CsvCodec::parse(csv, &rows, &error), qPrintable(error));
    // Still three rows when the text holds CR or LF, because a break inside quotes does not end a
    // row.
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[1].fields, row);
    QCOMPARE(rows[2].fields[0], text);
}

// Quoting::Always adds quotes but does not replace the guard: =1+2 still gets its apostrophe, and
// the plain number -67 still gets none.
void TestCsvCodec::alwaysQuoted_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("plain") << QStringLiteral("Nord 1") << QStringLiteral("\"Nord 1\"");
    // An empty field is written as two quotes here, while the default quoting writes nothing for
    // it.
    QTest::newRow("empty") << QString() << QStringLiteral("\"\"");
    QTest::newRow("quotes") << QStringLiteral("the \"big\" one") << QStringLiteral("\"the \"\"big\"\" one\"");
    QTest::newRow("formula") << QStringLiteral("=1+2") << QStringLiteral("\"'=1+2\"");
    QTest::newRow("own apostrophe") << QStringLiteral("'a") << QStringLiteral("\"''a\"");
    QTest::newRow("number") << QStringLiteral("-67") << QStringLiteral("\"-67\"");
    QTest::newRow("break") << QStringLiteral("a\r\nb") << QStringLiteral("\"a\r\nb\"");
}

void TestCsvCodec::alwaysQuoted()
{
    QFETCH(QString, text);
    QFETCH(QString, encoded);
    QCOMPARE(CsvCodec::encodeField(text, CsvCodec::SEPARATOR, CsvCodec::Quoting::Always), encoded);
    QString csv;
    CsvCodec::appendRow(csv, { text, text }, CsvCodec::SEPARATOR, CsvCodec::Quoting::Always);
    // Pins the row layout exactly: one separator between the fields, none after the last, and CRLF
    // at the end even of the final row.
    QCOMPARE(csv, encoded + u',' + encoded + QStringLiteral("\r\n"));
    QList<CsvCodec::Row> rows;
    QString error;
    QVERIFY2(CsvCodec::parse(csv, &rows, &error), qPrintable(error));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].fields, QStringList({ text, text }));
}

void TestCsvCodec::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Rows>("expected");
    const QStringList ab { QStringLiteral("a"), QStringLiteral("b") };
    const QStringList cd { QStringLiteral("c"), QStringLiteral("d") };
    QTest::newRow("CRLF") << QStringLiteral("a,b\r\nc,d\r\n") << Rows { ab, cd };
    QTest::newRow("LF, no end") << QStringLiteral("a,b\nc,d") << Rows { ab, cd };
    QTest::newRow("CR") << QStringLiteral("a,b\rc,d\r") << Rows { ab, cd };
    // Blank lines are dropped at the start, in the middle and at the end, whichever line ending
    // they use.
    QTest::newRow("blank rows skipped") << QStringLiteral("\r\na,b\r\n\r\n\nc,d\r\n\r\n") << Rows { ab, cd };
    // A lone comma is a row of two empty fields and a pair of quotes is a row of one, so neither
    // is mistaken for a blank line.
    QTest::newRow("empty fields kept") << QStringLiteral(",\r\n\"\"\r\n")
                                       << Rows { { QString(), QString() }, { QString() } };
    QTest::newRow("quoted separator and break")
        << QStringLiteral("\"a,\r\nb\",\"\"\"\"\r\n") << Rows { { QStringLiteral("a,\r\nb"), QStringLiteral("\"") } };
    // One leading apostrophe comes off and no more: '=1 gives =1, ''x gives 'x, and three
    // apostrophes give two.
    QTest::newRow("guard removed once") << QStringLiteral(
        "'=1,''x,'''\r\n") << Rows { { QStringLiteral("=1"), QStringLiteral("'x"), QStringLiteral("''") } };
    // A short row is returned with the fields it has and is not padded to the header's width, so
    // callers must check the size before indexing.
    QTest::newRow("short row") << QStringLiteral("a,b\r\nc\r\n") << Rows { ab, { QStringLiteral("c") } };
    // Empty text is a successful parse with no rows, not an error.
    QTest::newRow("nothing") << QString() << Rows {};
}

// A parsed row also carries its line number, so the fields are copied out to compare them alone.
void TestCsvCodec::parse()
{
    QFETCH(QString, text);
    QFETCH(Rows, expected);
    QList<CsvCodec::Row> rows;
    QString error;
    QVERIFY2(CsvCodec::parse(text, &rows, &error), qPrintable(error));
    Rows fields;
    for (const CsvCodec::Row &row : std::as_const(rows))
        fields << row.fields;
    QCOMPARE(fields, expected);
}

// A maxRows of -1 sets no limit. Messages count lines from 1.
void TestCsvCodec::refused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("maxRows");
    QTest::addColumn<QString>("error");
    QTest::newRow("unclosed quote") << QStringLiteral("a,b\r\n\"c,d\r\ne,f\r\n") << qsizetype(-1)
                                    << QStringLiteral("line 2: a quoted field is never closed");
    QTest::newRow("text after quote") << QStringLiteral("a,b\r\nc,\"d\"e\r\n") << qsizetype(-1)
                                      << QStringLiteral("line 2: text after a closing quote");
    QTest::newRow("bare quote") << QStringLiteral("a,5\" lamp\r\n") << qsizetype(-1)
                                << QStringLiteral("line 1: a quote inside a field that does not start with one");
    // The header counts towards the limit: h, 1, 2 and 3 are four rows, refused at 3 and read at
    // 4.
    QTest::newRow("too many rows") << QStringLiteral("h\r\n1\r\n2\r\n3\r\n") << qsizetype(3)
                                   << QStringLiteral("more than 3 rows");
}

void TestCsvCodec::refused()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, maxRows);
    QFETCH(QString, error);
    QList<CsvCodec::Row> rows;
    QString said;
    QVERIFY(!CsvCodec::parse(text, &rows, &said, maxRows));
    QCOMPARE(said, error);

    // One row fewer than the limit allows is read.
    if (maxRows > 0)
        QVERIFY(CsvCodec::parse(text, &rows, &said, maxRows + 1));
}

void TestCsvCodec::rowLinesCountQuotedBreaks()
{
    QList<CsvCodec::Row> rows;
    QString error;
    QVERIFY(
        CsvCodec::parse(QStringLiteral("h\r\n\"two\r\nlines\"\r\n\r\n\"three\nmore\rlines\"\nlast\n"), &rows, &error));
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows[0].line, 1);
    QCOMPARE(rows[1].line, 2);
    QCOMPARE(rows[2].line, 5);
    QCOMPARE(rows[3].line, 8);
}

void TestCsvCodec::decodesUtf8()
{
    QString text;
    QString error;
    // The byte-order mark is dropped. The letter d is written as \x64 because a plain d after \xBC
    // would be taken as another digit of that hex escape.
    QVERIFY(CsvCodec::decodeUtf8(QByteArray("\xEF\xBB\xBFserial,name\r\nA1,S\xC3\xBC\x64\r\n"), &text, &error));
    QCOMPARE(text, QStringLiteral("serial,name\r\nA1,Süd\r\n"));
    // The byte FF cannot occur in UTF-8, and it makes the whole decode fail instead of becoming a
    // replacement character.
    QVERIFY(!CsvCodec::decodeUtf8(QByteArray("serial\r\nA1\xFF\r\n"), &text, &error));
    QCOMPARE(error, QStringLiteral("the file is not UTF-8 text"));
}

void TestCsvCodec::separator_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QChar>("separator");
    // The second line holds the other separator, in this row and the next, so a guess that looked
    // past the header line could go wrong.
    QTest::newRow("comma") << QStringLiteral("serial,name\r\nA;1,b") << QChar(u',');
    QTest::newRow("semicolon") << QStringLiteral("serial;name\r\nA,1;b") << QChar(u';');
    // Separators inside quotes are not counted: the one semicolon is part of a field, which leaves
    // the comma.
    QTest::newRow("quoted semicolon") << QStringLiteral("\"a;b\",c") << QChar(u',');
    QTest::newRow("quoted comma") << QStringLiteral("\"a,b\";c") << QChar(u';');
    // With neither separator in the header the answer is a comma, in spite of the semicolon on the
    // next line.
    QTest::newRow("one column") << QStringLiteral("serial\r\nA;1") << QChar(u',');
}

void TestCsvCodec::separator()
{
    QFETCH(QString, header);
    QFETCH(QChar, separator);
    QCOMPARE(CsvCodec::sniffSeparator(header), separator);

    // Read with the separator found, a semicolon inside a field stays in it.
    if (separator == u';') {
        QString csv;
        CsvCodec::appendRow(csv, { QStringLiteral("a;b"), QStringLiteral("=c") }, separator);
        QCOMPARE(csv, QStringLiteral("\"a;b\";'=c\r\n"));
        QList<CsvCodec::Row> rows;
        QString error;
        QVERIFY(CsvCodec::parse(csv, &rows, &error, -1, separator));
        // The extra parentheses keep the commas of the braced list from being read as further
        // macro arguments.
        QCOMPARE(rows[0].fields, (QStringList { QStringLiteral("a;b"), QStringLiteral("=c") }));
    }
}

QTEST_GUILESS_MAIN(TestCsvCodec)
#include "test_csv_codec.moc"
