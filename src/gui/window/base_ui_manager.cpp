#include "gui/window/base_ui_manager.h"

UIManager::UIManager(QObject *parent)
    : QObject(parent)
{
    setup();
}

UIManager::~UIManager() = default;

void UIManager::setup() { }

void UIManager::remove_device(const DevicePtr &) { }

void UIManager::switch_view() { }

QList<DevicePtr> UIManager::get_selected_devices() const
{
    return {};
}

void UIManager::view_clicked() { }

void UIManager::view_dbl_clicked() { }
