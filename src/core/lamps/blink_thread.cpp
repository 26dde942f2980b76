#include "core/lamps/blink_thread.h"

#include "core/record_fields.h"
#include "core/thread_stopper.h"

#include <exception>

namespace {

QStringList wavelengthsOf(const DevicePtr &device)
{
    const QVariant value = device ? device->value(Field::wavelengths) : QVariant();
    return value.isValid() ? value.toStringList() : QStringList();
}

} // namespace

BlinkThread::BlinkThread(QObject *parent, const DevicePtr &device, int blink_intensity, int blink_times)
    : QThread(parent)
    , intensity(intensityText(blink_intensity))
    , wavelengths(wavelengthsOf(device))
    , times(repeatCounter(blink_times))
    , m_deviceId(device ? device->id() : -1)
{
}

BlinkThread::~BlinkThread()
{
    stop(true);
}

QString BlinkThread::intensityText(int blink_intensity)
{
    switch (blink_intensity) {
    case LOW:
        return QStringLiteral("300");
    case MEDIUM:
        return QStringLiteral("700");
    default:
        return QStringLiteral("1000");
    }
}

int BlinkThread::repeatCounter(int blink_times)
{
    switch (blink_times) {
    case TENTIMES:
        return 10;
    case INFINITE:
        return -1;
    default:
        return 0;
    }
}

std::optional<QStringList> BlinkThread::blinkList(const QStringList &wavelengths, const QString &intensity)
{
    QStringList list;
    for (const QString &text : wavelengths) {
        bool ok = false;
        const int wavelength = text.trimmed().toInt(&ok);
        if (!ok)
            return std::nullopt;
        list << (wavelength >= 450 || wavelength == 0 ? intensity : QStringLiteral("0"));
    }
    return list;
}

void BlinkThread::stop(bool wait)
{
    m_stopRequested = true;
    m_running = false;
    if (wait)
        ThreadStopper::stop(this);
}

bool BlinkThread::readable(const QVariantList &list) const
{
    if (list.isEmpty() || list.size() != wavelengths.size())
        return false;
    for (const QVariant &value : list) {
        bool ok = false;
        if (value.isValid())
            value.toString().trimmed().toInt(&ok);
        if (!ok)
            return false;
    }
    return true;
}

void BlinkThread::cycle()
{
    set_intensities(QVariantList(intensities.size(), QStringLiteral("0")));
    msleep(m_phaseMs);
    set_intensities(blink_intensities);
    msleep(m_phaseMs);
    if (times == 0)
        m_running = false;
    else if (times > 0)
        --times;
}

void BlinkThread::run()
{
    try {
        intensities = get_intensities();
    } catch (const std::exception &) {
        intensities.clear();
    }
    // Restoring a list that was never read would leave the lamp dark or at
    // the blink level; such a lamp is not blinked at all.
    if (!readable(intensities)) {
        log("Current intensities of the lamp cannot be read, not blinking it:", intensities);
        emit done();
        return;
    }
    try {
        const std::optional<QStringList> list = blinkList(wavelengths, intensity);
        if (!list) {
            log("A wavelength is not a whole number, not blinking the lamp:", wavelengths);
        } else {
            blink_intensities.clear();
            for (const QString &value : *list)
                blink_intensities << value;
            m_running = true;
            while (m_running && !m_stopRequested)
                cycle();
        }
    } catch (const std::exception &) {
        log_exc("Blink failed");
    }
    try {
        set_intensities(intensities);
    } catch (const std::exception &) {
        log_exc("Restore failed");
    }
    m_running = false;
    emit done();
}
