#pragma once

// A stand-in for the main window as the control forms see it: a widget that
// is their host, answering from the lamp UI manager the test gives it.

#include "ui_form_host.h"

#include <QWidget>

class FormHostWidget final : public QWidget, public UiFormHost {
public:
    QWidget *formWindow() override { return this; }
};
