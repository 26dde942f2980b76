#pragma once

#include "core/logging.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// The OTA file server's certificate and key. Each installation makes its own
// self-signed pair on first use; no pair is ever shipped or shared. The key
// file is readable by its owner only, and both are read into memory (no copies
// on disk).
class OtaCertificates final : public Logging {
public:
    static inline const QString CERTIFICATE_FILE = QStringLiteral("orvex-ota.crt");
    static inline const QString KEY_FILE = QStringLiteral("orvex-ota.key");
    // The setting that moves the pair away from certificates/ beside the program.
    static constexpr const char *DIRECTORY_VARIABLE = "TESSARO_CERTIFICATES_DIR";

    struct Pair {
        QSslCertificate certificate;
        QSslKey key;
        QString directory;
    };

    // $TESSARO_CERTIFICATES_DIR, else certificates/ beside the program.
    static QString directory();
    // certificates/ in the user's own data folder, for an installed tool whose
    // program folder cannot be written.
    static QString userDirectory();

    // Whether a program in this folder is an installed one (/usr, /opt, ...).
    static bool inSystemFolder(const QString &programDir);

    // The pair of this installation. With the setting: loaded from there, or
    // made there when neither file exists. Without: certificates/ beside the
    // program when a pair is there, or made there unless the program lives in
    // a system folder or the folder cannot be written; else the pair in
    // userDirectory(), made on first use. Throws KTException with the reason.
    Pair obtain() const;
    // The same for a program in `programDir`.
    Pair obtainFor(const QString &programDir) const;
    // Reads and checks the pair in `dir`; a key that users other than its
    // owner may read or write is refused. Throws KTException.
    static Pair load(const QString &dir);
    // Writes a new self-signed pair into `dir` (made when missing) unless a
    // file of the pair is there; true when it wrote one. Throws KTException.
    static bool generate(const QString &dir);

protected:
    QString log_pre() const override { return QStringLiteral("[OtaCertificates]"); }

private:
    Pair loadOrGenerate(const QString &dir, bool mayFallBack, bool mayCreate = true) const;
};
