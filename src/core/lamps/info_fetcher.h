#pragma once

#include "core/lamps/generic_info_fetcher.h"
#include "core/lamps/rv_http_api.h"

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
    LampReply<QJsonObject> get_sid_ordered(QStringList *tagOrder);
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

    // The document mappings, as the fetch uses them (see LampDocuments).
    static Record parse_info_dict(const Record &document);
    static Record parse_sid_json(const QJsonObject &sid, const QStringList &tagOrder = {});
    static Record parse_wifi_list(const QJsonArray &list);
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
