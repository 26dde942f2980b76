#pragma once

#include "logging.h"

#include <QMainWindow>

// The tool's one window.
class MainWindow final : public QMainWindow, public Logging
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

protected:
    QString log_pre() const override { return QStringLiteral("[MainWindow]"); }
};
