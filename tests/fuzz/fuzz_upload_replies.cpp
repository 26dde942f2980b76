// What an M7 lamp answers an upload, on the HTTP route and on its TCP update
// service: a result is a success only where "ok" stands as a word. The file
// name in the multipart head can never add a header line.

#include "core/firmware/uploader.h"

#include <QRegularExpression>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QRegularExpression okWord(QStringLiteral("\\bok\\b"), QRegularExpression::CaseInsensitiveOption);
    static const qsizetype plainLines = Uploader::multipartHead(QStringLiteral("fw.bin")).count("\r\n");
    const QString reply = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    const Uploader::Results tcp = Uploader::parse_responses_tcp(reply);
    if (!tcp.oks.isEmpty() && !okWord.match(reply).hasMatch())
        __builtin_trap();
    const Uploader::Results web = Uploader::parse_results_web(reply);
    if (!web.oks.isEmpty() && !okWord.match(reply).hasMatch())
        __builtin_trap();

    const QByteArray head = Uploader::multipartHead(reply);
    if (head.count("\r\n") != plainLines || head.count('\n') != plainLines || head.count('\r') != plainLines)
        __builtin_trap();
    return 0;
}
