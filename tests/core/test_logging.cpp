/*
 * Logs entries through small Logging subclasses and compares what arrives on the captured standard
 * output, on the standard error and in the log file with the exact text expected. The log file,
 * the choice of console and the batching are set on Logging as a whole, not on one object, so they
 * outlast the test that sets them and have to be put back for the next one. The file tests hand
 * Logging a LogFile in a temporary folder, take it away again and read the lines back, parting
 * stamp from text with STAMPED. The last test forks, since it looks at what a process leaves
 * behind when it dies.
 */
#include "core/exceptions.h"
#include "core/log_file.h"
#include "core/logging.h"
#include "stdout_capture.h"

#include <QtTest>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class Named : public Logging {
public:
    QString ip = QStringLiteral("10.0.0.7");

protected:
    // Built from the field at the time of the call, so a changed address shows in the next entry.
    QString log_pre() const override { return QStringLiteral("[dev ") + ip + QLatin1Char(']'); }
};

// Keeps the prefix of the base class. The unnamed namespace is part of the class name there, which
// gives "[(anonymous namespace)::Plain]".
class Plain : public Logging { };

} // namespace

class TestLogging : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls the slot with the _data ending first, then runs the test once for each row it
    // added.
    void entryLayout_data();
    void entryLayout();
    void prefixFollowsFields();
    void defaultPrefixIsClassName();
    void separator();
    void logExc();
    void fileHasTheConsoleLinesStamped();
    void fileRotates_data();
    void fileRotates();
    void fileInFolderOfItsOwn();
    void unwritableFileLeavesTheConsole();
    void consoleChoice_data();
    void consoleChoice();
    void batchedLinesAllInOrderAfterTheTurn();
    void batchedLinesWrittenAsTheProcessEnds_data();
    void batchedLinesWrittenAsTheProcessEnds();

private:
    static QStringList fileLines(const QString &path);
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
    // A break at the end opens a second, empty line: it comes out as the 15 blanks and a line
    // break, not as nothing.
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
    // The whole captured text is compared, so an extra blank or a second line break would fail
    // too.
    QCOMPARE(capture.text(), expected);
}

void TestLogging::prefixFollowsFields()
{
    Named named;
    StdoutCapture capture;
    // With no arguments there is still an entry: the prefix, one blank and the line break.
    named.log();
    named.ip = QStringLiteral("10.0.0.8");
    // Arguments of different types are joined with one blank, and a true boolean is written as
    // True.
    named.log("x", 3, true);
    QCOMPARE(capture.text(), QStringLiteral("[dev 10.0.0.7] \n[dev 10.0.0.8] x 3 True\n"));
}

void TestLogging::defaultPrefixIsClassName()
{
    Plain plain;
    StdoutCapture capture;
    plain.log("hello");
    // Only the end is compared, as the class name comes with its namespace in front.
    QVERIFY2(capture.text().endsWith(QStringLiteral("Plain] hello\n")), qPrintable(capture.text()));
}

void TestLogging::separator()
{
    Named named;
    StdoutCapture capture;
    // The first argument is the separator. An empty one joins the values to "ab1" but leaves the
    // blank after the prefix alone.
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
        // The exception is not passed in, so log_exc() has to be called while one is being
        // handled, that is, inside the catch block.
        named.log_exc();
        // With an argument, the context becomes an entry of its own, prefix included, ahead of the
        // description.
        named.log_exc("context");
    }
    const QStringList lines = capture.lines();
    QVERIFY(lines.first().startsWith(QStringLiteral("[dev 10.0.0.7] InvalidDeviceException: bad record")));
    QVERIFY(capture.text().contains(
        QStringLiteral("[dev 10.0.0.7] context\n[dev 10.0.0.7] InvalidDeviceException: bad record")));
    // Continuation lines of the description are indented, never bare.
    for (const QString &line : lines)
        QVERIFY2(line.startsWith(QStringLiteral("[dev ")) || line.startsWith(QString(15, QLatin1Char(' '))),
                 qPrintable(line));
}

// The lines of a file without their breaks. A file that cannot be opened gives an empty list,
// which the callers' checks on the count then catch.
QStringList TestLogging::fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Splitting "a\nb\n" gives "a", "b" and an empty piece after the last break. That piece is
    // dropped below, so that the size is the number of lines; an empty file gives none.
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    return lines;
}

// ISO 8601, to the millisecond, with the offset from UTC (or Z).
static const QRegularExpression
    STAMPED(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(?:Z|[+-]\\d\\d:\\d\\d)) (.*)$"));

void TestLogging::fileHasTheConsoleLinesStamped()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tessaro.log"));
    auto file = std::make_unique<LogFile>(path);
    QVERIFY2(file->open(), qPrintable(file->errorString()));
    Logging::setLogFile(std::move(file));
    QCOMPARE(Logging::logFilePath(), path);
    // One millisecond to spare on either side, since the stamps hold whole milliseconds.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    StdoutCapture capture;
    Named named;
    named.log("Reboot");
    named.log("two\nlines");
    Logging::plain("QtCore version:", 6);
    const QStringList console = capture.lines();
    // Taken away before the file is read, so that it holds the entries above and nothing logged
    // later.
    Logging::setLogFile(nullptr);
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);
    QCOMPARE(Logging::logFilePath(), QString());

    const QStringList lines = fileLines(path);
    // Three calls make four lines here, as the entry with a break gives two. The stamp therefore
    // belongs to the line, not to the entry.
    QCOMPARE(lines.size(), console.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = STAMPED.match(lines.at(i));
        QVERIFY2(match.hasMatch(), qPrintable(lines.at(i)));
        // The console line itself, continuation indent and all.
        QCOMPARE(match.captured(2), console.at(i));
        // The offset is read along with the time, so the comparison is between instants and holds
        // in whatever time zone the test runs.
        const QDateTime when = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
        QVERIFY2(when.isValid() && when >= before && when <= after, qPrintable(match.captured(1)));
    }
    // Index 2 is the second half of "two\nlines": even in the file, the indent follows the stamp.
    QCOMPARE(console.at(2), QString(15, QLatin1Char(' ')) + QStringLiteral("lines"));
}

void TestLogging::fileRotates_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<bool>("fullBeforeOpen");
    // The count includes the file being written: three means the current one with .1 and .2 beside
    // it.
    QTest::newRow("three files") << 3 << false;
    // With a single file there is no numbered one to move to, so older entries are given up when
    // it is full.
    QTest::newRow("one file") << 1 << false;
    QTest::newRow("full from the last run") << 3 << true;
}

void TestLogging::fileRotates()
{
    QFETCH(int, files);
    QFETCH(bool, fullBeforeOpen);
    // Small enough to rotate many times. A stamped line is about 55 bytes (a 29 character stamp
    // with a numeric offset, a blank, 24 of text and the break), so some seven fit in 400 bytes
    // and 100 entries far outrun three files.
    constexpr qint64 maxBytes = 400;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tessaro.log"));
    if (fullBeforeOpen) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // 401 bytes, one past the limit. The QFile closes at the end of this block, so the content
        // is on disk before LogFile looks at its size.
        QVERIFY(old.write(QByteArray(maxBytes, 'x') + '\n') > 0);
    }
    auto file = std::make_unique<LogFile>(path, maxBytes, files);
    QVERIFY2(file->open(), qPrintable(file->errorString()));
    if (fullBeforeOpen) {
        // A full file is moved aside at once, not written on.
        QCOMPARE(QFileInfo(path).size(), 0);
        QCOMPARE(QFileInfo(path + QStringLiteral(".1")).size(), maxBytes + 1);
    }
    Logging::setLogFile(std::move(file));
    {
        StdoutCapture quiet;
        Named named;
        for (int i = 0; i < 100; ++i)
            named.log(QStringLiteral("entry %1").arg(i, 3, 10, QLatin1Char('0')));
    }
    Logging::setLogFile(nullptr);

    // Exactly `files` files, none past the limit, the newest entries in order
    // from the oldest file to the current one, nothing lost in between.
    QStringList names = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    // Built in the order the folder listing sorts by name: the bare name first, then .1, .2.
    QStringList expected = { QStringLiteral("tessaro.log") };
    for (int n = 1; n < files; ++n)
        expected << QStringLiteral("tessaro.log.%1").arg(n);
    QCOMPARE(names, expected);
    QStringList entries;
    // The highest number is the oldest file, so counting down to 0, the current file, reads the
    // entries in the order they were logged.
    for (int n = files - 1; n >= 0; --n) {
        const QString name = n == 0 ? path : path + QLatin1Char('.') + QString::number(n);
        // This also shows that the 401 bytes of an earlier run have been pushed out by now, as
        // that file would be over the limit.
        QVERIFY2(QFileInfo(name).size() <= maxBytes, qPrintable(name));
        // A file moved aside must have been filled first: one that lacks room for a line of 55
        // bytes holds over 340 of its 400. The current file may be nearly empty and is left out.
        if (n > 0)
            QVERIFY2(QFileInfo(name).size() > maxBytes / 2, qPrintable(name));
        for (const QString &line : fileLines(name))
            entries << STAMPED.match(line).captured(2);
    }
    // For three files more than 10 entries, for one file at least one. It comes before constLast()
    // and constFirst(), which need a list that is not empty.
    QVERIFY(entries.size() > (files - 1) * 5);
    QCOMPARE(entries.constLast(), QStringLiteral("[dev 10.0.0.7] entry 099"));
    // How far back the files reach depends on the length of the stamp, so the first number is
    // read, not assumed: from "entry 086" it is 86, and the following lines must then count up
    // without a gap.
    const int first = entries.constFirst().section(QLatin1Char(' '), -1).toInt();
    for (qsizetype i = 0; i < entries.size(); ++i)
        QCOMPARE(entries.at(i), QStringLiteral("[dev 10.0.0.7] entry %1").arg(first + i, 3, 10, QLatin1Char('0')));
}

void TestLogging::fileInFolderOfItsOwn()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state/tessaro/tessaro.log"));
    // Neither "state" nor "tessaro" exists yet, so open() has to make both folders.
    LogFile file(path);
    QVERIFY2(file.open(), qPrintable(file.errorString()));
    // The permission bits without the file type. A path that cannot be examined gives -1, which
    // matches no expected mode.
    const auto mode = [](const QString &name) {
        struct stat info = {};
        return ::stat(QFile::encodeName(name).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    };
    // Whatever the umask: the folders made here and the file are the user's alone.
    QCOMPARE(mode(dir.filePath(QStringLiteral("state"))), 0700);
    QCOMPARE(mode(dir.filePath(QStringLiteral("state/tessaro"))), 0700);
    QCOMPARE(mode(path), 0600);

    qputenv("XDG_STATE_HOME", dir.path().toUtf8());
    QCOMPARE(LogFile::defaultPath(), dir.path() + QStringLiteral("/tessaro/tessaro.log"));
    // A relative value is ignored, as XDG has it.
    qputenv("XDG_STATE_HOME", "relative/state");
    QCOMPARE(LogFile::defaultPath(), QDir::homePath() + QStringLiteral("/.local/state/tessaro/tessaro.log"));
    qunsetenv("XDG_STATE_HOME");
    QCOMPARE(LogFile::defaultPath(), QDir::homePath() + QStringLiteral("/.local/state/tessaro/tessaro.log"));
}

void TestLogging::unwritableFileLeavesTheConsole()
{
    if (::access("/dev/full", W_OK) != 0)
        QSKIP("no /dev/full here");
    // /dev/full opens like an ordinary file but fails writes as if the disk were full, so open()
    // succeeds and the trouble starts with the first line logged.
    auto file = std::make_unique<LogFile>(QStringLiteral("/dev/full"));
    QVERIFY2(file->open(), qPrintable(file->errorString()));
    Logging::setLogFile(std::move(file));
    StdoutCapture capture;
    Plain plain;
    plain.log("first");
    plain.log("second");
    // Both lines on the console, and one word that the file was given up.
    const QStringList lines = capture.lines();
    // Three lines and no more: the notice comes after the line whose writing failed and is not
    // repeated for the second.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(0).endsWith(QStringLiteral("] first")));
    QVERIFY2(lines.at(1).startsWith(QStringLiteral("Stopped writing the log file: cannot write to /dev/full")),
             qPrintable(lines.at(1)));
    QVERIFY(lines.at(2).endsWith(QStringLiteral("] second")));
    // Logging has let go of the file by itself, so no setLogFile(nullptr) is needed here.
    QCOMPARE(Logging::logFilePath(), QString());
}

namespace {

// What the process writes to its standard error while the object lives.
class StderrCapture {
public:
    // Points the standard error descriptor at a temporary file and keeps a duplicate of the old
    // one. The flush comes first, so that text buffered earlier still goes to the old target.
    StderrCapture()
    {
        std::fflush(stderr);
        char name[] = "/tmp/tessaro-stderr-XXXXXX";
        m_fd = mkstemp(name);
        // The name goes at once, while the open descriptor keeps the content until it is closed,
        // so nothing is left behind even if the test dies.
        unlink(name);
        m_saved = dup(STDERR_FILENO);
        dup2(m_fd, STDERR_FILENO);
    }
    // Flushes while the descriptor still points at the temporary file. After the switch back,
    // buffered text would land on the real standard error.
    ~StderrCapture()
    {
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        close(m_fd);
    }
    // Can be called while capturing goes on. The duplicated descriptors share one offset: seeking
    // to the end leaves it where the next write belongs, and pread() does not move it. A failed
    // seek or read counts as 0 bytes and gives an empty string.
    QString text() const
    {
        std::fflush(stderr);
        QByteArray data(qMax<off_t>(lseek(m_fd, 0, SEEK_END), 0), '\0');
        data.truncate(qMax<ssize_t>(pread(m_fd, data.data(), size_t(data.size()), 0), 0));
        return QString::fromUtf8(data);
    }

private:
    int m_fd = -1;
    // The standard error as it was before. Both descriptors belong to the object, which closes
    // them.
    int m_saved = -1;
};

} // namespace

void TestLogging::consoleChoice_data()
{
    QTest::addColumn<int>("console");
    QTest::addColumn<bool>("toStdout");
    QTest::addColumn<bool>("toStderr");
    QTest::newRow("standard output") << int(Logging::Console::STDOUT) << true << false;
    QTest::newRow("standard error") << int(Logging::Console::STDERR) << false << true;
    QTest::newRow("none") << int(Logging::Console::NONE) << false << false;
}

// Commands whose standard output is their result keep log lines out of it;
// the log file gets every line whatever the console.
void TestLogging::consoleChoice()
{
    QFETCH(int, console);
    QFETCH(bool, toStdout);
    QFETCH(bool, toStderr);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tessaro.log"));
    auto file = std::make_unique<LogFile>(path);
    QVERIFY2(file->open(), qPrintable(file->errorString()));
    Logging::setLogFile(std::move(file));
    QString out;
    QString err;
    {
        StdoutCapture capturedOut;
        StderrCapture capturedErr;
        // Set once both captures stand, so that a line sent to the wrong console is seen as well.
        Logging::setConsole(Logging::Console(console));
        Plain plain;
        plain.log("scanning");
        Logging::plain("QtCore version:", 6);
        // Back to the usual console before the checks below, which leave the function when they
        // fail.
        Logging::setConsole(Logging::Console::STDOUT);
        out = capturedOut.text();
        err = capturedErr.text();
    }
    Logging::setLogFile(nullptr);
    QCOMPARE(out.contains(QStringLiteral("] scanning")), toStdout);
    QCOMPARE(out.contains(QStringLiteral("QtCore version: 6")), toStdout);
    QCOMPARE(err.contains(QStringLiteral("] scanning")), toStderr);
    QCOMPARE(err.contains(QStringLiteral("QtCore version: 6")), toStderr);
    // Two lines in each row, also in the one with no console.
    QCOMPARE(fileLines(path).size(), 2);

    // A plain return, not a skip, as the checks above have already been made.
    if (::access("/dev/full", W_OK) != 0)
        return;
    // A file given up with no console: that much is still said, on the standard error.
    auto full = std::make_unique<LogFile>(QStringLiteral("/dev/full"));
    QVERIFY(full->open());
    Logging::setLogFile(std::move(full));
    {
        StderrCapture capturedErr;
        Logging::setConsole(Logging::Console(console));
        Plain().log("lost");
        Logging::setConsole(Logging::Console::STDOUT);
        err = capturedErr.text();
    }
    // True for the standard error and for no console. With standard output chosen the notice goes
    // there, so the standard error must stay free of it.
    QCOMPARE(err.contains(QStringLiteral("Stopped writing the log file")), toStderr || !toStdout);
}

// Held lines reach the console after the turn, every one of them once, in
// the order they were logged: each thread's own in its order, a line longer
// than what is held at once in its place, and lines from before a change of
// console on the old console.
void TestLogging::batchedLinesAllInOrderAfterTheTurn()
{
    StdoutCapture capture;
    Plain plain;
    Logging::setConsoleBatched(true);
    plain.log("first");
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // The number is captured by value, as the loop goes on changing its own while the threads
        // run.
        threads.emplace_back([t] {
            Named named;
            named.ip = QStringLiteral("thread-%1").arg(t);
            for (int i = 0; i < 500; ++i)
                named.log(QStringLiteral("line %1").arg(i));
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // 100 KiB, more than is held at once, so this line cannot just join the others in waiting.
    const QString longLine(100 * 1024, QLatin1Char('x'));
    plain.log(longLine);
    plain.log("after the long one");
    // Read before the event loop has turned; the lines still held are missing from it.
    const QString beforeTurn = capture.text();
    // This is the turn that writes the held lines. The threads are joined by now, so no line can
    // come in after it.
    QCoreApplication::processEvents();
    const QStringList lines = capture.lines();
    Logging::setConsoleBatched(false);

    // Held until the turn ended, but for what had to make room for the long line.
    QVERIFY(!beforeTurn.contains(QStringLiteral("after the long one")));
    // The first line, 500 from each of three threads, then the long one and the one after it:
    // 1503.
    QCOMPARE(lines.size(), 1 + 3 * 500 + 2);
    QCOMPARE(lines.first(), QStringLiteral("[(anonymous namespace)::Plain] first"));
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("[(anonymous namespace)::Plain] ") + longLine);
    QCOMPARE(lines.last(), QStringLiteral("[(anonymous namespace)::Plain] after the long one"));
    for (int t = 0; t < 3; ++t) {
        const QString prefix = QStringLiteral("[dev thread-%1] line ").arg(t);
        // Lines of different threads may mix, so each thread is counted on its own. A lost,
        // doubled or swapped line makes the number differ from the one expected next.
        int next = 0;
        for (const QString &line : lines) {
            if (!line.startsWith(prefix))
                continue;
            QCOMPARE(line, prefix + QString::number(next));
            ++next;
        }
        QCOMPARE(next, 500);
    }

    // A change of console writes what is held first, where it was meant to go.
    StderrCapture err;
    Logging::setConsoleBatched(true);
    plain.log("to the standard output");
    // The line before this call is still held, and has to go to standard output before the switch
    // takes effect.
    Logging::setConsole(Logging::Console::STDERR);
    plain.log("to the standard error");
    QCoreApplication::processEvents();
    Logging::setConsoleBatched(false);
    Logging::setConsole(Logging::Console::STDOUT);
    // The capture still holds the first part of the test, so only the end is compared; the
    // standard error was captured afresh and is compared whole.
    QVERIFY(capture.text().endsWith(QStringLiteral("[(anonymous namespace)::Plain] to the standard output\n")));
    QCOMPARE(err.text(), QStringLiteral("[(anonymous namespace)::Plain] to the standard error\n"));
}

void TestLogging::batchedLinesWrittenAsTheProcessEnds_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("exit") << "exit";
    QTest::newRow("abort") << "abort";
    QTest::newRow("segmentation fault") << "segv";
    QTest::newRow("bus error") << "bus";
}

// A process that ends before its loop turns again still writes its lines:
// at exit, and from the fault handler when it dies.
void TestLogging::batchedLinesWrittenAsTheProcessEnds()
{
    QFETCH(QString, end);
#if defined(__SANITIZE_ADDRESS__)
    // The forked children's deliberate faults and their exit would be
    // reported by the sanitizer as faults and leaks of the test itself.
    QSKIP("forked children that fault are the sanitizer's to report");
#endif
    int pipeFds[2];
    QVERIFY(pipe(pipeFds) == 0);
    // The child gets a copy of the output buffer. Text left in it would be written by both
    // processes, and the child's copy would turn up in the pipe.
    std::fflush(stdout);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    // No test macros in the child: a failing one would return into the test runner and carry on
    // with the tests in a second process.
    if (child == 0) {
        close(pipeFds[0]);
        dup2(pipeFds[1], STDOUT_FILENO);
        Logging::setConsoleBatched(true);
        Plain plain;
        for (int i = 0; i < 100; ++i)
            plain.log(QStringLiteral("held %1").arg(i));
        // std::exit() runs the exit handlers and the destructors of static objects, which _exit()
        // would skip.
        if (end == QLatin1String("exit"))
            std::exit(0);
        if (end == QLatin1String("abort"))
            std::abort();
        raise(end == QLatin1String("segv") ? SIGSEGV : SIGBUS);
        // Reached only if the signal did not end the process. The parent then sees an ordinary
        // exit and fails the check for a signal.
        _exit(3);
    }
    // As long as the parent holds a write end open, read() below never reports the end of the
    // output.
    close(pipeFds[1]);
    QByteArray output;
    char buffer[4096];
    // Reads to the end before waiting for the child, which could otherwise block on a full pipe
    // while the parent waits for it.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, n);
    close(pipeFds[0]);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    if (end == QLatin1String("exit")) {
        QVERIFY(WIFEXITED(status));
    } else {
        // The fault still ends the process as it would have.
        QVERIFY(WIFSIGNALED(status));
        // A handler that wrote the lines and then simply exited would hide the crash, so the very
        // signal raised must be the one that ended the child.
        QCOMPARE(WTERMSIG(status),
                 end == QLatin1String("abort")      ? SIGABRT
                     : end == QLatin1String("segv") ? SIGSEGV
                                                    : SIGBUS);
    }
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Exactly 100: lines written both by the handler and on the way out would show up as more.
    QCOMPARE(lines.size(), 100);
    for (int i = 0; i < 100; ++i)
        QCOMPARE(lines.at(i), QStringLiteral("[(anonymous namespace)::Plain] held %1").arg(i));
}

// Provides the QCoreApplication, without a GUI, whose event loop the batched lines wait for.
QTEST_GUILESS_MAIN(TestLogging)
#include "test_logging.moc"
