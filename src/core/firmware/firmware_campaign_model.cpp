/*
 * Keeps one row per lamp of a firmware campaign and serves it to table views, to the summary line
 * and to CSV export. reset fills the rows; start, setProgress, setStep and finish then move a row
 * along, and each announces the cells it touched. A result other than None makes a row final:
 * progress and step changes are ignored from then on. Running times are measured against a shared
 * clock, m_nowMs, which tick, start and finish set from the caller's time, so the model never
 * reads the system clock itself.
 */
#include "core/firmware/firmware_campaign_model.h"

#include "core/commissioning/csv_codec.h"
#include "core/lamps/lamp_text.h"
#include "core/record_fields.h"

#include <algorithm>

namespace {

QString shownField(const DevicePtr &device, const QString &field)
{
    return LampText::shown(device->value(field).toString().trimmed(), 60);
}

} // namespace

FirmwareCampaignModel::FirmwareCampaignModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

// Copies the lamp's texts at the time of the call, so later changes to the device do not alter the
// row. `before` has to stay the old version, since the Firmware column compares it with `after`. A
// lamp without a name is shown by its address.
FirmwareCampaignModel::Row FirmwareCampaignModel::rowFor(const DevicePtr &device)
{
    Row row;
    row.device = device;
    row.name = shownField(device, Field::name);
    if (row.name.isEmpty())
        row.name = shownField(device, Field::ip);
    row.serial = shownField(device, Field::serial_nr);
    row.family = shownField(device, Field::model).toUpper();
    row.before = shownField(device, Field::fw_ver);
    return row;
}

void FirmwareCampaignModel::reset(const QList<DevicePtr> &devices)
{
    beginResetModel();
    m_rows.clear();
    m_rowOf.clear();
    for (const DevicePtr &device : devices) {
        // The size before the append is the index the new row is about to get. A device listed
        // twice gets two rows, and the lookup finds the later one.
        m_rowOf.insert(device.get(), int(m_rows.size()));
        m_rows << rowFor(device);
    }
    endResetModel();
}

int FirmwareCampaignModel::rowOf(const QuorvDevice *device) const
{
    // Gives -1 for a device that is not in the campaign. The setters index m_rows without a check,
    // so callers must rule out -1 first. The pointer serves as a key and is not dereferenced.
    return m_rowOf.value(device, -1);
}

void FirmwareCampaignModel::setRoute(int row, const QString &route)
{
    m_rows[row].route = route;
    changed(row, Route, Route);
}

void FirmwareCampaignModel::start(int row, qint64 nowMs)
{
    Row &r = m_rows[row];
    r.startedMs = nowMs;
    r.step = Step::Sending;
    r.percent = 0;
    // The shared clock only moves forward here: a start time older than the last tick must not
    // shorten the times shown for other running rows.
    m_nowMs = std::max(m_nowMs, nowMs);
    changed(row);
}

// Accepts progress only while the row is sending or flashing, so a late report cannot pull a
// rebooting, verifying or finished row back. Values are clamped: 130 becomes 100 and switches the
// row to Flashing, while 99 keeps it at Sending.
void FirmwareCampaignModel::setProgress(int row, int percent)
{
    Row &r = m_rows[row];
    if (r.result != Result::None || (r.step != Step::Sending && r.step != Step::Flashing))
        return;
    r.percent = std::clamp(percent, 0, 100);
    // The whole image is with the lamp: it writes it now (or its drivers).
    r.step = r.percent >= 100 ? Step::Flashing : Step::Sending;
    changed(row, Phase, Phase);
}

// Leaves `percent` as it was, and does nothing once the row has a result.
void FirmwareCampaignModel::setStep(int row, Step step)
{
    if (m_rows[row].result != Result::None)
        return;
    m_rows[row].step = step;
    changed(row, Phase, Phase);
}

// Setting endedMs freezes the row's duration and takes it out of tick's updates. startedMs is left
// alone, so a row that ends without having started still shows no time.
void FirmwareCampaignModel::finish(int row, Result result, const QString &reason, qint64 nowMs, const QString &after)
{
    Row &r = m_rows[row];
    r.result = result;
    r.reason = reason;
    r.step = Step::Done;
    r.after = after;
    r.endedMs = nowMs;
    m_nowMs = std::max(m_nowMs, nowMs);
    changed(row);
}

// Also true for a model without rows.
bool FirmwareCampaignModel::allFinal() const
{
    return std::all_of(m_rows.cbegin(), m_rows.cend(), [](const Row &r) { return r.result != Result::None; });
}

// Refreshes just the Time cell of rows that have started and not ended; the others show a time
// that no longer depends on the clock.
void FirmwareCampaignModel::tick(qint64 nowMs)
{
    m_nowMs = nowMs;
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i).startedMs >= 0 && m_rows.at(i).endedMs < 0)
            changed(i, Time, Time);
    }
}

int FirmwareCampaignModel::count(Result result) const
{
    return int(std::count_if(m_rows.cbegin(), m_rows.cend(), [result](const Row &r) { return r.result == result; }));
}

int FirmwareCampaignModel::left() const
{
    return count(Result::None);
}

// The first three counts are shown even at zero, the last two only when there are some: "3
// updated, 1 failed, 0 left, 2 skipped".
QString FirmwareCampaignModel::summary() const
{
    QString text = QStringLiteral("%1 updated, %2 failed, %3 left")
                       .arg(count(Result::Updated))
                       .arg(count(Result::Failed))
                       .arg(left());
    if (const int skipped = count(Result::Skipped))
        text += QStringLiteral(", %1 skipped").arg(skipped);
    if (const int notStarted = count(Result::NotStarted))
        text += QStringLiteral(", %1 not started").arg(notStarted);
    return text;
}

// toCsv asks this for each column. A new column holding text from a lamp must be added here, or it
// is written by CsvCodec::quote instead of encodeField.
bool FirmwareCampaignModel::isLampText(Column column)
{
    // What the lamp's own record or its messages gave.
    return column == Name || column == Serial || column == Family || column == Firmware || column == Reason;
}

QString FirmwareCampaignModel::csvField(const QString &text, bool lampText)
{
    // Our own texts are known; a lamp's may start like a formula.
    return lampText ? CsvCodec::encodeField(text, CsvCodec::SEPARATOR, CsvCodec::Quoting::Always)
                    : CsvCodec::quote(text, CsvCodec::SEPARATOR, CsvCodec::Quoting::Always);
}

// Writes the same texts the table shows, in row order of the model, not of a sorted view. A lamp
// still running gets its time up to the last clock value. The byte order mark lets spreadsheet
// programs recognise UTF-8, which the arrow in the Firmware column needs.
QByteArray FirmwareCampaignModel::toCsv() const
{
    QString csv;
    const auto appendRow = [&csv](const QStringList &fields) {
        csv += fields.join(CsvCodec::SEPARATOR);
        csv += QLatin1String("\r\n");
    };
    QStringList header;
    for (int c = 0; c < COLUMN_COUNT; ++c)
        header << csvField(headerData(c, Qt::Horizontal).toString(), false);
    appendRow(header);
    for (const Row &r : m_rows) {
        QStringList fields;
        for (int c = 0; c < COLUMN_COUNT; ++c)
            fields << csvField(text(r, c, m_nowMs), isLampText(Column(c)));
        appendRow(fields);
    }
    return QByteArray(CsvCodec::UTF8_BOM) + csv.toUtf8();
}

QString FirmwareCampaignModel::stepText(Step step, int percent)
{
    switch (step) {
    case Step::Queued:
        return QStringLiteral("queued");
    case Step::Sending:
        return QStringLiteral("sending %1%").arg(percent);
    case Step::Flashing:
        return QStringLiteral("lamp flashing");
    case Step::Rebooting:
        return QStringLiteral("rebooting");
    case Step::Verifying:
        return QStringLiteral("verifying");
    case Step::Done:
        return QStringLiteral("done");
    }
    return {};
}

QString FirmwareCampaignModel::resultText(Result result)
{
    switch (result) {
    case Result::None:
        return {};
    case Result::Updated:
        return QStringLiteral("updated");
    case Result::Failed:
        return QStringLiteral("failed");
    case Result::Skipped:
        return QStringLiteral("skipped");
    case Result::NotStarted:
        return QStringLiteral("not started");
    }
    return {};
}

// Whole seconds, rounded down, with hours only when needed: 65000 ms gives "1:05", 3725000 ms
// gives "1:02:05". Negative input gives "0:00".
QString FirmwareCampaignModel::durationText(qint64 ms)
{
    const qint64 s = std::max<qint64>(0, ms) / 1000;
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Turns an error message into words for the operator, trying the unknown-family prefix, then exact
// messages, then fragments of connection errors. A message that matches nothing is returned
// unchanged.
QString FirmwareCampaignModel::operatorReason(const QString &message)
{
    static const QString UNKNOWN_MODEL = QStringLiteral("Unknown device model for uploading firmware: ");
    if (message.startsWith(UNKNOWN_MODEL)) {
        const QString family = message.mid(UNKNOWN_MODEL.size()).trimmed();
        return family.isEmpty() ? QStringLiteral("refused: a lamp of unknown family takes no firmware from this tool")
                                : QStringLiteral("refused: %1 lamps take no firmware from this tool").arg(family);
    }
    static const QHash<QString, QString> WORDS {
        { QStringLiteral("Socket closed"), QStringLiteral("cut: the lamp closed the connection") },
        { QStringLiteral("Socket closed while uploading"),
          QStringLiteral("cut: the lamp closed the connection while taking the image") },
        { QStringLiteral("No updates pushed"), QStringLiteral("refused: the lamp took nothing from the image") },
        { QStringLiteral("Wrong response from device"),
          QStringLiteral("the lamp's update service did not answer right") },
        { QStringLiteral("Could not send fw to drivers"),
          QStringLiteral("the light drivers did not take their firmware") },
        { QStringLiteral("OTA failed"), QStringLiteral("the lamp reported its update failed") },
        { QStringLiteral("Upload thread closed"), QStringLiteral("stopped: the tool ended the update") },
    };
    // Exact and case-sensitive, so a message with anything added falls through to the fragment
    // tests below.
    if (const auto it = WORDS.constFind(message); it != WORDS.cend())
        return *it;
    // Connection failures as the network layers word them (with addresses
    // and ports): the full text is in the log.
    const auto has = [&message](const char *words) {
        return message.contains(QLatin1String(words), Qt::CaseInsensitive);
    };
    if (message.startsWith(QLatin1String("Send failure")) || message.startsWith(QLatin1String("Recv failure"))
        || has("broken pipe") || has("connection reset") || has("closed the connection")
        || has("failure when receiving data") || has("empty reply"))
        return QStringLiteral("cut: the connection to the lamp broke off");
    // Tested before the timeouts: "Failed to connect: timed out" is reported as a connection not
    // taken, not as a lamp that stopped answering.
    if (message.startsWith(QLatin1String("Failed to connect")) || has("connection refused"))
        return QStringLiteral("the lamp did not take a connection");
    if (has("timed out") || has("timeout"))
        return QStringLiteral("the lamp stopped answering");
    return message;
}

int FirmwareCampaignModel::rowCount(const QModelIndex &parent) const
{
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int FirmwareCampaignModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QString FirmwareCampaignModel::text(const Row &r, int column, qint64 nowMs) const
{
    switch (column) {
    case Name:
        return r.name;
    case Serial:
        return r.serial;
    case Family:
        return r.family;
    case Route:
        return r.route;
    case Firmware:
        // An arrow appears only when the version really changed: "1.2" and "1.3" give "1.2 → 1.3",
        // while an empty or equal `after` leaves "1.2".
        return r.after.isEmpty() || r.after == r.before ? r.before
                                                        : QStringLiteral("%1 \u2192 %2").arg(r.before, r.after);
    case Phase:
        return stepText(r.step, r.percent);
    case Outcome:
        return resultText(r.result);
    case Reason:
        return r.reason;
    case Time:
        if (r.startedMs < 0)
            return {};
        return durationText((r.endedMs >= 0 ? r.endedMs : nowMs) - r.startedMs);
    }
    return {};
}

QVariant FirmwareCampaignModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &r = m_rows.at(index.row());
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return text(r, index.column(), m_nowMs);
    if (role == RESULT_ROLE)
        return int(r.result);
    if (role == SORT_ROLE) {
        // Orders by step first, then by percent within it: a step of value 2 at 45 percent gives
        // 2045. Percent is at most 100, so it cannot reach the next step's range.
        if (index.column() == Phase)
            return int(r.step) * 1000 + r.percent;
        if (index.column() == Outcome)
            return int(r.result);
        // Sorted as milliseconds, because as text "10:00" would come before "9:59". The -1 places
        // lamps not started below one that has just started at 0.
        if (index.column() == Time)
            return r.startedMs < 0 ? -1 : (r.endedMs >= 0 ? r.endedMs : m_nowMs) - r.startedMs;
        return text(r, index.column(), m_nowMs);
    }
    return {};
}

QVariant FirmwareCampaignModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // The order must match the Column values, since text() picks cells by the same number. toCsv
    // takes its header from here too.
    static const QStringList HEADERS { QStringLiteral("Lamp"),    QStringLiteral("Serial"),   QStringLiteral("Family"),
                                       QStringLiteral("Route"),   QStringLiteral("Firmware"), QStringLiteral("Phase"),
                                       QStringLiteral("Outcome"), QStringLiteral("Reason"),   QStringLiteral("Time") };
    return HEADERS.value(section);
}

void FirmwareCampaignModel::changed(int row, int first, int last)
{
    // No roles are named, which tells views that all of them may have changed, so the sort and
    // result roles are refreshed along with the text.
    Q_EMIT dataChanged(index(row, first), index(row, last));
}
