#pragma once

#include "core/discovery/device_controller.h"

#include <optional>

// Discovery of every lamp family (M7, OV, WK): "ABC321" bursts out, the
// `QuorvDevice` reply documents in.
class M7DeviceController final : public DeviceController {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(M7DeviceController)

public:
    explicit M7DeviceController(QObject *parent = nullptr);

    void resend_discovery(const QString &target) override;
    void invalid_device(const QString &reason) override;

    // The device-info record of one reply's `QuorvDevice` mapping; nothing
    // when the reply lacks DNS1, DNS2 or MACAddress, or when an address is no
    // lamp's (then `invalid`, if given, says why). `ip` is the sender, empty
    // when not known. A wired reply's address is the sender's.
    std::optional<Record> record_from_reply(const Record &quorvDevice, const QString &ip,
                                            QString *invalid = nullptr) const;

protected:
    QString log_pre() const override { return QStringLiteral("[m7 ctrl]"); }
    void _send_discovery() override;
    void _process_message(const QByteArray &datagram, const QString &ip, quint16 port) override;
};
