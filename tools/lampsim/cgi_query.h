#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

// The query of a CGI request, decoded the way the lamp reads it: split at
// "&" and the first "=", percent-decoded, then the XML entities undone.
class CgiQuery final {
public:
    explicit CgiQuery(const QByteArray &query);
    std::optional<QString> get(const QString &name) const;
    QString value(const QString &name) const { return get(name).value_or(QString()); }
    bool has(const QString &name) const { return get(name).has_value(); }

private:
    QList<QPair<QString, QString>> items;
};
