#include "core/lamps/quorv_device.h"

#include "core/exceptions.h"
#include "core/lamps/generic_info_fetcher.h"
#include "core/record_fields.h"

#include <QDateTime>
#include <QHash>
#include <QThread>
#include <chrono>
#include <stdexcept>

namespace {

// Queued signals carry devices and records between the pipeline threads.
const int DEVICE_PTR_TYPE = qRegisterMetaType<DevicePtr>("DevicePtr");
const int RECORD_TYPE = qRegisterMetaType<Record>("Record");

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
    const bool hasMac =
        !isEmptyValue(initial.value(Field::mac_eth_disco)) || !isEmptyValue(initial.value(Field::mac_wifi_disco));
    if (initial.isEmpty() || !hasMac || isEmptyValue(initial.value(Field::fw_ver)))
        throw InvalidDeviceException(QStringLiteral("This is not a valid device, it does not contain necessary "
                                                    "information such as MAC adress and firmware version."));
    return initial;
}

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
        Field::mac_wifi_disco, Field::mac_eth_disco,
        Field::mac_enet,       Field::ip_enet,
        Field::mac_wifi,       Field::uptime,
        Field::ip_wifi,        Field::ip,
        Field::ip_eth_disco,   Field::ip_wifi_disco,
        Field::use_dhcp,       Field::netmask,
        Field::gateway,        Field::dns,
        Field::fw_ver,         Field::hardware_id,
        Field::serial_nr,      Field::on_schedule,
        Field::mode,           Field::master_ip,
        Field::group_id,       Field::group_name,
        Field::multicastIP,    Field::name,
        Field::status,         Field::model,
        Field::wavelengths,    Field::intensities,
        Field::wifi_status,    Field::wifi_ssid,
        Field::wifi_db,        Field::wifi_aps,
        Field::latest,         Field::assembly_number,
    };
    return names;
}

int Data::indexOf(const QString &field)
{
    return fieldIndex().value(field, -1);
}

Data::Data(QuorvDevice *device, const Record &initial)
    : m_device(device)
    , m_values(fieldNames().size())
{
    update(initial);
}

void Data::update(const Record &record)
{
    const Record adjusted = ip_adjust(record);
    const QHash<QString, int> &index = fieldIndex();
    for (const auto &[key, value] : adjusted) {
        if (key == Field::device)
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
    if (record.contains(Field::ip_enet))
        wired = record.value(Field::ip_enet);
    else if (!isEmptyValue(value(Field::ip_enet)))
        wired = value(Field::ip_enet);

    if (record.contains(Field::ip_wifi)) {
        const QVariant wifi = record.value(Field::ip_wifi);
        if (wifi.isValid() && wifi.toString() == QLatin1String("0.0.0.0")) {
            // The lamp reports no wireless address: use the one its reply came from.
            if (!isEmptyValue(value(Field::ip_wifi_disco)))
                adjusted.set(Field::ip_wifi, value(Field::ip_wifi_disco));
            else if (record.contains(Field::ip_wifi_disco))
                adjusted.set(Field::ip_wifi, record.value(Field::ip_wifi_disco));
            else
                adjusted.remove(Field::ip_wifi);
        }
        if (!isEmptyValue(wifi) && sameAddress(wifi, value(Field::ip_wifi_disco)) && record.contains(Field::ip)
            && !sameAddress(wired, record.value(Field::ip)) && !sameAddress(wired, value(Field::ip)))
            adjusted.set(Field::ip, wifi);
    }

    if (!isEmptyValue(wired)) {
        QVariant wiredDisco;
        if (!isEmptyValue(value(Field::ip_eth_disco)))
            wiredDisco = value(Field::ip_eth_disco);
        else if (record.contains(Field::ip_eth_disco))
            wiredDisco = record.value(Field::ip_eth_disco);
        if (sameAddress(wired, wiredDisco))
            adjusted.set(Field::ip, wired);
    }
    return adjusted;
}

QVariant Data::value(const QString &field) const
{
    const auto it = fieldIndex().constFind(field);
    if (it == fieldIndex().constEnd())
        return {};
    return m_values.at(it.value());
}

void Data::set(const QString &field, const QVariant &value)
{
    if (field == Field::device)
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
    Q_UNUSED(DEVICE_PTR_TYPE)
    Q_UNUSED(RECORD_TYPE)
}

QuorvDevice::~QuorvDevice()
{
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
    const bool changed = m_state != state;
    m_state = state;
    locker.unlock();
    if (changed)
        Q_EMIT stateChanged();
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
    QMutexLocker locker(&m_mutex);
    const bool changed = m_state != state;
    m_state = state;
    m_retries = retries;
    locker.unlock();
    if (changed)
        Q_EMIT stateChanged();
}

bool QuorvDevice::was_rebooting() const
{
    QMutexLocker locker(&m_mutex);
    return m_wasRebooting;
}

void QuorvDevice::set_was_rebooting(bool value)
{
    QMutexLocker locker(&m_mutex);
    m_wasRebooting = value;
}

std::optional<qint64> QuorvDevice::last_update() const
{
    QMutexLocker locker(&m_mutex);
    return m_lastUpdate;
}

void QuorvDevice::set_last_update(std::optional<qint64> msecs)
{
    QMutexLocker locker(&m_mutex);
    m_lastUpdate = msecs;
}

qint64 QuorvDevice::monotonicMsecs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::optional<qint64> QuorvDevice::lastSeen() const
{
    QMutexLocker locker(&m_mutex);
    return m_lastSeen;
}

void QuorvDevice::set_seen()
{
    QMutexLocker locker(&m_mutex);
    const bool changed = m_state != DeviceStates::SEEN;
    m_wasRebooting = m_state == DeviceStates::REBOOTING;
    m_state = DeviceStates::SEEN;
    m_retries = 0;
    m_lastSeen = QDateTime::currentMSecsSinceEpoch();
    locker.unlock();
    if (changed)
        Q_EMIT stateChanged();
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
        m_data.set(Field::status, QVariant());
    m_data.update(record);
}

QString QuorvDevice::get_status_text() const
{
    QMutexLocker locker(&m_mutex);
    if (!m_conflictSources.isEmpty() && m_state != DeviceStates::BUSY)
        return ADDRESS_CONFLICT;
    if (m_state == DeviceStates::MISSING && m_retries > 0)
        return QStringLiteral("Retries left: %1").arg(m_retries);
    if (m_state == DeviceStates::SEEN) {
        const QVariant status = m_data.value(Field::status);
        return isEmptyValue(status) ? QStringLiteral("-") : status.toString();
    }
    return capitalized(state_name(m_state));
}

void QuorvDevice::set_address_conflict(const QStringList &sources)
{
    QMutexLocker locker(&m_mutex);
    m_conflictSources = sources;
}

bool QuorvDevice::address_conflict() const
{
    QMutexLocker locker(&m_mutex);
    return !m_conflictSources.isEmpty();
}

QStringList QuorvDevice::conflict_sources() const
{
    QMutexLocker locker(&m_mutex);
    return m_conflictSources;
}

QString QuorvDevice::commands_held() const
{
    QMutexLocker locker(&m_mutex);
    if (m_conflictSources.isEmpty())
        return {};
    const QString name = isEmptyValue(m_data.value(Field::name)) ? m_data.value(Field::hardware_id).toString()
                                                                 : m_data.value(Field::name).toString();
    return QStringLiteral("Commands to %1 held: address conflict, it answers from %2 (a scan settles it)")
        .arg(name, m_conflictSources.join(QStringLiteral(" and ")));
}

void QuorvDevice::heard_from(bool wired, const QString &source, const Record &record, qint64 at)
{
    QMutexLocker locker(&m_mutex);
    m_heard[wired ? 1 : 0].insert(source, HeardSource { at, record });
}

QHash<QString, QuorvDevice::HeardSource> QuorvDevice::heard_since(bool wired, qint64 since) const
{
    QMutexLocker locker(&m_mutex);
    QHash<QString, HeardSource> result;
    const QHash<QString, HeardSource> &heard = m_heard[wired ? 1 : 0];
    for (auto it = heard.cbegin(); it != heard.cend(); ++it) {
        if (it->at >= since)
            result.insert(it.key(), *it);
    }
    return result;
}

void QuorvDevice::forget_sources()
{
    QMutexLocker locker(&m_mutex);
    for (QHash<QString, HeardSource> &heard : m_heard)
        heard.clear();
}

void QuorvDevice::setValues(const Record &values)
{
    QMutexLocker locker(&m_mutex);
    for (const auto &[key, value] : values)
        m_data.set(key, value);
}

bool QuorvDevice::get_enabled() const
{
    return state() == DeviceStates::SEEN;
}

bool QuorvDevice::ready_for_update() const
{
    const std::optional<qint64> last = last_update();
    return !last || monotonicMsecs() - *last > UPDATE_INTERVAL_MS;
}

GenericInfoFetcher *QuorvDevice::get_info(ResponseQueue *responseQueue, QObject *parent)
{
    set_last_update(monotonicMsecs());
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

void QuorvDevice::stop_info_thread(bool force)
{
    if (!force)
        return;
    QMutexLocker locker(&m_mutex);
    m_fetcher = nullptr;
}

GenericInfoFetcher *QuorvDevice::currentFetcher() const
{
    QMutexLocker locker(&m_mutex);
    return m_fetcher.data();
}

QString QuorvDevice::toString() const
{
    QMutexLocker locker(&m_mutex);
    return QStringLiteral("<%1 %2 [%3] \"%4\">")
        .arg(QString::fromLatin1(metaObject()->className()), Logging::defaultText(m_data.value(Field::ip)),
             QString::number(m_id), get_status_text());
}

QString QuorvDevice::log_pre() const
{
    QMutexLocker locker(&m_mutex);
    return QStringLiteral("[dev ") + Logging::defaultText(m_data.value(Field::ip)) + QLatin1Char(']');
}

DevicePtr makeDevicePtr(QuorvDevice *device)
{
    return DevicePtr(device, [](QuorvDevice *d) {
        if (!d)
            return;
        if (d->thread() == QThread::currentThread())
            delete d;
        else
            d->deleteLater();
    });
}
