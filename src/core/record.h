#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <initializer_list>
#include <utility>
#include <vector>

// An ordered mapping from names to values. It keeps the difference between a
// missing key and a key whose value is absent (an invalid QVariant), and the
// order in which keys were first set. Used for device-info records and for
// documents converted from XML (nested Records and QVariantLists).
class Record {
public:
    using Entry = std::pair<QString, QVariant>;
    using const_iterator = std::vector<Entry>::const_iterator;

    Record() = default;
    Record(std::initializer_list<Entry> entries);
    // A Record of entries whose keys are known to differ, built without the
    // per-key search (large converted documents).
    static Record fromDistinctEntries(std::vector<Entry> entries);

    bool contains(const QString &key) const;
    // The value under key; `fallback` when the key is missing.
    QVariant value(const QString &key, const QVariant &fallback = {}) const;
    QVariant operator[](const QString &key) const { return value(key); }
    // Replaces the value of an existing key in place, or appends the key.
    void set(const QString &key, const QVariant &value);
    bool remove(const QString &key);
    // Sets every key of `other`, in its order.
    void merge(const Record &other);

    bool isEmpty() const { return m_entries.empty(); }
    qsizetype size() const { return qsizetype(m_entries.size()); }
    QStringList keys() const;
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }

    bool operator==(const Record &other) const { return m_entries == other.m_entries; }
    bool operator!=(const Record &other) const { return !(*this == other); }

    // Python-like text form for log lines: {'key': 'value', ...}.
    QString toString() const;
    static QString valueText(const QVariant &value);

private:
    std::vector<Entry> m_entries;
};

Q_DECLARE_METATYPE(Record)

// A value is "empty" when it is absent, an empty text, list or mapping, zero or false.
bool isEmptyValue(const QVariant &value);
