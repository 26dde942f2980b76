/*
 * Steps through six pixmaps on a timer and paints the current one; each tick moves the index on,
 * from 5 back to 0, and asks for a repaint.
 */
#include "gui/window/throbber.h"

#include <QPainter>

Throbber::Throbber(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(24, 24);
    for (int i = 0; i < FRAMES; ++i)
        m_frames[i] = QPixmap(QString::asprintf(":/img/loader_%02i", i + 1));
    connect(&m_timer, &QTimer::timeout, this, &Throbber::advance);
    m_timer.start(INTERVAL_MS);
}

void Throbber::advance()
{
    m_index = (m_index + 1) % FRAMES;
    update();
}

void Throbber::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_frames[m_index]);
}
