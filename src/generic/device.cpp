#include "generic/device.h"

#include "exceptions.h"
#include "generic/infofetcher.h"

#include <QDateTime>
#include <QHash>
#include <QThread>
#include <stdexcept>

namespace {

const QString kDevice = QStringLiteral("device");
const QString kIp = QStringLiteral("ip");
const QString kIpEnet = QStringLiteral("ip_enet");
const QString kIpWifi = QStringLiteral("ip_wifi");
const QString kIpWifiDisco = QStringLiteral("ip_wifi_disco");
const QString kIpEthDisco = QStringLiteral("ip_eth_disco");
const QString kStatus = QStringLiteral("status");

constexpr qint64 kUpdateIntervalMsecs = 10 * 1000;

// Queued signals carry devices and records between the pipeline threads.
const int kDevicePtrType = qRegisterMetaType<DevicePtr>("DevicePtr");
const int kRecordType = qRegisterMetaType<Record>("Record");

// Maps a field name to its position in fieldNames(), which is also its slot in every Data's
// m_values. Built once on first use; C++ makes that initialisation thread-safe, and afterwards the
// hash is only read.
const QHash<QString, int> &fieldIndex()
{
    static const QHash<QString, int> index = [] {
        QHash<QString, int> result;
        const QStringList &names = Data::fieldNames();
        for (int i = 0; i < names.size(); ++i)
            result.insert(names.at(i), i);
        return result;
    }();
    return index;
}

// An address with no text never counts as the address another one is compared with.
bool sameAddress(const QVariant &a, const QVariant &b)
{
    return !isEmptyValue(a) && b.isValid() && a.toString() == b.toString();
}

const Record &validated(const Record &initial)
{
    const bool hasMac = !isEmptyValue(initial.value(QStringLiteral("mac_eth_disco")))
        || !isEmptyValue(initial.value(QStringLiteral("mac_wifi_disco")));
    if (initial.isEmpty() || !hasMac || isEmptyValue(initial.value(QStringLiteral("fw_ver"))))
        throw InvalidDeviceException(QStringLiteral("This is not a valid device, it does not contain necessary "
                                                    "information such as MAC adress and firmware version."));
    return initial;
}

// Lowers everything after the first character: "REBOOTING" becomes "Rebooting".
QString capitalized(const QString &text)
{
    if (text.isEmpty())
        return text;
    return text.left(1).toUpper() + text.mid(1).toLower();
}

} // namespace

// ---------------------------------------------------------------------------
// Data

const QStringList &Data::fieldNames()
{
    static const QStringList names = {
        QStringLiteral("mac_wifi_disco"), QStringLiteral("mac_eth_disco"),
        QStringLiteral("mac_enet"),       QStringLiteral("ip_enet"),
        QStringLiteral("mac_wifi"),       QStringLiteral("uptime"),
        QStringLiteral("ip_wifi"),        QStringLiteral("ip"),
        QStringLiteral("ip_eth_disco"),   QStringLiteral("ip_wifi_disco"),
        QStringLiteral("use_dhcp"),       QStringLiteral("netmask"),
        QStringLiteral("gateway"),        QStringLiteral("dns"),
        QStringLiteral("fw_ver"),         QStringLiteral("hardware_id"),
        QStringLiteral("serial_nr"),      QStringLiteral("on_schedule"),
        QStringLiteral("mode"),           QStringLiteral("master_ip"),
        QStringLiteral("group_id"),       QStringLiteral("group_name"),
        QStringLiteral("multicastIP"),    QStringLiteral("name"),
        QStringLiteral("status"),         QStringLiteral("model"),
        QStringLiteral("wavelengths"),    QStringLiteral("intensities"),
        QStringLiteral("wifi_status"),    QStringLiteral("wifi_ssid"),
        QStringLiteral("wifi_db"),        QStringLiteral("wifi_aps"),
        QStringLiteral("latest"),         QStringLiteral("assembly_number"),
    };
    return names;
}

bool Data::isField(const QString &name)
{
    return fieldIndex().contains(name);
}

Data::Data(QuorvDevice *device, const Record &initial)
    : m_device(device)
    , m_values(fieldNames().size())
{
    // m_values already has one absent entry per field at this point, which update() relies on
    // because it writes by index.
    update(initial);
}

void Data::update(const Record &record)
{
    const Record adjusted = ip_adjust(record);
    const QHash<QString, int> &index = fieldIndex();
    for (const auto &[key, value] : adjusted) {
        if (key == kDevice)
            throw std::invalid_argument("Can not change device attribute on data");
        const auto it = index.constFind(key);
        if (it == index.constEnd())
            throw std::invalid_argument(("Data has no attribute " + key).toStdString());
        QVariant &current = m_values[it.value()];
        if (current != value)
            current = value;
    }
}

Record Data::ip_adjust(const Record &record) const
{
    Record adjusted = record;

    // The wired address the lamp has, as far as we know.
    QVariant wired;
    if (record.contains(kIpEnet))
        wired = record.value(kIpEnet);
    else if (!isEmptyValue(value(kIpEnet)))
        wired = value(kIpEnet);

    if (record.contains(kIpWifi)) {
        const QVariant wifi = record.value(kIpWifi);
        if (wifi.isValid() && wifi.toString() == QLatin1String("0.0.0.0")) {
            // The lamp reports no wireless address: use the one its reply came from.
            if (!isEmptyValue(value(kIpWifiDisco)))
                adjusted.set(kIpWifi, value(kIpWifiDisco));
            else if (record.contains(kIpWifiDisco))
                adjusted.set(kIpWifi, record.value(kIpWifiDisco));
            else
                adjusted.remove(kIpWifi);
        }
        if (!isEmptyValue(wifi) && sameAddress(wifi, value(kIpWifiDisco)) && record.contains(kIp)
            && !sameAddress(wired, record.value(kIp)) && !sameAddress(wired, value(kIp)))
            adjusted.set(kIp, wifi);
    }

    if (!isEmptyValue(wired)) {
        QVariant wiredDisco;
        if (!isEmptyValue(value(kIpEthDisco)))
            wiredDisco = value(kIpEthDisco);
        else if (record.contains(kIpEthDisco))
            wiredDisco = record.value(kIpEthDisco);
        if (sameAddress(wired, wiredDisco))
            adjusted.set(kIp, wired);
    }
    return adjusted;
}

QVariant Data::value(const QString &field) const
{
    const auto it = fieldIndex().constFind(field);
    // An unknown name reads like an absent field, whereas set() throws for it.
    if (it == fieldIndex().constEnd())
        return {};
    return m_values.at(it.value());
}

void Data::set(const QString &field, const QVariant &value)
{
    if (field == kDevice)
        throw std::invalid_argument("Can not change device attribute on data");
    const auto it = fieldIndex().constFind(field);
    if (it == fieldIndex().constEnd())
        throw std::invalid_argument(("Data has no attribute " + field).toStdString());
    m_values[it.value()] = value;
}

Record Data::toRecord() const
{
    Record result;
    const QStringList &names = fieldNames();
    for (int i = 0; i < names.size(); ++i)
        result.set(names.at(i), m_values.at(i));
    return result;
}

// ---------------------------------------------------------------------------
// QuorvDevice

QuorvDevice::QuorvDevice(int id, const Record &initial)
    : QObject(nullptr)
    , m_id(id)
    , m_data(this, validated(initial))
{
    Q_UNUSED(kDevicePtrType)
    Q_UNUSED(kRecordType)
}

QuorvDevice::~QuorvDevice()
{
    // The pointer is taken under the lock but stop() is called after its release, so the fetcher's
    // code does not run with this mutex held. The QPointer is null if the fetcher is already gone.
    QPointer<GenericInfoFetcher> fetcher;
    {
        QMutexLocker locker(&m_mutex);
        m_data.clearDevice();
        fetcher = m_fetcher;
        m_fetcher = nullptr;
    }
    log("Destroyed device:", m_id);
    if (fetcher)
        fetcher->stop(false);
}

QVariant QuorvDevice::value(const QString &field) const
{
    QMutexLocker locker(&m_mutex);
    return m_data.value(field);
}

void QuorvDevice::setValue(const QString &field, const QVariant &value)
{
    QMutexLocker locker(&m_mutex);
    m_data.set(field, value);
}

Record QuorvDevice::record() const
{
    // One lock covers the whole copy, so the fields belong together; separate value() calls could
    // straddle a merge.
    QMutexLocker locker(&m_mutex);
    return m_data.toRecord();
}

DeviceStates QuorvDevice::state() const
{
    QMutexLocker locker(&m_mutex);
    return m_state;
}

void QuorvDevice::setState(DeviceStates state)
{
    QMutexLocker locker(&m_mutex);
    m_state = state;
}

QString QuorvDevice::state_string() const
{
    return state_name(state());
}

int QuorvDevice::retries() const
{
    QMutexLocker locker(&m_mutex);
    return m_retries;
}

void QuorvDevice::setRetries(int retries)
{
    QMutexLocker locker(&m_mutex);
    m_retries = retries;
}

void QuorvDevice::setStateAndRetries(DeviceStates state, int retries)
{
    // get_status_text() reads both under one lock, so it cannot pair the new state with the old
    // retry count.
    QMutexLocker locker(&m_mutex);
    m_state = state;
    m_retries = retries;
}

bool QuorvDevice::was_rebooting() const
{
    QMutexLocker locker(&m_mutex);
    return m_wasRebooting;
}

void QuorvDevice::setWasRebooting(bool value)
{
    QMutexLocker locker(&m_mutex);
    m_wasRebooting = value;
}

std::optional<qint64> QuorvDevice::last_update() const
{
    QMutexLocker locker(&m_mutex);
    return m_lastUpdate;
}

void QuorvDevice::setLastUpdate(std::optional<qint64> msecsSinceEpoch)
{
    QMutexLocker locker(&m_mutex);
    m_lastUpdate = msecsSinceEpoch;
}

void QuorvDevice::set_seen()
{
    QMutexLocker locker(&m_mutex);
    // Must read the state before the next line overwrites it. A second call finds SEEN and so
    // resets the flag to false.
    m_wasRebooting = m_state == DeviceStates::REBOOTING;
    m_state = DeviceStates::SEEN;
    m_retries = 0;
}

void QuorvDevice::set_device_info(const Record &record)
{
    mergeRecord(record);
}

void QuorvDevice::mergeRecord(const Record &record)
{
    QMutexLocker locker(&m_mutex);
    // The lamp's own status text is only current while its information is.
    if (m_state != DeviceStates::SEEN && m_state != DeviceStates::UPDATING)
        m_data.set(kStatus, QVariant());
    m_data.update(record);
}

QString QuorvDevice::get_status_text() const
{
    QMutexLocker locker(&m_mutex);
    if (m_state == DeviceStates::MISSING && m_retries > 0)
        return QStringLiteral("Retries left: %1").arg(m_retries);
    if (m_state == DeviceStates::SEEN) {
        const QVariant status = m_data.value(kStatus);
        return isEmptyValue(status) ? QStringLiteral("-") : status.toString();
    }
    return capitalized(state_name(m_state));
}

bool QuorvDevice::get_enabled() const
{
    return state() == DeviceStates::SEEN;
}

bool QuorvDevice::ready_for_update() const
{
    const std::optional<qint64> last = last_update();
    return !last || QDateTime::currentMSecsSinceEpoch() - *last > kUpdateIntervalMsecs;
}

GenericInfoFetcher *QuorvDevice::get_info(ResponseQueue *responseQueue, QObject *parent)
{
    setLastUpdate(QDateTime::currentMSecsSinceEpoch());
    GenericInfoFetcher *fetcher = createInfoFetcher(responseQueue, parent);
    if (!fetcher)
        return nullptr;
    {
        QMutexLocker locker(&m_mutex);
        m_fetcher = fetcher;
    }
    // The fetcher runs on a pool thread; its news is handled on the device's thread.
    connect(
        fetcher, &GenericInfoFetcher::working, this,
        [this](bool flag) {
            if (flag)
                set_seen();
        },
        Qt::QueuedConnection);
    const QPointer<GenericInfoFetcher> finishedFetcher(fetcher);
    connect(
        fetcher, &GenericInfoFetcher::finished, this,
        [this, finishedFetcher] {
            log("Infogathering thread is dead, remove it.");
            QMutexLocker locker(&m_mutex);
            // A later fetch may have replaced it; that one is still wanted.
            if (m_fetcher && m_fetcher == finishedFetcher)
                m_fetcher = nullptr;
        },
        Qt::QueuedConnection);
    return fetcher;
}

// Does nothing unless forced, and then only forgets the fetcher; no stop request is sent from
// here.
void QuorvDevice::stop_info_thread(bool force)
{
    if (!force)
        return;
    QMutexLocker locker(&m_mutex);
    m_fetcher = nullptr;
}

GenericInfoFetcher *QuorvDevice::currentFetcher() const
{
    // The lock covers only the read. The result may be null, and holding it does not keep the
    // fetcher alive.
    QMutexLocker locker(&m_mutex);
    return m_fetcher.data();
}

QString QuorvDevice::toString() const
{
    QMutexLocker locker(&m_mutex);
    return QStringLiteral("<%1 %2 [%3] \"%4\">")
        .arg(QString::fromLatin1(metaObject()->className()), Logging::defaultText(m_data.value(kIp)),
             QString::number(m_id), get_status_text());
}

QString QuorvDevice::log_pre() const
{
    QMutexLocker locker(&m_mutex);
    return QStringLiteral("[dev ") + Logging::defaultText(m_data.value(kIp)) + QLatin1Char(']');
}

DevicePtr makeDevicePtr(QuorvDevice *device)
{
    return DevicePtr(device, [](QuorvDevice *d) {
        if (!d)
            return;
        // On another thread the deletion is posted to the device's own thread and happens once
        // that thread's event loop gets to it.
        if (d->thread() == QThread::currentThread())
            delete d;
        else
            d->deleteLater();
    });
}
