#pragma once

#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <array>

// A small spinning busy mark. Its timer runs for the widget's whole life, also
// while hidden, so that it spins at once when shown.
class Throbber final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Throbber)

public:
    static constexpr int FRAMES = 6;
    static constexpr int INTERVAL_MS = 110;

    explicit Throbber(QWidget *parent = nullptr);

    int index() const { return m_index; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void advance();

    int m_index = 0;
    std::array<QPixmap, FRAMES> m_frames;
    QTimer m_timer;
};
