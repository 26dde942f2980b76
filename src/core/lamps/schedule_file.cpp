/*
 * Turns semicolon-separated text into a ScheduleFile holding either checked events or an error.
 * read() loads a bounded amount of data and passes it to parse(), which sorts the lines into
 * skipped, header and event lines and normalises event cells through timeOfDay() and intensity().
 * Rejections return through failure(), which builds a fresh object, so events gathered before a
 * bad line are dropped with the old one.
 */
#include "core/lamps/schedule_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// hh:mm or hh:mm:ss, one or two digits each.
std::optional<QString> timeOfDay(const QString &text)
{
    static const QRegularExpression shape(u"^(\\d{1,2}):(\\d{1,2})(?::(\\d{1,2}))?$"_s);
    const QRegularExpressionMatch m = shape.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // An omitted seconds group is captured as empty text and counts as 0, so "6:5" comes out as
    // "06:05:00", while "24:00" fits the pattern but fails the range check.
    const int h = m.captured(1).toInt();
    const int min = m.captured(2).toInt();
    const int s = m.captured(3).isEmpty() ? 0 : m.captured(3).toInt();
    if (h > 23 || min > 59 || s > 59)
        return std::nullopt;
    // The lamp takes hours, minutes and seconds; hh:mm gets its seconds here.
    return u"%1:%2:%3"_s.arg(h, 2, 10, QChar(u'0')).arg(min, 2, 10, QChar(u'0')).arg(s, 2, 10, QChar(u'0'));
}

// Digits only: nothing but the number may reach the lamp's query.
std::optional<QString> intensity(const QString &text)
{
    static const QRegularExpression digits(u"^\\d{1,4}$"_s);
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    // Four digits at most means toInt() cannot overflow. Rebuilding the text from the number drops
    // leading zeros: "0050" becomes "50".
    const int value = text.toInt();
    if (value > ScheduleFile::MAX_INTENSITY)
        return std::nullopt;
    return QString::number(value);
}

QString shown(const QString &cell)
{
    return cell.size() > 40 ? u"\"%1…\""_s.arg(cell.left(40)) : u"\"%1\""_s.arg(cell);
}

} // namespace

ScheduleFile ScheduleFile::failure(int line, const QString &why)
{
    ScheduleFile file;
    file.m_errorLine = line;
    // `why` is inserted last, so a percent sign quoted from a cell is not taken for a placeholder.
    file.m_error = line > 0 ? u"line %1: %2"_s.arg(line).arg(why) : why;
    return file;
}

ScheduleFile ScheduleFile::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(0, u"cannot read %1: %2"_s.arg(QFileInfo(path).fileName(), file.errorString()));
    if (file.size() > MAX_BYTES)
        return failure(0, u"%1 is larger than 1 MiB"_s.arg(QFileInfo(path).fileName()));
    // Read one byte past the limit: a pipe or a growing file reports no size.
    const QByteArray contents = file.read(MAX_BYTES + 1);
    // read() hands back whatever it got, so only error() tells a failed read from a short file.
    if (file.error() != QFileDevice::NoError)
        return failure(0, u"cannot read %1: %2"_s.arg(QFileInfo(path).fileName(), file.errorString()));
    if (contents.size() > MAX_BYTES)
        return failure(0, u"%1 is larger than 1 MiB"_s.arg(QFileInfo(path).fileName()));
    return parse(contents);
}

ScheduleFile ScheduleFile::parse(const QByteArray &contents)
{
    ScheduleFile result;
    if (contents.size() > MAX_BYTES)
        return failure(0, u"the file is larger than 1 MiB"_s);
    QString text = QString::fromLocal8Bit(contents);
    // With carriage returns gone, CRLF files end their lines like LF files, which the ";;" test
    // below relies on.
    text.remove(u'\r');
    const QStringList lines = text.split(u'\n');

    // The last header counts, so the channel count of the events is checked at the end.
    QList<int> eventLines;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        const int number = int(i + 1);
        // This comes before the header test, so a row of bare semicolons such as ";;;" is skipped
        // and does not replace the header. A single trailing semicolon is not skipped: on an event
        // line it leaves an empty cell, which intensity() rejects.
        if (line.endsWith(u";;"_s) || line.trimmed().isEmpty())
            continue;
        if (line.startsWith(u';')) {
            result.m_hasHeader = true;
            // ";450;660" splits into "", "450" and "660"; mid(1) drops the empty first cell,
            // leaving two channels. A later header line replaces this one.
            result.m_header = line.split(u';').mid(1);
            continue;
        }
        const QStringList cells = line.split(u';');
        const std::optional<QString> time = timeOfDay(cells.first().trimmed());
        if (!time)
            return failure(number, u"%1 is not a time of day (hh:mm or hh:mm:ss)"_s.arg(shown(cells.first())));
        QStringList event { *time };
        for (qsizetype c = 1; c < cells.size(); ++c) {
            const std::optional<QString> value = intensity(cells.at(c).trimmed());
            if (!value)
                return failure(number, u"%1 is not a whole number from 0 to 1000"_s.arg(shown(cells.at(c))));
            event << *value;
        }
        result.m_events << event;
        // Kept in step with m_events: index e means the same event in both lists.
        eventLines << number;
    }
    if (!result.m_hasHeader)
        return failure(0, u"the file has no header line (;450;660;...)"_s);
    for (qsizetype e = 0; e < result.m_events.size(); ++e) {
        // The first entry is the time. "06:00;0;500" gives three entries and so two intensities,
        // which fails against a header of three channels.
        const qsizetype values = result.m_events.at(e).size() - 1;
        if (values != result.channels())
            return failure(eventLines.at(e),
                           u"%1 intensities, the header has %2 channels"_s.arg(values).arg(result.channels()));
    }
    return result;
}
