#include "core/lamps/m7_blink_thread.h"

#include "core/record_fields.h"

#include <QJsonArray>

namespace {

QString recordText(const DevicePtr &device, const QString &field)
{
    return device ? device->value(field).toString() : QString();
}

} // namespace

M7BlinkThread::M7BlinkThread(QObject *parent, const DevicePtr &device, int blink_intensity, int blink_times)
    : BlinkThread(parent, device, blink_intensity, blink_times)
    , lamp(recordText(device, Field::ip))
    , model(recordText(device, Field::model))
{
}

M7BlinkThread::~M7BlinkThread()
{
    // run() calls into this class: it must be over before this part goes.
    stop(true);
}

QString M7BlinkThread::log_pre() const
{
    return QStringLiteral("[M7BlinkThread %1]").arg(lamp.ip());
}

QVariantList M7BlinkThread::intensitiesFromStatus(const Record &status)
{
    const QVariant root = status.value(QStringLiteral("r"));
    if (root.metaType() != QMetaType::fromType<Record>())
        return {};
    const QVariant j = root.value<Record>().value(QStringLiteral("j"));
    if (j.metaType() != QMetaType::fromType<QString>())
        return {};
    // "<channel>:<intensity>[:...]," per channel; the list ends with a separator.
    QStringList pieces = j.toString().split(QLatin1Char(','));
    pieces.removeLast();
    QVariantList result;
    for (const QString &piece : pieces) {
        const qsizetype first = piece.indexOf(QLatin1Char(':'));
        if (first < 0)
            return {};
        const qsizetype next = piece.indexOf(QLatin1Char(':'), first + 1);
        result << (next < 0 ? piece.mid(first + 1) : piece.mid(first + 1, next - first - 1));
    }
    return result;
}

QVariantList M7BlinkThread::intensitiesFromSid(const QJsonObject &sid)
{
    const QJsonValue settings = sid.value(QLatin1String("light_setting"));
    if (!settings.isArray())
        return {};
    QVariantList result;
    for (const QJsonValue &entry : settings.toArray()) {
        const QJsonValue value = entry.toObject().value(QLatin1String("intensity"));
        result << (value.isUndefined() || value.isNull() ? QVariant() : value.toVariant());
    }
    return result;
}

QVariantList M7BlinkThread::get_intensities()
{
    // A Stop during this read ends it at once: nothing was sent to the lamp yet.
    lamp.setCancelFlag(stopRequestedFlag());
    const QVariantList result = model == QLatin1String("OV") ? intensitiesFromSid(lamp.get_sid().body)
                                                             : intensitiesFromStatus(lamp.get_status().body);
    lamp.setCancelFlag(nullptr);
    return result;
}

void M7BlinkThread::set_intensities(const QVariantList &list)
{
    lamp.set_intensities(list);
}
