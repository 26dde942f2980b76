/*
 * Checks the text that Logging writes to standard output, entry by entry. Each test builds a small
 * Logging subclass, starts a StdoutCapture before the first log call, and compares the captured
 * text with the expected prefix, separators and line breaks. The data-driven case covers
 * multi-line messages, and the others cover changing prefixes, the default prefix, custom
 * separators and exceptions.
 */
#include "exceptions.h"
#include "logging.h"
#include "stdout_capture.h"

#include <QtTest>

namespace {

class Named : public Logging {
public:
    QString ip = QStringLiteral("10.0.0.7");

protected:
    QString log_pre() const override { return QStringLiteral("[dev ") + ip + QLatin1Char(']'); }
};

class Plain : public Logging { };

} // namespace

class TestLogging : public QObject {
    Q_OBJECT

private slots:
    void entryLayout_data();
    void entryLayout();
    void prefixFollowsFields();
    void defaultPrefixIsClassName();
    void separator();
    void logExc();
};

void TestLogging::entryLayout_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    QTest::newRow("single line") << "Reboot"
                                 << "[dev 10.0.0.7] Reboot\n";
    // "[dev 10.0.0.7]" is 14 characters: continuation lines start after 15 blanks.
    const QString indent(15, QLatin1Char(' '));
    QTest::newRow("two lines") << "a\nb"
                               << "[dev 10.0.0.7] a\n" + indent + "b\n";
    // A trailing break still opens a second line, so the entry ends with 15 blanks and a newline.
    QTest::newRow("trailing break") << "a\n"
                                    << "[dev 10.0.0.7] a\n" + indent + "\n";
}

void TestLogging::entryLayout()
{
    QFETCH(QString, message);
    QFETCH(QString, expected);
    Named named;
    StdoutCapture capture;
    named.log(message);
    QCOMPARE(capture.text(), expected);
}

void TestLogging::prefixFollowsFields()
{
    Named named;
    StdoutCapture capture;
    named.log();
    // Changing the field between two calls shows that the prefix is built per call; a cached one
    // would still end in 7.
    named.ip = QStringLiteral("10.0.0.8");
    named.log("x", 3, true);
    QCOMPARE(capture.text(), QStringLiteral("[dev 10.0.0.7] \n[dev 10.0.0.8] x 3 True\n"));
}

void TestLogging::defaultPrefixIsClassName()
{
    Plain plain;
    StdoutCapture capture;
    plain.log("hello");
    // Only the ending is compared, which leaves open what stands before the class name in the
    // brackets.
    QVERIFY2(capture.text().endsWith(QStringLiteral("Plain] hello\n")), qPrintable(capture.text()));
}

void TestLogging::separator()
{
    Named named;
    StdoutCapture capture;
    // A null separator joins the values directly into "ab1", while the blank after the prefix
    // stays.
    named.log_sep(QString(), "a", "b", 1);
    QCOMPARE(capture.text(), QStringLiteral("[dev 10.0.0.7] ab1\n"));
}

void TestLogging::logExc()
{
    Named named;
    StdoutCapture capture;
    try {
        throw InvalidDeviceException(QStringLiteral("bad record"));
    } catch (const KTException &) {
        // Neither call is passed the exception, so both run inside the handler, where it is still
        // the current one.
        named.log_exc();
        named.log_exc("context");
    }
    const QStringList lines = capture.lines();
    // The handler catches the base type, yet the entry must name the thrown type.
    QVERIFY(lines.first().startsWith(QStringLiteral("[dev 10.0.0.7] InvalidDeviceException: bad record")));
    QVERIFY(capture.text().contains(
        QStringLiteral("[dev 10.0.0.7] context\n[dev 10.0.0.7] InvalidDeviceException: bad record")));
    // Continuation lines of the description are indented, never bare.
    for (const QString &line : lines)
        QVERIFY2(line.startsWith(QStringLiteral("[dev ")) || line.startsWith(QString(15, QLatin1Char(' '))),
                 qPrintable(line));
}

QTEST_GUILESS_MAIN(TestLogging)
#include "test_logging.moc"
