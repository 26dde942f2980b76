#pragma once

#include "generic/infofetcher.h"
#include "m7/rv_http_api.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

// The lamp client of a fetch. sid.json is read through the raw text as well,
// because the parsed object sorts the keys of `tags` and the later of two
// matching tags must win.
class InfoFetcherApi final : public RvHttpApi {
public:
    explicit InfoFetcherApi(const QString &ip)
        : RvHttpApi(ip)
    {
    }

    // sid.json as get_sid() gives it; `tagOrder` receives the keys of its
    // `tags` object in document order (empty when there is none).
    QJsonObject get_sid_ordered(QStringList *tagOrder);
};

// Reads the documents of one lamp of any family, up to three attempts, and
// queues (device id, success, record).
class InfoFetcher final : public GenericInfoFetcher {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InfoFetcher)

public:
    static constexpr int MAX_ATTEMPTS = 3;

    // Throws std::invalid_argument like GenericInfoFetcher.
    InfoFetcher(DevicePtr device, ResponseQueue *responseQueue, QObject *parent = nullptr);

    RvHttpApi &lamp_api() { return m_lampApi; }

    // One converted XML document (diag.xml, status.xml or ssid.xml) to a partial
    // record, by its root element. Throws std::invalid_argument when an element
    // does not have the form its rule needs.
    static Record parse_info_dict(const Record &document);
    // A parsed sid.json to a partial record. `tagOrder` is the document order of
    // the keys of `tags` (see tag_order); without it the object's own order is
    // used. Throws std::invalid_argument for a missing required key.
    static Record parse_sid_json(const QJsonObject &sid, const QStringList &tagOrder = {});
    // The OV Wi-Fi list to a partial record. Throws std::invalid_argument for
    // an entry with `ssid` but without `signal_strength`.
    static Record parse_wifi_list(const QJsonArray &list);
    // The keys of the top-level `tags` object of a JSON text, in document order,
    // duplicates included. Empty when there is no such object.
    static QStringList tag_order(const QByteArray &json);

protected:
    QString log_pre() const override { return QStringLiteral("[m7-ife ") + ip() + QLatin1Char(']'); }
    void send_query() override;

private:
    // Reads the documents of one attempt for `model`, merging each non-empty
    // partial record into `record` as it arrives.
    void read_documents(const QString &model, Record &record);
    void merge_part(Record &record, const Record &part);

    InfoFetcherApi m_lampApi;
    bool m_announced = false;
};
