#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

// An RFC 4180 reader as a spreadsheet imports a file: quoted and plain
// fields, doubled quotes, line breaks inside quotes, CRLF or LF between
// records, a UTF-8 byte order mark skipped. Empty when the text is not
// well formed (a quote inside a plain field, an open quote at the end).
QList<QStringList> readCsv(const QByteArray &bytes);
