#pragma once

#include <QString>
#include <QStringList>
#include <stdexcept>

// Root of the tool's own errors. Each carries a message text only; the call
// chain where it was raised is kept for log_exc.
class KTException : public std::runtime_error {
public:
    explicit KTException(const QString &message);
    QString message() const { return m_message; }
    QStringList callChain() const { return m_callChain; }

private:
    QString m_message;
    QStringList m_callChain;
};

class InvalidDeviceException : public KTException {
public:
    using KTException::KTException;
};

class DeviceConnectionException : public KTException {
public:
    using KTException::KTException;
};

class DeviceTCPConnectionException : public DeviceConnectionException {
public:
    using DeviceConnectionException::DeviceConnectionException;
};

class DeviceUDPConnectionException : public DeviceConnectionException {
public:
    using DeviceConnectionException::DeviceConnectionException;
};

class DeviceCommandException : public KTException {
public:
    using KTException::KTException;
};

class DeviceUploadException : public DeviceCommandException {
public:
    using DeviceCommandException::DeviceCommandException;
};

class XMLException : public KTException {
public:
    using KTException::KTException;
};

class RetryUploadException : public DeviceUploadException {
public:
    using DeviceUploadException::DeviceUploadException;
};

// An error of the socket layer (no route, unreachable network, bad address,
// refused or timed-out connection): reaches the caller like the system's own.
class SocketError : public std::runtime_error {
public:
    explicit SocketError(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
    QString message() const { return QString::fromStdString(what()); }
};

// A blocking operation gave up because its caller asked it to stop.
class OperationCancelled : public KTException {
public:
    using KTException::KTException;
};
