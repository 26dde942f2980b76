#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class FactorySettings;
}

// Asked before a lamp is reset to its factory settings. Yes and No both close
// it; the main window connects its reset to Yes.
class FactorySettings final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FactorySettings)

public:
    explicit FactorySettings(QWidget *parent = nullptr);
    ~FactorySettings() override;

    std::unique_ptr<Ui::FactorySettings> ui;
};
