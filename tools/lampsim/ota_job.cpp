/*
 * Simulates a lamp pulling its update over HTTPS, one file at a time. start() queues the
 * information file; fetchNext() starts one request, and fetched() checks its result, extends the
 * queue and calls fetchNext() again until the queue is empty. A single-shot timer then holds back
 * success until the configured time has passed. Both success and failure write a journal entry and
 * emit finished().
 */
#include "ota_job.h"

#include "https_get.h"
#include "journal.h"
#include "lamp.h"
#include "simulator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

OtaJob::OtaJob(Lamp *lamp, Simulator *sim, QString server, quint16 port, QString type, quint32 source)
    : lamp(lamp)
    , sim(sim)
    , server(std::move(server))
    , port(port)
    , type(std::move(type))
    , source(source)
{
    due.setSingleShot(true);
    connect(&due, &QTimer::timeout, this, &OtaJob::succeed);
}

// Aborting here cuts a running fetch while the members still exist; QObject deletes its children
// only after they are gone.
OtaJob::~OtaJob()
{
    abort();
}

void OtaJob::start()
{
    state = QStringLiteral("OTA_STATUS_IN_PROGRESS");
    clock.start();
    queue << QStringLiteral("/ota/info?type=") + QString::fromLatin1(QUrl::toPercentEncoding(type));
    log(QStringLiteral("start"),
        { { QStringLiteral("server"), server }, { QStringLiteral("port"), port }, { QStringLiteral("type"), type } });
    fetchNext();
}

void OtaJob::abort()
{
    // Without this, a pending timer could still report success after the abort.
    due.stop();
    if (current) {
        current->abort();
        current->deleteLater();
        current = nullptr;
    }
}

int OtaJob::progress() const
{
    if (state == QLatin1String("OTA_STATUS_SUCCEEDED"))
        return 100;
    if (state != QLatin1String("OTA_STATUS_IN_PROGRESS"))
        return 0;
    // Both the files and the clock must advance: with 1 of 4 steps done, half of the next fetched
    // and 900 of 3000 ms elapsed, min(0.375, 0.3) gives 30. After the last file stepFraction is
    // not reset, so the ratio can pass 1; the clamp keeps 100 for the succeeded state.
    const double fetch = (stepsDone + stepFraction) / std::max(steps, 1);
    const int minimum = sim->options().otaMs;
    const double time = minimum > 0 ? double(clock.elapsed()) / minimum : 1.0;
    return std::clamp(int(std::min(fetch, time) * 100), 0, 99);
}

void OtaJob::fetchNext()
{
    if (queue.isEmpty()) {
        // If the files took 1200 ms of a 3000 ms minimum, the timer runs for the remaining 1800
        // ms.
        const qint64 left = sim->options().otaMs - clock.elapsed();
        if (left > 0)
            due.start(int(left));
        else
            succeed();
        return;
    }
    const QString path = queue.takeFirst();
    stepFraction = 0;
    current = new HttpsGet(source, server, port, path.toUtf8(), this);
    // One link carries the whole pull, so a cut counts the bytes of every file.
    const Faults &faults = lamp->state().faults;
    HttpsGet::Link link;
    // The limit is for the whole pull, the link's for one request: a cut at 5000 with 1200 bytes
    // already pulled leaves 3800 for this one.
    if (faults.otaCutAt >= 0)
        link.cutAfter = std::max<qint64>(0, faults.otaCutAt - pulled);
    link.cutHow = faults.cutHow;
    // A lamp that vanishes mid-pull stops reading, then leaves the network.
    const bool vanishes = faults.vanishAfter >= 0 && (link.cutAfter < 0 || faults.vanishAfter - pulled < link.cutAfter);
    if (vanishes) {
        link.cutAfter = std::max<qint64>(0, faults.vanishAfter - pulled);
        link.cutHow = QStringLiteral("stall");
        connect(current, &HttpsGet::hungUp, this, [this] { lamp->vanish(QStringLiteral("ota pull")); });
    }
    link.dripMs = faults.dripMs;
    current->setLink(link);
    connect(current, &HttpsGet::progress, this, [this](qint64 received, qint64 total) {
        if (total > 0)
            stepFraction = std::min(1.0, double(received) / double(total));
    });
    connect(current, &HttpsGet::finished, this, &OtaJob::fetched);
    current->start(60000);
}

void OtaJob::fetched()
{
    // Clear current first, so that abort() no longer touches a finished request. deleteLater()
    // keeps the object, and the result referenced below, valid until control returns to the event
    // loop.
    HttpsGet *get = current;
    current = nullptr;
    get->deleteLater();
    pulled += get->received();
    const HttpsGet::Result &r = get->result();
    log(QStringLiteral("fetch"),
        { { QStringLiteral("url"), get->url() },
          { QStringLiteral("status"), r.status },
          { QStringLiteral("bytes"), r.bytes },
          { QStringLiteral("sha256"), QString::fromLatin1(r.sha256) },
          { QStringLiteral("error"), r.error } });
    if (!r.error.isEmpty())
        return fail(r.error);
    if (r.status != 200)
        return fail(QStringLiteral("server answered %1 for %2").arg(r.status).arg(get->url()));
    ++stepsDone;
    // The first reply is the information file, which decides what else is fetched.
    if (!infoSeen) {
        infoSeen = true;
        QJsonParseError pe;
        const QJsonDocument doc = QJsonDocument::fromJson(r.head, &pe);
        if (!doc.isObject())
            return fail(QStringLiteral("update information is not a JSON object: ") + pe.errorString());
        if (lamp->state().faults.otaFail)
            return fail(QStringLiteral("simulated failure"));
        const QJsonObject info = doc.object();
        // The first non-empty string wins, in this order of keys.
        for (const char *key : { "version", "firmware_version", "fw_version" }) {
            if (info.value(QLatin1String(key)).isString() && foundVersion.isEmpty())
                foundVersion = info.value(QLatin1String(key)).toString();
        }
        // The image is queued whatever the information file says; entries that are not strings are
        // skipped.
        queue << QStringLiteral("/ota/firmware/Orvix.bin");
        for (const char *key : { "files", "web_files" }) {
            for (const QJsonValue &f : info.value(QLatin1String(key)).toArray()) {
                if (f.isString())
                    queue << QStringLiteral("/ota/files/") + f.toString();
            }
        }
        // The queue was empty before, so this counts the information file plus all that follows:
        // an image and two web files give 4.
        steps = 1 + int(queue.size());
    } else if (get->url().endsWith(QLatin1String("/Orvix.bin"))) {
        if (r.bytes == 0)
            return fail(QStringLiteral("empty firmware image"));
        // A version from the information file takes precedence over one found in the image.
        if (foundVersion.isEmpty())
            foundVersion = Lamp::versionIn(r.head);
    }
    fetchNext();
}

void OtaJob::fail(const QString &why)
{
    state = QStringLiteral("OTA_STATUS_FAILED");
    log(QStringLiteral("result"), { { QStringLiteral("ota_status"), state }, { QStringLiteral("reason"), why } });
    emit finished();
}

void OtaJob::succeed()
{
    state = QStringLiteral("OTA_STATUS_SUCCEEDED");
    log(QStringLiteral("result"),
        { { QStringLiteral("ota_status"), state }, { QStringLiteral("version"), foundVersion } });
    emit finished();
}

void OtaJob::log(const QString &event, QJsonObject fields)
{
    fields.insert(QStringLiteral("event"), event);
    sim->journal().write(QStringLiteral("ota"), lamp->label(), fields);
}
