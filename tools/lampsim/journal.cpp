/*
 * Appends time-stamped JSON lines to a file opened with open(); until that succeeds, write() drops
 * its entries silently.
 */
#include "journal.h"

#include <QDateTime>
#include <QJsonDocument>

Journal::Journal()
{
    clock.start();
}

bool Journal::open(const QString &path, QString *error)
{
    file.setFileName(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

void Journal::write(const QString &kind, const QString &lamp, QJsonObject fields)
{
    if (!file.isOpen())
        return;
    // The clock is read under the same lock as the write, so no line can carry a smaller "ms" than
    // the one before it.
    std::lock_guard lock(mutex);
    fields.insert(QStringLiteral("t"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    fields.insert(QStringLiteral("ms"), clock.elapsed());
    fields.insert(QStringLiteral("kind"), kind);
    fields.insert(QStringLiteral("lamp"), lamp.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(lamp));
    QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    line.append('\n');
    file.write(line);
}
