/*
 * Sets up the warning dialog from its form, with a title bar that offers just a close button.
 */
#include "gui/dialogs/browser_warning_dialog.h"

#include "ui_browser_warning_dialog.h"

BrowserWarningDialog::BrowserWarningDialog(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::BrowserWarningDialog>())
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
}

BrowserWarningDialog::~BrowserWarningDialog() = default;
