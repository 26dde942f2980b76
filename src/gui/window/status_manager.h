#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

class QDialogButtonBox;
class QLabel;
class QToolBox;

// Shows the control forms' save state in the toolbar's status label and keeps
// the light-settings buttons usable only while there is something to save.
class StatusManager final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusManager)

public:
    static constexpr int LIGHT_SETTINGS_PAGE = 0;

    // `label` is the status label, `toolBox` the forms' tool box and
    // `lightButtons` the button box of the light-settings page.
    StatusManager(QLabel *label, QToolBox *toolBox, QDialogButtonBox *lightButtons, QObject *parent = nullptr);

    void show(const QString &state, const QString &message);
    void remove(const QString &state);

    QLabel *label = nullptr;

private:
    void drop(const QString &state);
    void update();

    QToolBox *m_toolBox = nullptr;
    QDialogButtonBox *m_lightButtons = nullptr;
    // (state, message), newest last.
    QList<QPair<QString, QString>> status_label;
};
