#pragma once

#include "core/record.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

// The lamp documents mapped to device-info records: diag.xml, status.xml and
// ssid.xml (converted to mappings), sid.json and the OV Wi-Fi list. Stateless;
// the fetch task (InfoFetcher) reads the documents and merges the records.
class LampDocuments final {
public:
    LampDocuments() = delete;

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
};
