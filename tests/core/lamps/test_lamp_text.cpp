// Lamp-supplied text on its way into a log line or a label: escaped and cut.

#include "core/lamps/lamp_text.h"

#include <QtTest>

class TestLampText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void shown_data();
    void shown();
    void floodIsCutWithTheCount();
};

void TestLampText::shown_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << QStringLiteral("OK\\driver 2") << QStringLiteral("OK\\driver 2");
    QTest::newRow("line ends and tab") << QStringLiteral("ERROR\tbroken\r\n>")
                                       << QStringLiteral("ERROR\\tbroken\\r\\n>");
    QTest::newRow("terminal escape") << QStringLiteral("\x1b[2J\x07") << QStringLiteral("\\x1b[2J\\x07");
    QTest::newRow("C1 and DEL") << QString(QChar(0x85)) + QChar(0x7f) << QStringLiteral("\\x85\\x7f");
    QTest::newRow("bidi override") << QString(QChar(0x202e)) + QStringLiteral("txt") << QStringLiteral("\\u202etxt");
    QTest::newRow("lone surrogate") << QString(QChar(0xd800)) << QStringLiteral("\\ud800");
    QTest::newRow("letters beyond ASCII")
        << QStringLiteral("Nord 1 – Gewächshaus 🌱") << QStringLiteral("Nord 1 – Gewächshaus 🌱");
    const QString exact(LampText::SHOWN_CHARS, QLatin1Char('a'));
    QTest::newRow("exactly the limit") << exact << exact;
}

void TestLampText::shown()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(LampText::shown(text), expected);
}

void TestLampText::floodIsCutWithTheCount()
{
    // A megabyte of shell output, as a flooding lamp gives it.
    const QString flood = QString(1 << 20, QLatin1Char('x')) + QStringLiteral("\r\n>");
    const QString shown = LampText::shown(flood);
    QCOMPARE(shown, QString(200, QLatin1Char('x')) + QStringLiteral("… (%1 more bytes)").arg((1 << 20) - 200 + 3));

    // Escapes count toward the limit; the count is of the text's own UTF-8 bytes.
    const QString controls = QString(150, QLatin1Char('\x01')) + QStringLiteral("ü");
    const QString cut = LampText::shown(controls);
    QCOMPARE(cut, QStringLiteral("\\x01").repeated(50) + QStringLiteral("… (102 more bytes)"));
}

QTEST_GUILESS_MAIN(TestLampText)
#include "test_lamp_text.moc"
