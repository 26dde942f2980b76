#pragma once

#include "core/lamps/quorv_device.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QString>

// One row per lamp of a firmware batch: who it is, how it is updated, where
// its update stands and how it ended, in the operator's words. Also the batch
// counts for the overall bar and the report as CSV. GUI thread only.
class FirmwareCampaignModel final : public QAbstractTableModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FirmwareCampaignModel)

public:
    enum Column { Name, Serial, Family, Route, Firmware, Phase, Outcome, Reason, Time, COLUMN_COUNT };
    enum class Step { Queued, Sending, Flashing, Rebooting, Verifying, Done };
    enum class Result { None, Updated, Failed, Skipped, NotStarted };
    // The value a column sorts by (numbers for percent and time).
    static constexpr int SORT_ROLE = Qt::UserRole + 1;
    // Result as an int, on every column.
    static constexpr int RESULT_ROLE = Qt::UserRole + 2;

    struct Row {
        DevicePtr device;
        QString name;
        QString serial;
        QString family;
        QString route;
        QString before;
        QString after;
        Step step = Step::Queued;
        int percent = 0;
        Result result = Result::None;
        QString reason;
        // QuorvDevice::monotonicMsecs(); -1 while unset.
        qint64 startedMs = -1;
        qint64 endedMs = -1;
    };

    explicit FirmwareCampaignModel(QObject *parent = nullptr);

    // A row for each lamp, from its record, queued.
    void reset(const QList<DevicePtr> &devices);
    static Row rowFor(const DevicePtr &device);
    // The row of a lamp of this batch, or -1.
    int rowOf(const QuorvDevice *device) const;
    const Row &row(int row) const { return m_rows.at(row); }
    int size() const { return int(m_rows.size()); }

    void setRoute(int row, const QString &route);
    void start(int row, qint64 nowMs);
    // Sending at `percent`; at 100 the lamp is taking the image in.
    void setProgress(int row, int percent);
    void setStep(int row, Step step);
    // The row's final word; `after` is the version read back, if any.
    void finish(int row, Result result, const QString &reason, qint64 nowMs, const QString &after = {});
    bool isFinal(int row) const { return m_rows.at(row).result != Result::None; }
    bool allFinal() const;
    // Repaints the time of running rows.
    void tick(qint64 nowMs);

    int count(Result result) const;
    int left() const;
    // "N updated, M failed, K left", then skipped and not started lamps when there are any.
    QString summary() const;

    // RFC 4180 (CRLF, every field quoted), UTF-8 with a byte order mark so
    // that spreadsheets read the arrows, a header line, the rows in model order.
    QByteArray toCsv() const;
    // One field, written by CsvCodec's rules, always quoted. Lamp text gets
    // CsvCodec's formula guard, which its reader and spreadsheets take off.
    static QString csvField(const QString &text, bool lampText);
    static bool isLampText(Column column);

    static QString stepText(Step step, int percent);
    static QString resultText(Result result);
    // Seconds as m:ss (h:mm:ss past an hour).
    static QString durationText(qint64 ms);
    // An uploader's message as the operator reads it; technical texts stay in the log.
    static QString operatorReason(const QString &message);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QString text(const Row &row, int column, qint64 nowMs) const;
    void changed(int row, int first = 0, int last = COLUMN_COUNT - 1);

    QList<Row> m_rows;
    QHash<const QuorvDevice *, int> m_rowOf;
    qint64 m_nowMs = 0;
};
