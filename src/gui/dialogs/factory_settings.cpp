/*
 * Sets up the confirmation dialog from its form; the answer is handled by its users.
 */
#include "gui/dialogs/factory_settings.h"

#include "ui_factory_settings.h"

FactorySettings::FactorySettings(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::FactorySettings>())
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
}

FactorySettings::~FactorySettings() = default;
