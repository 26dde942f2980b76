#include "core/lamps/info_fetcher.h"

#include "core/lamps/lamp_documents.h"
#include "core/lamps/response_queue.h"
#include "core/record_fields.h"

#include <QJsonDocument>
#include <QJsonParseError>

using namespace Qt::StringLiterals;

LampReply<QJsonObject> InfoFetcherApi::get_sid_ordered(QStringList *tagOrder)
{
    if (tagOrder)
        tagOrder->clear();
    const LampReply<> reply = _get_file(u"sid.json"_s);
    if (!reply.body)
        return reply.with(QJsonObject());
    const QByteArray bytes = reply.body->toUtf8();
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        Logging::plain(u"get_sid: failed to parse sid.json"_s);
        return reply.with(QJsonObject());
    }
    if (tagOrder)
        *tagOrder = LampDocuments::tag_order(bytes);
    return reply.with(document.object());
}

InfoFetcher::InfoFetcher(DevicePtr device, ResponseQueue *responseQueue, QObject *parent)
    : GenericInfoFetcher(std::move(device), responseQueue, parent)
    , m_lampApi(ip())
{
    m_lampApi.setCancelFlag(cancelFlag());
}

Record InfoFetcher::parse_info_dict(const Record &document)
{
    return LampDocuments::parse_info_dict(document);
}

Record InfoFetcher::parse_sid_json(const QJsonObject &sid, const QStringList &tagOrder)
{
    return LampDocuments::parse_sid_json(sid, tagOrder);
}

Record InfoFetcher::parse_wifi_list(const QJsonArray &list)
{
    return LampDocuments::parse_wifi_list(list);
}

QStringList InfoFetcher::tag_order(const QByteArray &json)
{
    return LampDocuments::tag_order(json);
}

void InfoFetcher::merge_part(Record &record, const Record &part)
{
    if (part.isEmpty())
        return;
    record.merge(part);
    if (!m_announced) {
        m_announced = true;
        Q_EMIT working(true);
    }
}

void InfoFetcher::read_documents(const QString &model, Record &record)
{
    // A lamp that left one document unanswered (no connection, a reset,
    // silence) will not answer the next one either: the rest of the attempt
    // is skipped, so a dead or stuck lamp ends its fetch after three bounded
    // waits instead of nine.
    const auto goOn = [this](const auto &reply) { return !cancelled() && !reply.unanswered(); };
    if (model == u"OV"_s || model == u"WK"_s) {
        QStringList tagOrder;
        const LampReply<QJsonObject> sid = m_lampApi.get_sid_ordered(&tagOrder);
        merge_part(record, parse_sid_json(sid.body, tagOrder));
        if (model == u"OV"_s && goOn(sid)) {
            const Record wifi = parse_wifi_list(m_lampApi.get_ov_ssids().body);
            if (wifi.isEmpty())
                Logging::plain(u"No Orvex wifi data found"_s);
            merge_part(record, wifi);
        }
        return;
    }
    const LampReply<Record> diag = m_lampApi.get_diag();
    merge_part(record, parse_info_dict(diag.body));
    if (!goOn(diag))
        return;
    const LampReply<Record> status = m_lampApi.get_status();
    merge_part(record, parse_info_dict(status.body));
    if (!goOn(status))
        return;
    merge_part(record, parse_info_dict(m_lampApi.get_ssids().body));
}

void InfoFetcher::send_query()
{
    const DevicePtr target = device();
    if (!target)
        return;
    Record record;
    int attempt = 0;
    while (record.isEmpty()) {
        if (attempt >= MAX_ATTEMPTS) {
            log("Could not connect to device");
            Q_EMIT error(u"Error"_s, u"Could not fetch any data from the device"_s);
            if (responseQueue())
                responseQueue()->put(
                    FetchResult { target->id(), false, Record { { Field::status, u"Unavailable"_s } } });
            return;
        }
        // Read at every attempt, under the device's lock.
        const QString model = target->value(Field::model).toString();
        try {
            read_documents(model, record);
        } catch (...) {
            // What was merged before the failure stays; the rest of this attempt is skipped.
            log_exc("send_query error");
        }
        if (cancelled() || (record.isEmpty() && !pause(attempt + 1))) {
            log("Fetch cancelled");
            return;
        }
        ++attempt;
    }
    if (responseQueue())
        responseQueue()->put(FetchResult { target->id(), true, record });
    log("info emitted");
}
