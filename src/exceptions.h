#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>

// Root of the tool's own errors. Each carries a message text only; the call
// chain where it was raised is kept for log_exc.
class KTException : public std::runtime_error
{
public:
    explicit KTException(const QString &message);
    QString message() const { return m_message; }
    QStringList callChain() const { return m_callChain; }

private:
    QString m_message;
    QStringList m_callChain;
};

#define TESSARO_EXCEPTION(Name, Base)                                      \
    class Name : public Base                                               \
    {                                                                      \
    public:                                                                \
        explicit Name(const QString &message) : Base(message) {}           \
    };

TESSARO_EXCEPTION(InvalidDeviceException, KTException)
TESSARO_EXCEPTION(DeviceConnectionException, KTException)
TESSARO_EXCEPTION(DeviceTCPConnectionException, DeviceConnectionException)
TESSARO_EXCEPTION(DeviceUDPConnectionException, DeviceConnectionException)
TESSARO_EXCEPTION(DeviceCommandException, KTException)
TESSARO_EXCEPTION(DeviceUploadException, DeviceCommandException)
TESSARO_EXCEPTION(XMLException, KTException)
TESSARO_EXCEPTION(RetryUploadException, DeviceUploadException)

#undef TESSARO_EXCEPTION

// An error of the socket layer (no route, unreachable network, bad address,
// refused or timed-out connection): reaches the caller like the system's own.
class SocketError : public std::runtime_error
{
public:
    explicit SocketError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};
