#include "app.h"
#include "logging.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    Logging::plain("QtCore version:", QString::fromLatin1(qVersion()));
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    return app.exec();
}
