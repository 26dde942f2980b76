/*
 * Drives the upload page of the main window: texts, the overall bar, a table of lamps and a row of
 * buttons. The constructor builds the table and the buttons around a label and a bar that already
 * exist. Rows come from the model given to `setCampaign` and reach the table through a sort and
 * filter proxy. Callers steer the buttons by setting actions: an action shows its button, an empty
 * one hides it. The file dialogs start from one remembered folder.
 */
#include "gui/window/main_window_upload_page.h"

#include "core/firmware/firmware_campaign_model.h"
#include "gui/window/main_window.h"
#include "gui/window/throbber.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QTableView>

namespace {

const QString LAST_FOLDER_KEY = QStringLiteral("firmware/last_folder");

// QSettings can be neither copied nor moved; this works because the returned object is built
// directly in the caller's place.
QSettings settings()
{
    return QSettings(QStringLiteral("tessaro"), QStringLiteral("tessaro"));
}

} // namespace

MainWindowUploadPage::MainWindowUploadPage(MainWindow *window, QLabel *label, QProgressBar *progress)
    : m_window(window)
    , m_label(label)
    , m_progress(progress)
{
    // New widgets become children of the bar's parent, so Qt deletes them with the page. That
    // parent must already have a layout.
    QWidget *page = progress->parentWidget();
    m_label->setMaximumWidth(QWIDGETSIZE_MAX);
    m_label->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);

    m_table = new QTableView(page);
    m_table->setObjectName(QStringLiteral("tableUploadLamps"));
    m_proxy = new QSortFilterProxyModel(m_table);
    m_proxy->setSortRole(FirmwareCampaignModel::SORT_ROLE);
    m_proxy->setFilterRole(FirmwareCampaignModel::RESULT_ROLE);
    m_proxy->setFilterKeyColumn(0);
    m_table->setModel(m_proxy);
    // Switching sorting on sorts at once by the header's current section, so the two resets below
    // have to come after it.
    m_table->setSortingEnabled(true);
    // Batch order until the operator sorts.
    m_table->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    m_proxy->sort(-1);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(false);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);

    m_onlyFailed = new QCheckBox(QStringLiteral("Only failed"), page);
    m_onlyFailed->setObjectName(QStringLiteral("checkUploadOnlyFailed"));
    // The pattern is anchored at both ends to match the whole number: if Failed were 2, "^2$"
    // would leave out 12. An empty pattern lets all rows through. The handler uses `this`, so the
    // page object has to live as long as the proxy.
    QObject::connect(m_onlyFailed, &QCheckBox::toggled, m_proxy, [this](bool on) {
        m_proxy->setFilterRegularExpression(on ? QStringLiteral("^%1$").arg(int(FirmwareCampaignModel::Result::Failed))
                                               : QString());
    });

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_onlyFailed);
    buttons->addStretch();
    addButton(m_cancel, QStringLiteral("Cancel"), "buttonUploadCancel",
              QStringLiteral("Queued lamps are not started; the running ones finish their update"));
    addButton(m_stop, QStringLiteral("Stop now"), "buttonUploadStop",
              QStringLiteral("Cut the lamps still running; a lamp cut before the end of its image keeps its firmware"));
    addButton(m_retry, QStringLiteral("Retry failed lamps"), "buttonUploadRetry",
              QStringLiteral("A new update of the failed lamps with the same file"));
    addButton(m_report, QStringLiteral("Save report\u2026"), "buttonUploadReport",
              QStringLiteral("Save the table as a CSV file"));
    addButton(m_back, QStringLiteral("Back to the lamps"), "buttonUploadBack", QString());
    for (QPushButton *button : { m_cancel.button, m_stop.button, m_retry.button, m_report.button, m_back.button })
        buttons->addWidget(button);

    // The OTA file server's line under the bar, then the table and the buttons.
    m_serverStatus = new QLabel(page);
    m_serverStatus->setObjectName(QStringLiteral("labelOtaServer"));
    m_serverStatus->setWordWrap(true);
    m_serverStatus->setMaximumWidth(progress->maximumWidth());
    m_serverStatus->hide();
    // With the bar in row 3, spacers are looked for in rows 1 and 4; the server line then goes to
    // row 4, the table to row 5 and the buttons to row 6. The lower spacer must go first, as the
    // server line takes its cell.
    if (auto *grid = qobject_cast<QGridLayout *>(page->layout())) {
        int row = 0;
        int column = 0;
        int rowSpan = 0;
        int columnSpan = 0;
        grid->getItemPosition(grid->indexOf(progress), &row, &column, &rowSpan, &columnSpan);
        // The table takes the room the spacers kept around the bar.
        for (const int spacerRow : { row - 2, row + 1 }) {
            // Only a spacer is removed; a widget in that cell stays. `removeItem` does not delete
            // the item, hence the delete.
            if (QLayoutItem *spacer = grid->itemAtPosition(spacerRow, column); spacer && spacer->spacerItem()) {
                grid->removeItem(spacer);
                delete spacer;
            }
        }
        grid->addWidget(m_serverStatus, row + 1, column);
        grid->addWidget(m_table, row + 2, 0, 1, 3);
        grid->addLayout(buttons, row + 3, 0, 1, 3);
        grid->setRowStretch(row + 2, 1);
    } else {
        page->layout()->addWidget(m_serverStatus);
        page->layout()->addWidget(m_table);
        page->layout()->addItem(buttons);
    }
}

// Creates the button hidden; the caller places it. The click handler keeps a reference to `slot`,
// so `slot` must stay at its address as long as the button exists. The action is looked up at each
// click, so `setAction` can swap it without a new connection.
QPushButton *MainWindowUploadPage::addButton(Button &slot, const QString &text, const char *name, const QString &tip)
{
    slot.button = new QPushButton(text, m_progress->parentWidget());
    slot.button->setObjectName(QLatin1String(name));
    if (!tip.isEmpty())
        slot.button->setToolTip(tip);
    slot.button->hide();
    // A copy runs: the action may replace itself.
    QObject::connect(slot.button, &QPushButton::clicked, slot.button, [&slot] {
        if (const std::function<void()> action = slot.action)
            action();
    });
    return slot.button;
}

// Ties visibility to the action, so that a button is offered only while a click would do
// something.
void MainWindowUploadPage::setAction(Button &slot, std::function<void()> action)
{
    slot.action = std::move(action);
    slot.button->setVisible(bool(slot.action));
}

void MainWindowUploadPage::goto_upload()
{
    m_window->goto_upload();
}

void MainWindowUploadPage::goto_main()
{
    m_window->goto_main();
}

void MainWindowUploadPage::setText(const QString &text)
{
    m_label->setText(text);
}

void MainWindowUploadPage::setProgress(int percent)
{
    m_progress->setValue(percent);
}

void MainWindowUploadPage::setThrobberVisible(bool visible)
{
    m_window->upload_throbber->setVisible(visible);
}

void MainWindowUploadPage::setProgressFormat(const QString &format)
{
    m_progress->setFormat(format);
}

// A property that was never set reads as false, so a first call with false changes nothing.
void MainWindowUploadPage::setProgressFailed(bool failed)
{
    if (m_progress->property("failures").toBool() == failed)
        return;
    // The style sheet colours the bar of a batch with failures.
    m_progress->setProperty("failures", failed);
    // A style sheet rule that tests a property is not applied again when the property changes;
    // taking the style off and putting it back makes the new look show.
    m_progress->style()->unpolish(m_progress);
    m_progress->style()->polish(m_progress);
}

// Widths are set after the model because the header has no sections to resize until the proxy has
// columns. The proxy does not own the model, and the "Only failed" filter stays as it was when
// another model comes in.
void MainWindowUploadPage::setCampaign(FirmwareCampaignModel *model)
{
    m_proxy->setSourceModel(model);
    QHeaderView *header = m_table->horizontalHeader();
    header->resizeSection(FirmwareCampaignModel::Name, 170);
    header->resizeSection(FirmwareCampaignModel::Serial, 110);
    header->resizeSection(FirmwareCampaignModel::Family, 70);
    header->resizeSection(FirmwareCampaignModel::Route, 70);
    header->resizeSection(FirmwareCampaignModel::Firmware, 180);
    header->resizeSection(FirmwareCampaignModel::Phase, 140);
    header->resizeSection(FirmwareCampaignModel::Outcome, 110);
    // The reason takes the room that is left.
    header->setSectionResizeMode(FirmwareCampaignModel::Reason, QHeaderView::Stretch);
    header->resizeSection(FirmwareCampaignModel::Time, 60);
}

void MainWindowUploadPage::setCancelAction(std::function<void()> action)
{
    setAction(m_cancel, std::move(action));
}

void MainWindowUploadPage::setStopAction(std::function<void()> action)
{
    setAction(m_stop, std::move(action));
}

void MainWindowUploadPage::setRetryAction(std::function<void()> action)
{
    setAction(m_retry, std::move(action));
}

void MainWindowUploadPage::setReportAction(std::function<void()> action)
{
    setAction(m_report, std::move(action));
}

void MainWindowUploadPage::setBackAction(std::function<void()> action)
{
    setAction(m_back, std::move(action));
}

// A stored path that is no longer a folder counts as none, so the dialogs are not pointed at a
// missing place.
QString MainWindowUploadPage::lastFolder()
{
    const QString folder = settings().value(LAST_FOLDER_KEY).toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

void MainWindowUploadPage::setLastFolder(const QString &folder)
{
    settings().setValue(LAST_FOLDER_KEY, folder);
}

// Blocks in a modal dialog until the operator decides. Cancelling gives an empty choice and leaves
// the remembered folder alone; a blank version field gives an empty version.
FirmwareChoice MainWindowUploadPage::chooseFirmware(const FirmwareRequest &request)
{
    const bool image = request.kind == FirmwareRequest::Kind::Image;
    QFileDialog dialog(m_window,
                       image ? QStringLiteral("Select firmware image") : QStringLiteral("Select firmware package"),
                       lastFolder(),
                       image ? QStringLiteral("Firmware image (*.bin);;All files (*)")
                             : QStringLiteral("Firmware package (*.zip);;All files (*)"));
    dialog.setObjectName(QStringLiteral("firmwareDialog"));
    // Qt's own dialog: it takes the family line and the target field.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    auto *hint = new QLabel(request.hint, &dialog);
    hint->setObjectName(QStringLiteral("labelFirmwareKinds"));
    hint->setWordWrap(true);
    auto *target = new QLineEdit(&dialog);
    target->setObjectName(QStringLiteral("editTargetVersion"));
    target->setPlaceholderText(QStringLiteral("e.g. 3.3.0; lamps already on it are skipped"));
    // New rows go under the last row of the dialog's own grid. With 4 rows and 3 columns, the hint
    // spans row 4, and row 5 holds the label in column 0 and the field across columns 1 and 2.
    if (auto *grid = qobject_cast<QGridLayout *>(dialog.layout())) {
        const int row = grid->rowCount();
        grid->addWidget(hint, row, 0, 1, grid->columnCount());
        grid->addWidget(new QLabel(QStringLiteral("Target version (optional):"), &dialog), row + 1, 0);
        grid->addWidget(target, row + 1, 1, 1, grid->columnCount() - 1);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    const QString path = dialog.selectedFiles().constFirst();
    setLastFolder(QFileInfo(path).absolutePath());
    return { path, target->text().trimmed() };
}

// An empty text comes back both after a good save and after a cancelled dialog; other text is the
// error to show. The remembered folder is not changed here.
QString MainWindowUploadPage::saveReport(const QByteArray &csv)
{
    QFileDialog dialog(m_window, QStringLiteral("Save report"), lastFolder(), QStringLiteral("CSV file (*.csv)"));
    dialog.setObjectName(QStringLiteral("reportDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    dialog.selectFile(QStringLiteral("firmware-report-%1.csv")
                          .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmm"))));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    // QSaveFile writes to a temporary file and replaces the target only in `commit`, so a failed
    // save leaves an earlier report intact. The checks run in order: a short write stops before
    // the commit, and the unfinished data is dropped with `file`.
    QSaveFile file(dialog.selectedFiles().constFirst());
    if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size() || !file.commit())
        return QStringLiteral("Could not save the report: %1").arg(file.errorString());
    return {};
}

void MainWindowUploadPage::setServerStatus(const QString &status)
{
    m_serverStatus->setText(status);
    m_serverStatus->setVisible(!status.isEmpty());
}
