#pragma once

#include "generic/record.h"

#include <QByteArray>
#include <optional>

// Converts an XML document into a nested mapping: {root name: content}, where
// an element with children is a Record of child name to content (a repeated
// name maps to a QVariantList in document order), and an element without
// children is its trimmed text, or an absent value when it has none.
// Returns nothing when the text is not well-formed XML or nests more than 100
// elements deep. Invalid UTF-8 is dropped before parsing; attributes and text
// mixed among child elements are ignored.
std::optional<Record> xml_to_mapping(const QByteArray &document);
