/*
 * Stores key-value pairs in a vector and finds keys by linear search, which preserves their order
 * at the cost of a scan per lookup. Constructor and merge() both go through set(), which keeps
 * keys unique. The text form is recursive: toString() calls valueText() for its values, and that
 * calls back for nested records and lists.
 */
#include "core/record.h"

#include <algorithm>

Record::Record(std::initializer_list<Entry> entries)
{
    // A repeated key keeps its first place and takes the last value: a=1, b=2, a=3 gives a=3, b=2.
    for (const Entry &entry : entries)
        set(entry.first, entry.second);
}

// The caller must guarantee distinct keys, as nothing checks them here. With a duplicate, value()
// and remove() would reach only the first entry.
Record Record::fromDistinctEntries(std::vector<Entry> entries)
{
    Record record;
    record.m_entries = std::move(entries);
    return record;
}

bool Record::contains(const QString &key) const
{
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry &e) { return e.first == key; });
}

QVariant Record::value(const QString &key, const QVariant &fallback) const
{
    for (const Entry &entry : m_entries) {
        if (entry.first == key)
            return entry.second;
    }
    // Reached only when the key is missing; a key holding an invalid value returns that invalid
    // value, not the fallback.
    return fallback;
}

void Record::set(const QString &key, const QVariant &value)
{
    for (Entry &entry : m_entries) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    m_entries.emplace_back(key, value);
}

bool Record::remove(const QString &key)
{
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry &e) { return e.first == key; });
    if (it == m_entries.end())
        return false;
    m_entries.erase(it);
    return true;
}

void Record::merge(const Record &other)
{
    // Merging b=5, c=3 into a=1, b=2 gives a=1, b=5, c=3.
    for (const Entry &entry : other.m_entries)
        set(entry.first, entry.second);
}

QStringList Record::keys() const
{
    QStringList result;
    for (const Entry &entry : m_entries)
        result << entry.first;
    return result;
}

QString Record::valueText(const QVariant &value)
{
    if (!value.isValid())
        return QStringLiteral("None");
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<Record>())
        return value.value<Record>().toString();
    if (type == QMetaType::fromType<bool>())
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    // Quotes inside the text are not escaped, so the result is for reading and not for parsing
    // back.
    if (type == QMetaType::fromType<QString>())
        return QLatin1Char('\'') + value.toString() + QLatin1Char('\'');
    if (type == QMetaType::fromType<QStringList>() || type == QMetaType::fromType<QVariantList>()) {
        QStringList items;
        // toList() also turns a QStringList into variants, so both list types share this path: "a"
        // and true print as ['a', True].
        for (const QVariant &item : value.toList())
            items << valueText(item);
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    return value.toString();
}

QString Record::toString() const
{
    QStringList items;
    for (const Entry &entry : m_entries)
        items << QLatin1Char('\'') + entry.first + QStringLiteral("': ") + valueText(entry.second);
    return QLatin1Char('{') + items.join(QStringLiteral(", ")) + QLatin1Char('}');
}

bool isEmptyValue(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return true;
    // Types are compared exactly and text is never read as a number, so "0" counts as filled while
    // the integer 0 is empty.
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<QString>())
        return value.toString().isEmpty();
    if (type == QMetaType::fromType<Record>())
        return value.value<Record>().isEmpty();
    if (type == QMetaType::fromType<QStringList>() || type == QMetaType::fromType<QVariantList>())
        return value.toList().isEmpty();
    if (type == QMetaType::fromType<bool>())
        return !value.toBool();
    switch (type.id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble() == 0;
    // A value of a type not tested above counts as filled, provided it is valid and not null.
    default:
        return false;
    }
}
