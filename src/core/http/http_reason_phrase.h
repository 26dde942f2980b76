#pragma once

#include <QByteArray>

// The standard reason phrase of an HTTP status ("Not Found"), for status lines
// we write and for replies that come without one; empty for a status not named here.
QByteArray httpReasonPhrase(int status);
