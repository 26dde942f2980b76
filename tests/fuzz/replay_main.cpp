// Replays inputs through a fuzz target without libFuzzer: every file named on
// the command line, or every file below a named folder. Used by the ordinary
// build so that a corpus (and each crash input once mended) stays a test.

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

QStringList inputsOf(const QString &path)
{
    if (!QFileInfo(path).isDir())
        return { path };
    QStringList files;
    QDirIterator it(path, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList files;
    for (const QString &arg : app.arguments().mid(1))
        files << inputsOf(arg);
    if (files.isEmpty()) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    qint64 slowestNs = 0;
    QString slowest;
    for (const QString &file : files) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file));
            return 1;
        }
        const QByteArray data = f.readAll();
        QElapsedTimer timer;
        timer.start();
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()));
        if (timer.nsecsElapsed() > slowestNs) {
            slowestNs = timer.nsecsElapsed();
            slowest = file;
        }
    }
    // Figures, not a verdict: a slow machine must not fail the test.
    std::printf("replayed %lld inputs; slowest %.1f ms (%s)\n", static_cast<long long>(files.size()),
                double(slowestNs) / 1e6, qPrintable(QFileInfo(slowest).fileName()));
    return 0;
}
