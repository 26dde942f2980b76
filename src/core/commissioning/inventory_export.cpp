/*
 * Runs one inventory write at a time on a worker thread. start() copies the list and path into the
 * worker, which builds and writes the rows; its end is passed on as finished() through the event
 * loop of this object's thread.
 */
#include "core/commissioning/inventory_export.h"

#include "core/commissioning/inventory_writer.h"

#include <QThread>

InventoryExport::InventoryExport(QObject *parent)
    : QObject(parent)
{
}

InventoryExport::~InventoryExport()
{
    if (m_thread)
        m_thread->wait();
}

bool InventoryExport::running() const
{
    return m_thread && !m_thread->isFinished();
}

bool InventoryExport::start(const QList<DevicePtr> &devices, const QString &path)
{
    if (running())
        return false;
    // A thread can report that it is finished just before it has really ended, and deleting a
    // running QThread aborts the program.
    if (m_thread)
        m_thread->wait();
    // Shared by the worker and the slot below; after a failed write the count is still 0.
    auto written = std::make_shared<int>(0);
    auto error = std::make_shared<QString>();
    m_thread.reset(QThread::create([devices, path, written, error] {
        const QList<InventoryRow> rows = InventoryRow::fromDevices(devices);
        if (InventoryWriter::write(rows, path, InventoryWriter::formatFor(path), error.get()))
            *written = int(rows.size());
    }));
    m_thread->setObjectName(QStringLiteral("InventoryExport"));
    // Queued to this object's thread: the worker has ended when it arrives.
    connect(
        m_thread.get(), &QThread::finished, this,
        [this, written, error, path] { Q_EMIT finished(*written, path, *error); }, Qt::QueuedConnection);
    m_thread->start();
    return true;
}
