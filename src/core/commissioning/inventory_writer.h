#pragma once

#include "core/commissioning/inventory_row.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Writes inventory rows as comma-separated text (a header row, then one row
// per lamp, UTF-8, through CsvCodec) or as a JSON array of objects.
class InventoryWriter final {
public:
    enum class Format { CSV, JSON };

    // JSON for a name ending in .json (any case), CSV otherwise.
    static Format formatFor(const QString &path);
    static QByteArray csv(const QList<InventoryRow> &rows);
    static QByteArray json(const QList<InventoryRow> &rows);
    static QByteArray encode(const QList<InventoryRow> &rows, Format format);
    // The whole file or nothing: a failed write leaves an earlier file as it was.
    static bool write(const QList<InventoryRow> &rows, const QString &path, Format format, QString *error);
};
