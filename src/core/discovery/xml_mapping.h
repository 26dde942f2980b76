#pragma once

#include "core/record.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <optional>

// Lamp documents have a few dozen elements, the longest Wi-Fi list a few
// hundred; a document beyond these bounds is refused as not parsing (the
// bound also keeps a hostile 64 KB datagram to a few milliseconds).
constexpr std::size_t XML_MAX_ELEMENTS = 2048;
// Characters of text gathered for one element.
constexpr qsizetype XML_MAX_TEXT = 64 * 1024;

// Converts an XML document into a nested mapping: {root name: content}, where
// an element with children is a Record of child name to content (a repeated
// name maps to a QVariantList in document order), and an element without
// children is its trimmed text, or an absent value when it has none.
// Returns nothing when the text is not well-formed XML, has a DOCTYPE, nests
// more than 100 elements deep, has more than XML_MAX_ELEMENTS elements or an
// element with more than XML_MAX_TEXT characters of text. Invalid UTF-8 is
// dropped before parsing; attributes and text mixed among child elements are
// ignored. Leaf elements named in `untrimmed` keep their text as written
// (a Wi-Fi network's name may begin or end with a blank).
std::optional<Record> xml_to_mapping(const QByteArray &document, const QSet<QString> &untrimmed = {});
