#pragma once

#include <QCoreApplication>

// Holds the state lock while the main thread handles an event, so that the
// simulator's single-threaded code needs no locking of its own.
class Application final : public QCoreApplication {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Application)

public:
    Application(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};
