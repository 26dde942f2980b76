#include "gui/dialogs/blink_window.h"

#include "ui_blink_window.h"

BlinkWindow::BlinkWindow(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::BlinkWindow>())
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    setWindowModality(Qt::ApplicationModal);
    connect(ui->pushButton, &QPushButton::clicked, this, &BlinkWindow::reject);
}

BlinkWindow::~BlinkWindow() = default;

void BlinkWindow::threadDone()
{
    if (!isVisible())
        return;
    m_closingForThread = true;
    close();
    m_closingForThread = false;
}

void BlinkWindow::reject()
{
    // Closing the window goes through here too; an INFINITE blink must not go
    // on unseen once its dialog is gone.
    if (!m_closingForThread && !m_stopSent) {
        m_stopSent = true;
        emit stopped();
    }
    QDialog::reject();
}
