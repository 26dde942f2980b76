#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class BrowserWarningDialog;
}

// Asked before the web pages of several lamps are opened: Open accepts,
// Cancel and closing reject.
class BrowserWarningDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BrowserWarningDialog)

public:
    explicit BrowserWarningDialog(QWidget *parent = nullptr);
    ~BrowserWarningDialog() override;

    std::unique_ptr<Ui::BrowserWarningDialog> ui;
};
