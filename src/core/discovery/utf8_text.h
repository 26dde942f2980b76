#pragma once

#include <QByteArray>
#include <QString>

// Decodes UTF-8, dropping every byte sequence that is not well-formed UTF-8
// (lamps occasionally send stray Latin-1 bytes in names).
QString decode_utf8_dropping_invalid(const QByteArray &bytes);
