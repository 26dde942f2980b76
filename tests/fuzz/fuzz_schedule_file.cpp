// A schedule file chosen by the operator: whatever it holds, a file that
// passes the check yields only events a lamp command can take.

#include "core/lamps/schedule_file.h"

#include <QRegularExpression>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QRegularExpression time(QStringLiteral("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$"));
    const ScheduleFile file = ScheduleFile::parse(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!file.ok())
        return 0;
    for (const QStringList &event : file.events()) {
        if (event.size() != file.channels() + 1 || !time.match(event.first()).hasMatch())
            __builtin_trap();
        for (qsizetype i = 1; i < event.size(); ++i) {
            bool number = false;
            const int value = event.at(i).toInt(&number);
            if (!number || value < 0 || value > ScheduleFile::MAX_INTENSITY)
                __builtin_trap();
        }
    }
    return 0;
}
