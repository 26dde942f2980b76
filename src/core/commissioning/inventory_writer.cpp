/*
 * Encodes inventory rows as CSV or JSON and saves them. encode() picks the format and serves both
 * write() and callers that want only the bytes; formatFor() derives the format from a path, and
 * anything not ending in .json, in upper or lower case, is CSV.
 */
#include "core/commissioning/inventory_writer.h"

#include "core/commissioning/csv_codec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

InventoryWriter::Format InventoryWriter::formatFor(const QString &path)
{
    return path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive) ? Format::JSON : Format::CSV;
}

QByteArray InventoryWriter::csv(const QList<InventoryRow> &rows)
{
    QString text;
    // About 200 characters a lamp: one allocation for the whole file.
    text.reserve((rows.size() + 1) * 256);
    CsvCodec::appendRow(text, InventoryRow::columnNames());
    for (const InventoryRow &row : rows)
        CsvCodec::appendRow(text, row.texts());
    return text.toUtf8();
}

QByteArray InventoryWriter::json(const QList<InventoryRow> &rows)
{
    QJsonArray lamps;
    for (const InventoryRow &row : rows)
        lamps.append(row.toJson());
    return QJsonDocument(lamps).toJson(QJsonDocument::Indented);
}

QByteArray InventoryWriter::encode(const QList<InventoryRow> &rows, Format format)
{
    return format == Format::JSON ? json(rows) : csv(rows);
}

bool InventoryWriter::write(const QList<InventoryRow> &rows, const QString &path, Format format, QString *error)
{
    // QSaveFile writes to a temporary file and puts it in place of the target only in commit(), so
    // a failed write leaves an earlier inventory whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    const QByteArray bytes = encode(rows, format);
    // A short write has to stop before commit(), or a cut-off file would replace the old one.
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}
