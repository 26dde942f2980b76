#include "gui/fields/network_selector.h"

#include <QComboBox>

QVariant NetworkSelector::getValue() const
{
    return comboBox()->currentIndex();
}
