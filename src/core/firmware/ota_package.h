#pragma once

#include <QString>

// The bounds an OV firmware package (a ZIP archive) must keep for the OTA
// file server to serve it, checked once when the operator chooses it rather
// than on every request of a lamp.
class OtaPackage final {
public:
    static constexpr int MAX_MEMBERS = 10000;

    // Why the ZIP archive at `path` cannot be served: more than MAX_MEMBERS
    // members, a member over the server's size bound, or a member the server
    // would serve that does not read back as recorded (longer than its
    // recorded size, damaged). Empty when it can, and for a file that is not
    // a ZIP archive at all, which the OV updater refuses itself.
    static QString problem(const QString &path);
    // Whether the file begins as every ZIP archive does (a member, an empty
    // archive's end record, a spanned archive's marker): an OV package, not
    // an M7 image, whatever its name says. False for a file that cannot be read.
    static bool startsLikeZip(const QString &path);
};
