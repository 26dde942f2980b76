#pragma once

#include <QString>

// The system's text for an errno value ("Network is unreachable").
QString systemErrorText(int error);
