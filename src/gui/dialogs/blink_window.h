#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class BlinkWindow;
}

// Shown while lamps blink. Stop, the close button and Escape all count as
// Stop (`stopped`); a close because a blink thread is done does not.
class BlinkWindow final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BlinkWindow)

public:
    explicit BlinkWindow(QWidget *parent = nullptr);
    ~BlinkWindow() override;

    std::unique_ptr<Ui::BlinkWindow> ui;

public Q_SLOTS:
    // For the blink threads' `done`: closes without asking for a stop.
    void threadDone();
    void reject() override;

Q_SIGNALS:
    // Once, when the operator ends the blink.
    void stopped();

private:
    bool m_closingForThread = false;
    bool m_stopSent = false;
};
