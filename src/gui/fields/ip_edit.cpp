#include "gui/fields/ip_edit.h"

namespace {

// At most three digits and at most 255; an empty part is true here.
bool partOk(const QString &part)
{
    if (part.size() > 3)
        return false;
    for (const QChar c : part) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return part.isEmpty() || part.toInt() <= IPEdit::PART_MAX;
}

} // namespace

bool IPEdit::acceptable(const QString &text)
{
    // Only what an address is made of: these texts go into a datagram as they stand.
    const QStringList parts = text.split(u'.');
    if (parts.size() > PARTS)
        return false;
    bool anyDigits = false;
    for (const QString &part : parts) {
        if (!partOk(part))
            return false;
        anyDigits = anyDigits || !part.isEmpty();
    }
    return anyDigits;
}

std::optional<QVariant> IPEdit::validate(const QVariant &value) const
{
    const QString text = textOf(value);
    if (!acceptable(text))
        return std::nullopt;
    return text;
}

bool IPEdit::isComplete(const QString &text)
{
    const QStringList parts = text.split(u'.');
    if (parts.size() != PARTS)
        return false;
    for (const QString &part : parts) {
        if (part.isEmpty() || !partOk(part))
            return false;
    }
    return true;
}
