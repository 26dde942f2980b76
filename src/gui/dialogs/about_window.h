#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class AboutWindow;
}

// The about box: product title, support address and the libraries the tool is
// built with, their versions read from the libraries at run time.
class AboutWindow final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AboutWindow)

public:
    explicit AboutWindow(QWidget *parent = nullptr);
    ~AboutWindow() override;

    // The version text of the embedded font (its "name" table), or "" when unreadable.
    static QString fontVersion(const QString &resource);

    std::unique_ptr<Ui::AboutWindow> ui;
};
