#pragma once

#include <QString>
#include <QVariantList>

#include <optional>

// Family-independent base of a lamp's HTTP client, bound to one address.
class LampApi
{
public:
    explicit LampApi(const QString &ip) : m_ip(ip) {}
    virtual ~LampApi() = default;

    QString ip() const { return m_ip; }
    virtual std::optional<QString> set_intensities(const QVariantList &intensities);

private:
    QString m_ip;
};
