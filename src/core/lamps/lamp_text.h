#pragma once

#include <QString>
#include <QStringView>

// Text that a lamp (or any host on its network) supplied, made fit for a log
// line or a label: non-printable characters are shown escaped ("\n", "\x1b",
// "\u202e"), and the result is cut after about SHOWN_CHARS characters with the
// number of bytes left out, so a lamp that floods cannot fill the console or
// the window.
class LampText final {
public:
    static constexpr qsizetype SHOWN_CHARS = 200;

    static QString shown(QStringView text, qsizetype limit = SHOWN_CHARS);
};
