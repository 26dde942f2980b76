#pragma once

#include "logging.h"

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

    // The pair of this installation: loaded from directory(), made there when
    // neither file exists; when the default folder cannot be written, the same
    // in userDirectory(). Throws KTException with the reason.
    Pair obtain() const;
    // Reads and checks the pair in `dir`. Throws KTException.
    static Pair load(const QString &dir);
    // Writes a new self-signed pair into `dir` (made when missing) unless a
    // file of the pair is there; true when it wrote one. Throws KTException.
    static bool generate(const QString &dir);

protected:
    QString log_pre() const override { return QStringLiteral("[OtaCertificates]"); }

private:
    Pair loadOrGenerate(const QString &dir, bool mayFallBack) const;
};
