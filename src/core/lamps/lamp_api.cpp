#include "core/lamps/lamp_api.h"

LampReply<> LampApi::set_intensities(const QVariantList &)
{
    return {};
}
