/*
 * Writes the newest message to a status label and its tool tip. `show` first drops an entry of the
 * same state, then appends the new one and lets `update` do the writing. `update` also sets the
 * light-settings buttons, if a button box was given.
 */
#include "gui/window/status_manager.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QLabel>
#include <QToolBox>

StatusManager::StatusManager(QLabel *label, QToolBox *toolBox, QDialogButtonBox *lightButtons, QObject *parent)
    : QObject(parent)
    , label(label)
    , m_toolBox(toolBox)
    , m_lightButtons(lightButtons)
{
}

void StatusManager::show(const QString &state, const QString &message)
{
    drop(state);
    status_label.append({ state, message });
    update();
}

void StatusManager::remove(const QString &state)
{
    drop(state);
    update();
}

void StatusManager::drop(const QString &state)
{
    status_label.removeIf([&](const QPair<QString, QString> &entry) { return entry.first == state; });
}

void StatusManager::update()
{
    if (status_label.isEmpty())
        return;
    const auto [state, message] = status_label.takeLast();
    label->setText(message);
    // The label wraps within the window; a word too long for it is cut, the tip has it whole.
    label->setToolTip(message);
    if (!m_lightButtons)
        return;
    // "saved" disables the buttons whichever page is open; "unsaved" enables them only while the
    // light-settings page is current. Other states leave them as they are.
    if (state == QLatin1String("saved")) {
        for (QAbstractButton *button : m_lightButtons->buttons())
            button->setEnabled(false);
    } else if (state == QLatin1String("unsaved") && m_toolBox && m_toolBox->currentIndex() == LIGHT_SETTINGS_PAGE) {
        for (QAbstractButton *button : m_lightButtons->buttons())
            button->setEnabled(true);
    }
}
