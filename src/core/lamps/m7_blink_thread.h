#pragma once

#include "core/lamps/blink_thread.h"
#include "core/lamps/rv_http_api.h"

// Blinks a lamp of any family over its web interface. OV lamps report their
// current light in sid.json, M7 and WK lamps in status.xml.
class M7BlinkThread final : public BlinkThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(M7BlinkThread)

public:
    M7BlinkThread(QObject *parent, const DevicePtr &device, int blink_intensity, int blink_times);
    ~M7BlinkThread() override;

    // The intensity list of a status.xml (as get_status gives it) or a sid.json;
    // empty when the document has none.
    static QVariantList intensitiesFromStatus(const Record &status);
    static QVariantList intensitiesFromSid(const QJsonObject &sid);

    RvHttpApi lamp;
    const QString model;

protected:
    // The class name and the lamp's address, so a console line names its lamp.
    QString log_pre() const override;
    QVariantList get_intensities() override;
    void set_intensities(const QVariantList &list) override;
};
