#include "app.h"

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    log("Setup Main Window");
    setWindowTitle(QStringLiteral("Quorvane Tessaro"));
    resize(1024, 850);
}

MainWindow::~MainWindow() = default;
