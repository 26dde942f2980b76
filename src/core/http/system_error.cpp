#include "core/http/system_error.h"

#include <system_error>

QString systemErrorText(int error)
{
    return QString::fromStdString(std::system_category().message(error));
}
