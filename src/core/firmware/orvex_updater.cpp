/*
 * Drives one lamp through its update by polling. After checking the file server and the package,
 * start() sends the trigger and arms a timer; handle_progress() then reads the lamp's status on
 * each turn, reports progress and re-arms the timer until an outcome is reached. Three time
 * stamps, all set at the trigger, bound the wait for an answer, for the start and for any advance.
 * The outcomes leave through finishWith(), which stops the timer and marks the task idle.
 */
#include "core/firmware/orvex_updater.h"

#include "core/exceptions.h"
#include "core/firmware/fw_server.h"
#include "core/firmware/fw_server_thread.h"
#include "core/http/system_error.h"
#include "core/lamps/lamp_text.h"
#include "core/lamps/rv_http_api.h"
#include "core/record_fields.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

// The lamp's command set, with the OTA trigger naming the server address that
// the caller chose.
class OrvexLampApi final : public RvHttpApi {
public:
    using RvHttpApi::RvHttpApi;

    LampReply<> trigger_ota(const QString &server)
    {
        return send_command(QStringLiteral("config"),
                            { { QStringLiteral("action"), QStringLiteral("ota") },
                              { QStringLiteral("server"), server },
                              { QStringLiteral("type"), QStringLiteral("LAMP_TYPE_ORVEX") },
                              { QStringLiteral("port"), int(FwServer::PORT) } });
    }
};

namespace {

// The steady clock (time since boot): a wall clock stepped forward or back
// moves no bound.
qint64 nowMs()
{
    QElapsedTimer timer;
    timer.start();
    return timer.msecsSinceReference();
}

qint64 nowSeconds()
{
    return nowMs() / 1000;
}

// The local address the routing table picks for `remote`; no datagram is sent.
QString localAddressTowards(quint32 remote, bool broadcast)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw SocketError(systemErrorText(errno));
    // Closes the descriptor on the throwing paths too. The error text is built before the stack
    // unwinds, so close() cannot change the errno it reports.
    const std::unique_ptr<const int, void (*)(const int *)> closer(&fd, [](const int *s) { ::close(*s); });
    // Linux refuses to connect a socket to a broadcast address without this option, and the
    // fallback address can be the broadcast address of a local 10.x network.
    if (broadcast) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    }
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(1);
    peer.sin_addr.s_addr = htonl(remote);
    sockaddr_in local {};
    socklen_t length = sizeof(local);
    // Connecting a datagram socket only fixes its peer, and the kernel chooses the source address
    // at that moment. getsockname therefore has to come second; before the connect it would read
    // 0.0.0.0.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof(peer)) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        throw SocketError(systemErrorText(errno));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
    return QString::fromLatin1(text);
}

QString zipOpenError(const QString &path)
{
    int code = 0;
    // ZIP_CHECKCONS adds consistency checks, so a damaged archive can be refused here, before the
    // lamp is told to fetch it. An empty return means the archive opened; zip_discard closes it
    // without writing.
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (archive) {
        zip_discard(archive);
        return {};
    }
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromLocal8Bit(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

} // namespace

OrvexUpdater::OrvexUpdater(DevicePtr device, QString filename, QObject *parent)
    : UploaderTask(std::move(device), std::move(filename), parent)
    , device_ip(this->device()->value(Field::ip).toString())
    , lamp_api(std::make_unique<OrvexLampApi>(device_ip))
    , _continue_timer(new QTimer(this))
{
    // A stop request cuts a request to the lamp short.
    lamp_api->setCancelFlag(stopFlag());
    connect(_continue_timer, &QTimer::timeout, this, &OrvexUpdater::handle_progress);
}

OrvexUpdater::~OrvexUpdater() = default;

QString OrvexUpdater::serverAddressFor(const QString &host)
{
    in_addr lamp {};
    const QByteArray address = host.section(QLatin1Char(':'), 0, 0).toLatin1();
    if (::inet_pton(AF_INET, address.constData(), &lamp) == 1) {
        try {
            return localAddressTowards(ntohl(lamp.s_addr), false);
        } catch (const SocketError &) {
            // An address without a route of its own, e.g. a lamp seen on another network.
        }
    }
    return localAddressTowards(0x0AFFFFFF, true);
}

void OrvexUpdater::start()
{
    log("Starting upload for:", device_ip);
    _uploading = true;

    // The local checks come before the trigger, so a missing server or a bad package ends the task
    // without the lamp having been asked for anything.
    const QString problem = FwServerThread::serverProblem();
    if (!problem.isEmpty())
        return finishWith(false, problem);
    const QString zipError = zipOpenError(filename());
    if (!zipError.isEmpty())
        return finishWith(false, QStringLiteral("%1 is not a ZIP archive: %2").arg(filename(), zipError));
    m_packageSize = QFileInfo(filename()).size();

    LampReply<> triggered;
    try {
        triggered = lamp_api->trigger_ota(serverAddressFor(device_ip));
    } catch (const std::exception &e) {
        return finishWith(false, QStringLiteral("Could not trigger OTA: %1").arg(QString::fromLocal8Bit(e.what())));
    }
    // Tested before the reply, because a stop cuts the request short and would otherwise be
    // reported as a failed trigger.
    if (stopRequested())
        return finishWith(false, CANCELLED);
    // A lamp that refused the trigger (an error status, no answer) never starts.
    if (triggered.failed())
        return finishWith(false, QStringLiteral("Could not trigger OTA: %1").arg(LampText::shown(triggered.error)));
    log("Triggered orvex OTA on:", device_ip);
    m_lastAdvanceMs = nowMs();
    m_triggeredMs = m_lastAdvanceMs;
    m_lastAnswerMs = m_lastAdvanceMs;
    // Zero makes the first poll run as soon as the event loop is free; handle_progress() sets the
    // longer interval itself.
    _continue_timer->start(0);
}

void OrvexUpdater::stopNow()
{
    // Only a running task has an outcome to give, so a stop after the end does not report a second
    // one.
    if (_uploading)
        finishWith(false, CANCELLED);
}

void OrvexUpdater::handle_progress()
{
    if (!_uploading)
        return;
    if (stopRequested())
        return finishWith(false, CANCELLED);
    // The comparison is strict on whole seconds: after a check at second 100, a call at 103 skips
    // the request and one at 104 makes it. A skipped turn still tests the overall timeout and
    // re-arms the timer.
    if (nowSeconds() - last_status_check > STATUS_GAP_S) {
        last_status_check = nowSeconds();
        QJsonObject status;
        bool answered = false;
        try {
            status = lamp_api->get_orvex_ota_status();
            answered = true;
        } catch (const std::exception &e) {
            log("Could not read the OTA status of", device_ip + QLatin1Char(':'),
                LampText::shown(QString::fromLocal8Bit(e.what())));
        }
        // The request can take a while and a stop cuts it short, so the flag is read again before
        // a missing answer is blamed on the lamp.
        if (stopRequested())
            return finishWith(false, CANCELLED);
        if (!answered && nowMs() - m_lastAnswerMs >= m_noAnswerMs)
            return finishWith(
                false,
                QStringLiteral("The lamp stopped responding: it gave no status for %1 s").arg(m_noAnswerMs / 1000));
        if (answered) {
            m_lastAnswerMs = nowMs();
            const QString text = status.value(QStringLiteral("ota_status")).toString();
            if (text == QLatin1String("OTA_STATUS_IN_PROGRESS")) {
                const QJsonValue value = status.value(QStringLiteral("ota_progress"));
                // The percentage is accepted as a string or a number, and text that is no number
                // counts as 0. Clamping comes before the cast, so 45.7 gives 45 and 130 gives 100.
                const double reported = value.isString() ? value.toString().toDouble() : value.toDouble();
                const int percent = int(std::clamp(reported, 0.0, 100.0));
                m_seenInProgress = true;
                // Any change counts as an advance, a lower value included. The initial -1 makes a
                // first report of 0 count too.
                if (percent != m_lastPercent) {
                    m_lastPercent = percent;
                    m_lastAdvanceMs = nowMs();
                }
                // Computed in 64 bits: 50,000,000 bytes at 37 percent pass through 1,850,000,000
                // and give 18,500,000. The signal carries ints, so both numbers are capped at
                // INT_MAX.
                const qint64 written = m_packageSize * percent / 100;
                Q_EMIT _progress(int(std::min<qint64>(m_packageSize, INT_MAX)), int(std::min<qint64>(written, INT_MAX)),
                                 float(percent), SPEED);
            } else if (text == QLatin1String("OTA_STATUS_FAILED")) {
                return finishWith(false, QStringLiteral("OTA failed"));
            } else if (text == QLatin1String("OTA_STATUS_SUCCEEDED")) {
                lamp_api->reboot(QStringLiteral("normal"));
                const int size = int(std::min<qint64>(m_packageSize, INT_MAX));
                Q_EMIT _progress(size, size, 100.0F, SPEED);
                // This return, like the other final ones, skips the re-arming at the end of the
                // method, which would restart the timer that finishWith() stopped.
                return finishWith(true, QStringLiteral("OTA successful"));
            } else if (text != QLatin1String("OTA_STATUS_NOT_RUNNING")) {
                // A reply without an "ota_status" string yields an empty text and ends the task
                // here as well.
                return finishWith(false, QStringLiteral("Got an invalid status: %1").arg(LampText::shown(text)));
            } else if (m_seenInProgress) {
                // A lamp that restarts mid-update forgets it; waiting for progress would hold the batch.
                return finishWith(false, QStringLiteral("OTA interrupted: the lamp no longer runs the update"));
            } else if (nowMs() - m_triggeredMs >= m_notStartedMs) {
                return finishWith(false, QStringLiteral("OTA not started: the lamp does not run the update"));
            }
        }
    }
    if (nowMs() - m_lastAdvanceMs >= m_otaTimeoutMs)
        return finishWith(false, QStringLiteral("OTA timed out"));
    _continue_timer->start(POLL_INTERVAL_MS);
}

void OrvexUpdater::finishWith(bool successful, const QString &message)
{
    // The outcome first: the slot may be reused as soon as _stopped arrives.
    Q_EMIT _upload_done(successful, message);
    _set_done();
}

void OrvexUpdater::_set_done()
{
    log("Upload task to", device_ip, "done");
    _continue_timer->stop();
    // Cleared before the signal, so a stopNow() called from a receiver finds nothing left to
    // finish.
    _uploading = false;
    Q_EMIT _stopped();
}
