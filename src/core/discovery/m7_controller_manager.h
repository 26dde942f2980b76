#pragma once

#include "core/discovery/device_controller_manager.h"
#include "core/discovery/udp_reader.h"

// The controller manager of the lamp families: an M7DeviceController.
class M7ControllerManager final : public DeviceControllerManager {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(M7ControllerManager)

public:
    // `port`: where the reader listens (the discovery port unless a test says otherwise).
    explicit M7ControllerManager(QObject *parent = nullptr, quint16 port = UdpReader::UDP_READ);
    // Stops here, while the object is still whole, so the last log line keeps its prefix.
    ~M7ControllerManager() override;
};
