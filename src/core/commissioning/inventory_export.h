#pragma once

#include "core/lamps/quorv_device.h"

#include <QObject>
#include <QString>
#include <memory>

class QThread;

// Writes the inventory of a list of lamps to a file on a thread of its own,
// so that thousands of lamps never hold up the window. The list is taken as it
// is when the export starts; each lamp's fields are read under its own lock.
class InventoryExport final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InventoryExport)

public:
    explicit InventoryExport(QObject *parent = nullptr);
    // Waits for a write that is still running.
    ~InventoryExport() override;

    bool running() const;
    // Starts the write; false (and nothing started) while one still runs.
    // The format follows the file's suffix (InventoryWriter::formatFor).
    bool start(const QList<DevicePtr> &devices, const QString &path);

Q_SIGNALS:
    // On the thread the export lives on; `error` is empty when all went well.
    void finished(int written, const QString &path, const QString &error);

private:
    std::unique_ptr<QThread> m_thread;
};
