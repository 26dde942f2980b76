/*
 * Supplies the certificate and private key the OTA server presents, making a self-signed pair when
 * there is none. obtainFor() picks the folder, loadOrGenerate() decides between loading, creating
 * and falling back to the user's folder, and load() reads and cross-checks both files, also right
 * after generate() wrote them. A lock file in the folder keeps processes from creating pairs side
 * by side, and each file is renamed into place whole. Problems travel as KTException, which
 * loadOrGenerate() catches only to try the user's folder.
 */
#include "core/firmware/ota_certificates.h"

#include "core/exceptions.h"
#include "core/http/system_error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A PEM file is a few kilobytes; anything much larger is not one.
constexpr qint64 MAX_PEM_SIZE = 1 << 20;
constexpr int KEY_BITS = 2048;
// Ten times 366 days, 316,224,000 seconds, which fits a 32-bit long as well.
constexpr long VALID_SECONDS = 10L * 366 * 24 * 3600;
constexpr int LOCK_WAIT_MS = 30000;

QString lockError(QLockFile::LockError error)
{
    switch (error) {
    case QLockFile::PermissionError:
        return QStringLiteral("permission denied");
    case QLockFile::LockFailedError:
        return QStringLiteral("another program holds its lock");
    default:
        return QStringLiteral("unknown error");
    }
}

// The free function is part of the type, so the pointers below store no deleter. It must return
// void, which is why BIO_free_all is used for BIO and not BIO_free, which returns int.
template<typename T, void (*Free)(T *)> struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Returns the oldest queued error and empties the rest of the queue, so a later failure does not
// report a stale one. It has to be called before other OpenSSL calls add to the queue.
QString opensslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("unknown OpenSSL error");
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text));
    return QString::fromLatin1(text);
}

// Clears a buffer that held key material before it is freed.
struct Wiped {
    // Keep this the only holder of the bytes: data() detaches a shared QByteArray, and the wipe
    // would then clear a fresh copy and leave the original.
    QByteArray bytes;
    ~Wiped()
    {
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
};

// BIO_get_mem_data hands out a pointer into the BIO's own memory. The QByteArray copies it, so the
// result outlives the BIO, and a caller holding a key has to wipe that copy itself.
QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, qsizetype(size));
}

// With `privateOnly`, a file that others may read is refused: it is checked
// on the descriptor that is read, so the check and the read see one file.
void readFile(const QString &path, QByteArray &into, bool privateOnly = false)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KTException(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    struct stat status { };
    // Any permission bit for group or others is enough to refuse: 0640 fails, 0600 passes.
    if (privateOnly && ::fstat(file.handle(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)))
        throw KTException(QStringLiteral("%1 is open to other users; make it private with: chmod 600 %1").arg(path));
    if (file.size() > MAX_PEM_SIZE)
        throw KTException(QStringLiteral("%1 is too large for a PEM file").arg(path));
    // The explicit limit bounds the read even if the file grows after its size was checked.
    into = file.read(MAX_PEM_SIZE + 1);
}

// Writes `data` under `path` with `mode`, through a new file in the same folder
// that is renamed into place, so no reader ever sees half a file and the key is
// never readable by others, not even for a moment.
void writePrivately(const QString &path, const QByteArray &data, mode_t mode)
{
    // mkstemp replaces the X's in this buffer, so afterwards it holds the real name of the
    // temporary file, which the rename and the unlink below rely on.
    QByteArray pattern = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data()); // mode 0600
    if (fd < 0)
        throw KTException(QStringLiteral("Cannot write %1: %2").arg(path, systemErrorText(errno)));
    // Unlike a mode given when a file is created, fchmod is not reduced by the umask, so the file
    // gets exactly `mode`.
    bool good = ::fchmod(fd, mode) == 0;
    qsizetype written = 0;
    // write() may take only part of the data, so the loop continues from the offset reached. An
    // interrupted call leaves `good` set and is simply repeated.
    while (good && written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        good = n > 0;
        written += n > 0 ? n : 0;
    }
    // Kept now, because the close below may overwrite the errno of a failed fchmod or write.
    const int error = good ? 0 : errno;
    // The data is flushed before the rename, so that a crash does not leave the final name on a
    // file whose contents never reached the disk.
    good = good && ::fsync(fd) == 0;
    ::close(fd);
    if (!good || ::rename(pattern.constData(), QFile::encodeName(path).constData()) != 0) {
        // Read before unlink, which may set errno itself.
        const int reason = error ? error : errno;
        ::unlink(pattern.constData());
        throw KTException(QStringLiteral("Cannot write %1: %2").arg(path, systemErrorText(reason)));
    }
}

void addExtension(X509 *certificate, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate stands as both issuer and subject because it is self-signed.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext stores a copy, so the local extension is still ours to free; -1 appends it
    // after those already there.
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
        throw KTException(QStringLiteral("Cannot make the certificate: ") + opensslError());
}

} // namespace

QString OtaCertificates::directory()
{
    const QString configured = qEnvironmentVariable(DIRECTORY_VARIABLE);
    // A relative folder in the variable is resolved against the current working directory.
    if (!configured.isEmpty())
        return QDir(configured).absolutePath();
    return QCoreApplication::applicationDirPath() + QStringLiteral("/certificates");
}

QString OtaCertificates::userDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/certificates");
}

bool OtaCertificates::inSystemFolder(const QString &programDir)
{
    // The added slash makes the folder itself match and keeps look-alikes out: "/opt" becomes
    // "/opt/" and matches, while "/optional/tool" does not.
    const QString dir = QDir::cleanPath(QDir(programDir).absolutePath()) + QLatin1Char('/');
    for (const char *system : { "/usr/", "/opt/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/snap/", "/etc/" }) {
        if (dir.startsWith(QLatin1String(system)))
            return true;
    }
    return false;
}

OtaCertificates::Pair OtaCertificates::obtain() const
{
    return obtainFor(QCoreApplication::applicationDirPath());
}

OtaCertificates::Pair OtaCertificates::obtainFor(const QString &programDir) const
{
    Pair pair;
    // A folder named through the variable is binding: if no pair can be made there, the error
    // reaches the caller instead of leading to the user's folder. The program's own folder may
    // fall back, and gets a new pair only outside the system folders.
    if (qEnvironmentVariableIsSet(DIRECTORY_VARIABLE))
        pair = loadOrGenerate(directory(), false);
    else
        pair = loadOrGenerate(programDir + QStringLiteral("/certificates"), true, !inSystemFolder(programDir));
    log("Using the certificate in", pair.directory);
    return pair;
}

OtaCertificates::Pair OtaCertificates::loadOrGenerate(const QString &dir, bool mayFallBack, bool mayCreate) const
{
    const auto present = [](const QString &folder) {
        // One file of the two is enough to count as present. A half pair therefore goes to load(),
        // which reports the missing file, and is not completed with a half that would not match.
        return QFileInfo::exists(folder + QLatin1Char('/') + CERTIFICATE_FILE)
            || QFileInfo::exists(folder + QLatin1Char('/') + KEY_FILE);
    };
    // An existing pair, even a broken one, is the installation's: never replaced.
    if (present(dir))
        return load(dir);
    // A program in a system folder (an installed package) gets no pair beside
    // it, not even when run as root: each user has their own.
    if (mayCreate) {
        try {
            // generate() returns false when another process made the pair while this one waited
            // for the lock; load() then picks up that pair.
            if (generate(dir))
                log("Made a new certificate and key for this installation in", dir);
            return load(dir);
        } catch (const KTException &e) {
            if (!mayFallBack)
                throw;
            // Typically a program folder the user may not write to. The reason is logged and the
            // user's folder is tried next.
            log(e.message());
        }
    }
    const QString user = userDirectory();
    if (!present(user) && generate(user))
        log("Made a new certificate and key for this user in", user);
    return load(user);
}

OtaCertificates::Pair OtaCertificates::load(const QString &dir)
{
    const QString certificatePath = dir + QLatin1Char('/') + CERTIFICATE_FILE;
    const QString keyPath = dir + QLatin1Char('/') + KEY_FILE;
    QByteArray certificatePem;
    Wiped keyPem;
    readFile(certificatePath, certificatePem);
    readFile(keyPath, keyPem.bytes, true);

    const BioPtr certificateBio(BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size())));
    const X509Ptr certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        throw KTException(QStringLiteral("%1 is not a PEM certificate: %2").arg(certificatePath, opensslError()));
    const BioPtr keyBio(BIO_new_mem_buf(keyPem.bytes.constData(), int(keyPem.bytes.size())));
    // An empty passphrase: a key that wants one is refused, never prompted for.
    char empty[] = "";
    const KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, empty));
    if (!key)
        throw KTException(QStringLiteral("%1 is not an unencrypted PEM private key: %2").arg(keyPath, opensslError()));
    // Catches a certificate and a key that each parse but come from different pairs. The mismatch
    // leaves entries in OpenSSL's error queue, which are cleared so that they do not show up in a
    // later message.
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        throw KTException(QStringLiteral("%1 and %2 do not belong together").arg(certificatePath, keyPath));
    }
    // QSslKey has to be told the algorithm, so it is taken from the key OpenSSL just parsed.
    QSsl::KeyAlgorithm algorithm;
    switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
        algorithm = QSsl::Rsa;
        break;
    case EVP_PKEY_EC:
        algorithm = QSsl::Ec;
        break;
    case EVP_PKEY_DSA:
        algorithm = QSsl::Dsa;
        break;
    default:
        throw KTException(QStringLiteral("%1 holds a key of a kind the server cannot use").arg(keyPath));
    }

    Pair pair;
    pair.directory = dir;
    pair.certificate = QSslCertificate(certificatePem, QSsl::Pem);
    pair.key = QSslKey(keyPem.bytes, algorithm, QSsl::Pem, QSsl::PrivateKey);
    // Qt parses the same bytes again through its own TLS backend, which may refuse what OpenSSL
    // accepted above; it then returns null objects and does not throw.
    if (pair.certificate.isNull() || pair.key.isNull())
        throw KTException(QStringLiteral("The TLS layer cannot use the pair in %1").arg(dir));
    return pair;
}

// Returns true when it wrote a new pair and false when one file or both already existed; every
// failure it detects throws. The lock is held until return, so it covers the writing of both
// files.
bool OtaCertificates::generate(const QString &dir)
{
    // A folder made here holds a private key: nobody else needs to list it.
    if (!QFileInfo::exists(dir)) {
        if (!QDir().mkpath(dir))
            throw KTException(QStringLiteral("Cannot create %1").arg(dir));
        // Only a folder created here is restricted; one that already existed keeps its
        // permissions.
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Two tools starting at once must not mix their halves of two pairs.
    QLockFile lock(dir + QStringLiteral("/.orvex-ota.lock"));
    if (!lock.tryLock(LOCK_WAIT_MS))
        throw KTException(QStringLiteral("Cannot write %1: %2").arg(dir, lockError(lock.error())));
    // Looked at again under the lock, since another process may have written its pair after the
    // caller's own check.
    if (QFileInfo::exists(dir + QLatin1Char('/') + CERTIFICATE_FILE)
        || QFileInfo::exists(dir + QLatin1Char('/') + KEY_FILE))
        return false;

    const KeyPtr key(EVP_RSA_gen(KEY_BITS));
    const X509Ptr certificate(X509_new());
    const BignumPtr serial(BN_new());
    if (!key || !certificate || !serial)
        throw KTException(QStringLiteral("Cannot make a key: ") + opensslError());
    // The version field counts from zero, so 2 means X.509 version 3, the one that allows
    // extensions.
    X509_set_version(certificate.get(), 2);
    // At most 63 random bits keep the serial positive and within eight bytes.
    BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()));
    // Starting an hour in the past lets a peer whose clock runs slightly behind accept a new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), VALID_SECONDS);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME *name = X509_get_subject_name(certificate.get());
    // OpenSSL refuses a common name over 64 characters, which a long host name could reach. The
    // limit counts characters, so the cut comes before the conversion to UTF-8.
    const QByteArray common = ("Tessaro OTA server " + QHostInfo::localHostName()).left(64).toUtf8();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Tessaro"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(common.constData()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above; a later change would invalidate it. X509_sign returns the signature's size, hence the
    // test for zero or less.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        throw KTException(QStringLiteral("Cannot sign the certificate: ") + opensslError());

    const BioPtr certificateBio(BIO_new(BIO_s_mem()));
    // The key is encoded into a secure-memory BIO, unlike the certificate, which is public.
    const BioPtr keyBio(BIO_new(BIO_s_secmem()));
    if (PEM_write_bio_X509(certificateBio.get(), certificate.get()) != 1
        || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw KTException(QStringLiteral("Cannot encode the pair: ") + opensslError());
    Wiped keyPem { bioBytes(keyBio.get()) };
    writePrivately(dir + QLatin1Char('/') + KEY_FILE, keyPem.bytes, S_IRUSR | S_IWUSR);
    writePrivately(dir + QLatin1Char('/') + CERTIFICATE_FILE, bioBytes(certificateBio.get()),
                   S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    return true;
}
