/*
 * Serves one TCP connection to a simulated lamp until the object deletes itself. Bytes gather
 * until the request head is complete; the head then decides whether the connection is held in
 * silence, streams an upload, is answered here under the shared state lock, or waits for work
 * posted to the simulator's thread. The phase only moves forward, from head to done, with the
 * upload in between if there is one, and it decides what becomes of further bytes. Follow-up work
 * of a sent reply waits until the socket has disconnected, and deletion waits for an outstanding
 * answer from the main thread.
 */
#include "http_connection.h"

#include "faulty_wire.h"
#include "journal.h"
#include "lamp.h"
#include "simulator.h"
#include "state_lock.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <mutex>
#include <shared_mutex>

namespace {
constexpr int kHeadLimit = 16384;
// Counted from construction and not restarted by traffic, so it also ends slow uploads and delayed
// replies, not just held connections.
constexpr int kHoldLifetimeMs = 120000;
constexpr qint64 kImageHeadBytes = 65536;

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Error";
    }
}

// Requests that change the lamp go to the main thread, which owns lamp state;
// everything else only reads it and is answered right here.
bool changesLamp(const QByteArray &path)
{
    // The path is compared without its query, so /config.cgi?x=1 matches too. The method plays no
    // part: a GET of these paths also goes to the main thread.
    return path == "/intensity.cgi" || path == "/schedule.cgi" || path == "/config.cgi";
}
} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, Simulator *sim, QObject *parent)
    : QObject(parent)
    , socket(socket)
    , sim(sim)
{
    socket->setParent(this);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    request.local = socket->localAddress().toIPv4Address();
    bool away = false;
    {
        std::shared_lock lock(StateLock::mutex());
        lamp = sim->lampAt(request.local);
        away = lamp && !lamp->reachableVia(request.local);
    }
    request.peer = socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
    lifetime.setSingleShot(true);
    connect(&lifetime, &QTimer::timeout, this, [this] { this->socket->abort(); });
    lifetime.start(kHoldLifetimeMs);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        // Still being in the upload phase means the body is short, because feedUpload() finishes
        // as soon as the announced length is reached. This call journals what did arrive.
        if (phase == Phase::Upload)
            finishUpload();
        phase = Phase::Done;
        gone = true;
        // The exchange is over, so the reply's follow-up may run now. A moved-from std::function
        // has no specified content, hence the explicit reset.
        runAfter(std::move(after));
        after = nullptr;
        // With an answer still on its way from the main thread, onMain() does the deleting after
        // that answer has been handled.
        if (!waitingForMain)
            deleteLater();
    });
    // Emitted on the main thread; runs here, in this connection's worker.
    if (lamp)
        connect(
            lamp, &Lamp::connectionsLost, this, [this] { FaultyWire::reset(this->socket); }, Qt::QueuedConnection);
    // Has to come after the connects above, because hold() drops the socket's handlers and
    // installs its own.
    if (away)
        hold();
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::runAfter(std::function<void()> run)
{
    if (run)
        QMetaObject::invokeMethod(sim, std::move(run), Qt::QueuedConnection);
}

// Takes the state lock itself, so callers, journalRequest() among them, must have released it: a
// thread may not lock a std::shared_mutex it already holds.
QString HttpConnection::lampLabel() const
{
    if (!lamp)
        return {};
    std::shared_lock lock(StateLock::mutex());
    return lamp->label();
}

void HttpConnection::onMain(std::function<HttpReply()> work, std::function<void(HttpReply)> then)
{
    // The connection stays alive until the answer is back, even if the peer leaves.
    waitingForMain = true;
    QMetaObject::invokeMethod(
        sim,
        [this, work = std::move(work), then = std::move(then)]() mutable {
            HttpReply reply = work();
            QMetaObject::invokeMethod(
                this,
                [this, reply = std::move(reply), then = std::move(then)]() mutable {
                    waitingForMain = false;
                    then(std::move(reply));
                    // The disconnected handler left the deletion out while the answer was pending.
                    // It is made up for here, after `then` has finished with the object.
                    if (gone)
                        deleteLater();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void HttpConnection::hold()
{
    // A lamp that is away says nothing; the connection ends when the peer
    // gives up or after a long while.
    phase = Phase::Done;
    // This also removes the disconnected handler and the deletion in it, so a new one is connected
    // below. The lifetime timer keeps running and aborts the socket if the peer never leaves.
    socket->disconnect(this, nullptr);
    connect(socket, &QTcpSocket::readyRead, this, [this] { socket->readAll(); });
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
}

void HttpConnection::onReadyRead()
{
    if (phase == Phase::Upload) {
        feedUpload(socket->readAll());
        return;
    }
    if (phase != Phase::Head) {
        socket->readAll();
        return;
    }
    buffer += socket->readAll();
    // Searches everything gathered so far, so a blank line split over two reads, say \r\n\r and
    // then \n, is still found.
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer.size() > kHeadLimit) {
            phase = Phase::Done;
            HttpReply r;
            r.status = 431;
            respond(r);
        }
        return;
    }
    const QByteArray head = buffer.left(end);
    const QByteArray rest = buffer.mid(end + 4);
    buffer.clear();
    onHead(head);
    // Body bytes can arrive in the same read as the head. They are fed only now because
    // feedUpload() needs the length and boundary that onHead() has set.
    if (phase == Phase::Upload && !rest.isEmpty())
        feedUpload(rest);
}

void HttpConnection::onHead(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    // For "GET /config.cgi?x=1 HTTP/1.1" the path becomes /config.cgi and the query x=1; trimming
    // removes the \r left by the split. value() yields an empty array for a missing word, so a
    // short request line ends up with an empty path.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    const int q = request.target.indexOf('?');
    request.path = q < 0 ? request.target : request.target.left(q);
    request.query = q < 0 ? QByteArray() : request.target.mid(q + 1);
    QByteArray contentType;
    bool expectContinue = false;
    bool haveLength = false;
    for (const QByteArray &line : lines.mid(1)) {
        const int colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            contentLength = value.toLongLong(&haveLength);
        } else if (name == "content-type") {
            contentType = value;
        } else if (name == "expect" && value.toLower() == "100-continue") {
            expectContinue = true;
        }
    }
    if (!lamp) {
        phase = Phase::Done;
        journalRequest(404, QStringLiteral("no lamp at this address"));
        HttpReply r;
        r.status = 404;
        r.body = "ERROR: no lamp here\r\n";
        respond(r);
        return;
    }
    bool answers = false;
    bool upload = false;
    {
        // The results are copied out so that the lock is released before journalRequest() runs,
        // which locks again through lampLabel(). The same holds for answer() further down.
        std::shared_lock lock(StateLock::mutex());
        answers = lamp->reachableVia(request.local) && !lamp->state().faults.httpSilent;
        upload = request.method == "POST" && request.path == "/upload.cgi" && lamp->takesHttpUpload()
            && !Faults::listed(lamp->state().faults.notFound, QStringLiteral("upload.cgi"));
    }
    if (!answers) {
        journalRequest(0, QStringLiteral("not answered"));
        hold();
        return;
    }
    if (upload) {
        static const QRegularExpression re(QStringLiteral("boundary=\"?([^\";]+)\"?"));
        const auto m = re.match(QString::fromLatin1(contentType));
        // A missing or unreadable length gives 411; a length of zero or less, or a missing
        // boundary, gives 400.
        if (!haveLength || contentLength <= 0 || !m.hasMatch()) {
            phase = Phase::Done;
            journalRequest(haveLength ? 400 : 411, QStringLiteral("upload without length or boundary"));
            HttpReply r;
            r.status = haveLength ? 400 : 411;
            r.body = "ERROR: multipart upload with Content-Length expected\r\n";
            respond(r);
            return;
        }
        boundary = m.captured(1).toLatin1();
        phase = Phase::Upload;
        if (expectContinue)
            socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        return;
    }
    phase = Phase::Done;
    if (changesLamp(request.path)) {
        Lamp *l = lamp;
        const HttpRequest r = request;
        onMain([l, r] { return l->handle(r); }, [this](HttpReply reply) { answer(std::move(reply)); });
        return;
    }
    HttpReply reply;
    {
        std::shared_lock lock(StateLock::mutex());
        reply = lamp->handle(request);
    }
    answer(std::move(reply));
}

void HttpConnection::answer(HttpReply reply)
{
    if (reply.silent) {
        journalRequest(0, QStringLiteral("not answered"));
        // If the peer has already left, disconnected will not fire again to trigger the deletion
        // that hold() connects; onMain() deletes the object instead.
        if (!gone)
            hold();
        runAfter(std::move(reply.after));
        return;
    }
    journalRequest(reply.status, {});
    respond(std::move(reply));
}

// Sorts body bytes into part header, image and held-back tail, then applies the faults and checks
// whether the body is complete. It runs once per read, so each step has to cope with pieces of any
// size.
void HttpConnection::feedUpload(const QByteArray &bytes)
{
    // Bytes beyond the announced length are dropped: with a length of 1000 and 900 received, a
    // read of 300 contributes 100.
    QByteArray data = bytes.left(contentLength - bodyReceived);
    bodyReceived += data.size();
    if (!inImage) {
        partHead += data;
        const int end = partHead.indexOf("\r\n\r\n");
        if (end < 0) {
            if (partHead.size() > kHeadLimit) {
                socket->abort();
            }
            if (bodyReceived >= contentLength)
                finishUpload();
            return;
        }
        static const QRegularExpression re(QStringLiteral("filename=\"([^\"]*)\""));
        filename = re.match(QString::fromUtf8(partHead.left(end))).captured(1);
        data = partHead.mid(end + 4);
        partHead = partHead.left(end + 4);
        inImage = true;
    }
    // Everything but the last few bytes is surely image; those may be the closing boundary.
    holdback += data;
    // The closing delimiter, \r\n-- before the boundary and --\r\n after it, is 8 bytes longer
    // than the boundary, so 16 leaves some slack. With a 10-byte boundary 26 bytes stay back: of
    // 1000 held bytes, 974 are hashed now.
    const qint64 keep = boundary.size() + 16;
    if (holdback.size() > keep) {
        const QByteArray sure = holdback.left(holdback.size() - keep);
        holdback.remove(0, sure.size());
        hash.addData(sure);
        if (imageHead.size() < kImageHeadBytes)
            imageHead += sure.left(kImageHeadBytes - imageHead.size());
        imageBytes += sure.size();
    }
    Faults faults;
    {
        std::shared_lock lock(StateLock::mutex());
        faults = lamp->state().faults;
    }
    // A negative limit is off; 0 strikes as soon as the part header is complete. imageBytes leaves
    // out the held-back bytes, so the limit is met that much later.
    if (faults.vanishAfter >= 0 && imageBytes >= faults.vanishAfter) {
        sim->journal().write(QStringLiteral("http"), lampLabel(),
                             { { QStringLiteral("event"), QStringLiteral("upload") },
                               { QStringLiteral("target"), QString::fromUtf8(request.target) },
                               { QStringLiteral("filename"), filename },
                               { QStringLiteral("bytes"), imageBytes },
                               { QStringLiteral("content_length"), contentLength },
                               { QStringLiteral("end"), QStringLiteral("vanished") } });
        phase = Phase::Done;
        // Nothing more is read, and nothing is said: the window closes.
        socket->disconnect(this, nullptr);
        // With a one-byte limit Qt leaves further data in the kernel's receive buffer. Once that
        // is full, TCP tells the sender to stop. The lifetime timer still ends the connection.
        socket->setReadBufferSize(1);
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        runAfter([lamp = lamp] { lamp->vanish(QStringLiteral("http upload")); });
        return;
    }
    const qint64 cut = faults.uploadCloseAfter;
    if (cut >= 0 && imageBytes >= cut) {
        sim->journal().write(QStringLiteral("http"), lampLabel(),
                             { { QStringLiteral("event"), QStringLiteral("upload") },
                               { QStringLiteral("target"), QString::fromUtf8(request.target) },
                               { QStringLiteral("filename"), filename },
                               { QStringLiteral("bytes"), imageBytes },
                               { QStringLiteral("content_length"), contentLength },
                               { QStringLiteral("end"), QStringLiteral("cut") } });
        // Set before the socket is closed, so that the disconnected handler does not call
        // finishUpload() and journal this upload a second time.
        phase = Phase::Done;
        if (faults.cutHow == QLatin1String("stall"))
            hold();
        else if (faults.cutHow == QLatin1String("reset"))
            FaultyWire::reset(socket);
        else
            socket->close();
        return;
    }
    if (bodyReceived >= contentLength)
        finishUpload();
}

void HttpConnection::finishUpload()
{
    if (phase != Phase::Upload)
        return;
    phase = Phase::Done;
    const bool complete = bodyReceived >= contentLength;
    // The line break before the delimiter belongs to the delimiter, not to the image: from
    // "XYZ\r\n--abc--\r\n" only XYZ is added to hash, head and count. If no delimiter is found,
    // the held bytes stay out of all three.
    const int closing = holdback.lastIndexOf("\r\n--" + boundary);
    const bool wellFormed = inImage && closing >= 0 && holdback.indexOf("--" + boundary + "--") >= 0;
    if (closing >= 0) {
        const QByteArray tail = holdback.left(closing);
        hash.addData(tail);
        if (imageHead.size() < kImageHeadBytes)
            imageHead += tail.left(kImageHeadBytes - imageHead.size());
        imageBytes += tail.size();
    }
    QJsonObject entry { { QStringLiteral("event"), QStringLiteral("upload") },
                        { QStringLiteral("method"), QString::fromUtf8(request.method) },
                        { QStringLiteral("target"), QString::fromUtf8(request.target) },
                        { QStringLiteral("from"), request.peer },
                        { QStringLiteral("filename"), filename },
                        { QStringLiteral("bytes"), imageBytes },
                        { QStringLiteral("content_length"), contentLength },
                        { QStringLiteral("received"), bodyReceived },
                        { QStringLiteral("sha256"), QString::fromLatin1(hash.result().toHex()) } };
    // Only the disconnected handler gets here with a short body, so there is nobody left to reply
    // to.
    if (!complete) {
        entry.insert(QStringLiteral("end"), QStringLiteral("peer closed"));
        sim->journal().write(QStringLiteral("http"), lampLabel(), entry);
        return;
    }
    if (!wellFormed) {
        entry.insert(QStringLiteral("end"), QStringLiteral("malformed"));
        entry.insert(QStringLiteral("status"), 400);
        sim->journal().write(QStringLiteral("http"), lampLabel(), entry);
        HttpReply reply;
        reply.status = 400;
        reply.body = "ERROR: malformed multipart upload\r\n";
        respond(std::move(reply));
        return;
    }
    // Taking the image changes the lamp: that happens on the main thread.
    Lamp *l = lamp;
    const QByteArray head = imageHead;
    const qint64 bytes = imageBytes;
    // Carries the ImageResult across threads, as `work` can return only an HttpReply. The main
    // thread writes it before the answer is queued, and this thread reads it after that answer
    // arrives, so it needs no lock.
    auto result = std::make_shared<ImageResult>();
    onMain(
        [l, head, bytes, result] {
            *result = l->imageReceived(head, bytes);
            return HttpReply {};
        },
        [this, entry, result](HttpReply) { imageTaken(entry, *result); });
}

void HttpConnection::imageTaken(QJsonObject entry, const ImageResult &result)
{
    HttpReply reply;
    entry.insert(QStringLiteral("end"), QStringLiteral("complete"));
    entry.insert(QStringLiteral("ok"), QJsonArray::fromStringList(result.ok));
    entry.insert(QStringLiteral("error"), result.error);
    reply.body = "Upload: " + filename.toUtf8() + " received\r\n";
    if (result.error.isEmpty()) {
        reply.body += "OK: " + result.ok.join(QLatin1String(", ")).toUtf8() + "\r\n";
        // The lamp restarts into the new firmware by itself.
        Lamp *l = lamp;
        // respond() keeps this until the socket has disconnected, so the restart does not overtake
        // the reply that announces it.
        reply.after = [l] { l->reboot(QStringLiteral("new"), 200); };
    } else {
        reply.body += "Error: " + result.error.toUtf8() + "\r\n";
    }
    entry.insert(QStringLiteral("status"), reply.status);
    sim->journal().write(QStringLiteral("http"), lampLabel(), entry);
    respond(std::move(reply));
}

void HttpConnection::respond(HttpReply reply)
{
    after = std::move(reply.after);
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status)
        + "\r\nServer: Quorvane-Lamp/1.0\r\nContent-Type: " + reply.contentType
        + "\r\nContent-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    // The peer left while the main thread was working. The disconnected handler has already run
    // and will not pick up `after`, so it is passed on here.
    if (gone) {
        runAfter(std::move(after));
        after = nullptr;
        return;
    }
    Faults faults;
    if (lamp) {
        std::shared_lock lock(StateLock::mutex());
        faults = lamp->state().faults;
    }
    const int delay = faults.slowMs;
    auto send = [this, out, faults] {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        FaultyWire::send(socket, out, faults);
    };
    if (delay > 0)
        QTimer::singleShot(delay, this, send);
    else
        send();
}

// Status 0 marks a request that got no answer. Must be called without the state lock, because
// lampLabel() takes it.
void HttpConnection::journalRequest(int status, const QString &note)
{
    QJsonObject entry { { QStringLiteral("method"), QString::fromUtf8(request.method) },
                        { QStringLiteral("target"), QString::fromUtf8(request.target) },
                        { QStringLiteral("path"), QString::fromUtf8(request.path) },
                        { QStringLiteral("query"), QString::fromUtf8(request.query) },
                        { QStringLiteral("from"), request.peer },
                        { QStringLiteral("to"), QHostAddress(request.local).toString() },
                        { QStringLiteral("status"), status } };
    if (!note.isEmpty())
        entry.insert(QStringLiteral("note"), note);
    sim->journal().write(QStringLiteral("http"), lampLabel(), entry);
}
