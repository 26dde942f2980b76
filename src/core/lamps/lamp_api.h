#pragma once

#include "core/lamps/lamp_reply.h"

#include <QString>
#include <QVariantList>
#include <atomic>

// Family-independent base of a lamp's HTTP client, bound to one address.
class LampApi {
public:
    explicit LampApi(const QString &ip)
        : m_ip(ip)
    {
    }
    virtual ~LampApi() = default;

    QString ip() const { return m_ip; }
    // Sends nothing here: the reply is a failed one.
    virtual LampReply<> set_intensities(const QVariantList &intensities);

    // A flag that, once set, aborts the request under way and every later one
    // (the owner is shutting down). Not owned; must outlive this object.
    void setCancelFlag(const std::atomic<bool> *flag) { m_cancelFlag = flag; }
    const std::atomic<bool> *cancelFlag() const { return m_cancelFlag; }

private:
    QString m_ip;
    const std::atomic<bool> *m_cancelFlag = nullptr;
};
