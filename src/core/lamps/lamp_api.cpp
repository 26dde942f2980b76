#include "core/lamps/lamp_api.h"

std::optional<QString> LampApi::set_intensities(const QVariantList &)
{
    return std::nullopt;
}
