/*
 * Answers the HTTP requests of one TLS connection, one after another, with JSON errors or with
 * members streamed out of the ZIP package chosen for the peer's address. readRequests collects a
 * request head line by line, and handleRequest checks it and passes the path to do_GET. From there
 * sendMember opens the member and pump feeds it to the socket in portions, driven by the signals
 * of the socket and the reader. endReply then either returns to reading or lets the connection
 * close. m_sending and m_done tell the socket and timer callbacks which phase they are in, and
 * finish ends the connection once, whichever way it got there.
 */
#include "core/firmware/fw_server_handler.h"

#include "core/firmware/fw_server.h"
#include "core/firmware/zip_member_reader.h"
#include "core/http/http_reason_phrase.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStringList>
#include <limits>
#include <sys/socket.h>
#include <zip.h>

namespace {

// Bytes handed to the socket ahead of the network.
constexpr qint64 HIGH_WATER = 256 * 1024;
constexpr int LINGER_MS = 1000;

const QByteArray JSON_TYPE = "application/json";
const QByteArray BINARY_TYPE = "application/octet-stream";

// The fallback keeps the status line complete for a status without a known phrase.
QByteArray reason(int status)
{
    const QByteArray phrase = httpReasonPhrase(status);
    return phrase.isEmpty() ? QByteArray("Error") : phrase;
}

// General text for the JSON body, next to the specific message; a status without its own case,
// such as 500, gets the last sentence.
QString explanation(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("The request is not a valid HTTP request.");
    case 404:
        return QStringLiteral("The requested file is not available from this server.");
    case 405:
        return QStringLiteral("Only GET requests are served.");
    case 414:
        return QStringLiteral("The request line is too long.");
    case 431:
        return QStringLiteral("The request header is too large.");
    }
    return QStringLiteral("The server could not answer the request.");
}

// Web files of the lamp's interface: plain ASCII names at the top of the archive.
const QRegularExpression FILES_PATTERN(
    QRegularExpression::anchoredPattern(QStringLiteral("/ota/files/([A-Za-z0-9_.-]+\\.(txt|js|ttf|html))")));

// For a failed zip_open, which leaves no archive to ask for its error. The text belongs to the
// error object, so it is copied before zip_error_fini.
QString zipError(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromLocal8Bit(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// Names are copied, so the list outlives the archive. An entry whose name cannot be read is left
// out.
QStringList memberNames(zip_t *archive)
{
    QStringList names;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (const char *name = zip_get_name(archive, zip_uint64_t(i), 0))
            names << QString::fromUtf8(name);
    }
    return names;
}

// A line without a colon, or with nothing before it, matches no name.
bool headerIs(const QByteArray &line, const QByteArray &name)
{
    const int colon = int(line.indexOf(':'));
    return colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0;
}

// Call it after headerIs has matched: without a colon, indexOf gives -1 and the whole line would
// come back as the value.
QByteArray headerValue(const QByteArray &line)
{
    return line.mid(line.indexOf(':') + 1).trimmed();
}

} // namespace

FwServerHandler::FwServerHandler(QSslSocket *socket, FwServer *server)
    : QObject(server)
    , m_server(server)
    , m_socket(socket)
{
    // Takes the socket over from the server, so it goes when this handler is deleted, and the
    // server's destructor does not meet it among its own children.
    m_socket->setParent(this);
    // While a reply is being sent nothing is read here, so this bound (32 KiB) also limits what a
    // client can pile up by sending further requests early.
    m_socket->setReadBufferSize(4 * FwServer::MAX_LINE);
    // An IPv4 address that arrives mapped into IPv6 is turned back into plain IPv4 text, the form
    // the package lookup takes.
    const QHostAddress peer = m_socket->peerAddress();
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    m_peer = isV4 ? QHostAddress(v4).toString() : peer.toString();

    m_timer.setSingleShot(true);
    // One timer serves the request wait, the stalled reply and the closing phase, so the state at
    // the time it fires decides what the timeout means.
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_done)
            finish(); // the closing reply was not taken either
        else if (m_sending)
            drop(QStringLiteral("it takes no data"), false);
        else
            drop(QStringLiteral("it sent no request"));
    });
    // Unlike m_timer, this one is not restarted by progress: a lamp that takes a few bytes now and
    // then keeps m_timer from firing, but not this.
    m_replyDeadline.setSingleShot(true);
    connect(&m_replyDeadline, &QTimer::timeout, this, [this] {
        drop(QStringLiteral("it did not take %1 (%2 bytes) within %3 s")
                 .arg(m_memberName)
                 .arg(m_memberSize)
                 .arg(m_replyDeadline.interval() / 1000),
             false);
    });
    connect(m_socket, &QSslSocket::readyRead, this, &FwServerHandler::readRequests);
    connect(m_socket, &QSslSocket::bytesWritten, this, &FwServerHandler::written);
    // Both signals are needed because pump and the closing steps look at the plain and the
    // encrypted buffer together, and either can be the last to drain.
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this, &FwServerHandler::written);
    connect(m_socket, &QSslSocket::disconnected, this, &FwServerHandler::finish);
    m_timer.start(FwServer::IDLE_TIMEOUT_MS);
    // The request may be buffered already, or the lamp gone.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Queued rather than done in the constructor, because the server connects to
            // finished() only after the constructor returns; an earlier signal would be lost and
            // the handler never deleted.
            if (m_socket->state() != QAbstractSocket::ConnectedState)
                finish();
            else
                readRequests();
        },
        Qt::QueuedConnection);
}

// Covers deletion without finish(), as when the server is destroyed during a reply.
FwServerHandler::~FwServerHandler()
{
    closeMember();
}

// Handles one request at a time: the loop stops while a member is being sent, and endReply queues
// the next call. A partial line stays in m_buffer, and a partial head in m_requestLine and
// m_headers, until more data comes.
void FwServerHandler::readRequests()
{
    while (!m_done && !m_sending) {
        // Reads only what still fits, so m_buffer never exceeds 32 KiB.
        m_buffer += m_socket->read(4 * FwServer::MAX_LINE - m_buffer.size());
        const qsizetype end = m_buffer.indexOf('\n');
        if (end < 0) {
            // No line end yet: 8192 bytes may still wait for one, 8193 are refused. An empty
            // m_requestLine means that the request line itself is too long (414), otherwise it is
            // a header (431).
            if (m_buffer.size() > FwServer::MAX_LINE) {
                if (m_requestLine.isEmpty())
                    sendError(414, QStringLiteral("Request line longer than %1 bytes").arg(FwServer::MAX_LINE), true);
                else
                    sendError(431, QStringLiteral("Header line longer than %1 bytes").arg(FwServer::MAX_LINE), true);
            }
            return;
        }
        // A long line can also arrive in one read together with its line end, past the check
        // above. A trailing CR counts towards the length.
        if (end > FwServer::MAX_LINE) {
            if (m_requestLine.isEmpty())
                sendError(414, QStringLiteral("Request line longer than %1 bytes").arg(FwServer::MAX_LINE), true);
            else
                sendError(431, QStringLiteral("Header line longer than %1 bytes").arg(FwServer::MAX_LINE), true);
            return;
        }
        QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        // Lines ended by a bare LF are accepted too.
        if (line.endsWith('\r'))
            line.chop(1);
        if (m_requestLine.isEmpty()) {
            // Empty lines before a request are allowed.
            if (!line.isEmpty())
                m_requestLine = line;
            continue;
        }
        if (!line.isEmpty()) {
            // The 100th header line is still stored; the 101st is refused.
            if (m_headers.size() >= FwServer::MAX_HEADERS) {
                sendError(431, QStringLiteral("More than %1 header lines").arg(FwServer::MAX_HEADERS), true);
                return;
            }
            m_headers << line;
            continue;
        }
        // An empty line ends the head. The members are cleared before the request is handled, so
        // that the next head starts from nothing.
        const QByteArray requestLine = std::exchange(m_requestLine, {});
        const QList<QByteArray> headers = std::exchange(m_headers, {});
        // The timer was not restarted for single lines, so a head sent in trickles must still be
        // complete within IDLE_TIMEOUT_MS.
        m_timer.stop();
        handleRequest(requestLine, headers);
    }
}

void FwServerHandler::handleRequest(const QByteArray &requestLine, const QList<QByteArray> &headers)
{
    const QList<QByteArray> parts = requestLine.split(' ');
    // Exactly one space between the parts: a doubled space yields a fourth, empty part and so a
    // 400.
    if (parts.size() != 3 || parts.at(0).isEmpty() || parts.at(1).isEmpty() || !parts.at(2).startsWith("HTTP/1.")) {
        sendError(400, QStringLiteral("Bad request line"), true);
        return;
    }
    const QByteArray &method = parts.at(0);
    const QByteArray &path = parts.at(1);
    // HTTP/1.1 keeps the connection by default, other 1.x versions close it; a Connection header
    // can change either.
    m_closeAfter = parts.at(2) != "HTTP/1.1";
    for (const QByteArray &header : headers) {
        if (headerIs(header, "Connection")) {
            const QByteArray value = headerValue(header).toLower();
            if (value.contains("close"))
                m_closeAfter = true;
            else if (value.contains("keep-alive"))
                m_closeAfter = false;
        }
        // A request body is not read; the connection cannot carry another request after it.
        if (headerIs(header, "Transfer-Encoding") || (headerIs(header, "Content-Length") && headerValue(header) != "0"))
            m_closeAfter = true;
    }
    if (method != "GET") {
        sendError(405, QStringLiteral("Method not allowed: %1").arg(QString::fromLatin1(method)), true);
        return;
    }
    // The exceptions are thrown after the error reply was written, so logging is all that is left
    // to do. Caught here, they do not escape into Qt's event loop.
    try {
        do_GET(path);
    } catch (const FwServerException &e) {
        log(e.message());
    }
}

// "/ota/files/app.js" gives "app.js". "/ota/files/a/b.js" gives nothing, since the pattern admits
// no further slash, and neither does a name followed by a query.
std::optional<QString> FwServerHandler::webFileName(const QString &target)
{
    const QRegularExpressionMatch match = FILES_PATTERN.match(target);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

void FwServerHandler::do_GET(const QByteArray &path)
{
    // Asked anew for each request, so a kept connection follows a changed choice of package. An
    // unset lookup counts as no package, since calling an empty std::function would throw.
    const QString package = m_server->upload_manager ? m_server->upload_manager(m_peer) : QString();
    if (package.isEmpty()) {
        const QString message = QStringLiteral("No update file specified for: %1").arg(m_peer);
        sendError(404, message);
        throw FwServerException(message);
    }
    // Compared as received, query included, without decoding.
    const QString target = QString::fromUtf8(path);
    QString found;
    if (path == "/ota/info?type=LAMP_TYPE_ORVEX" || path == "/ota/info?type=ORVEX") {
        // False means that the member is absent and nothing was sent, so the 404 is written here;
        // `found` then holds the names for the log.
        if (!sendMember(package, QStringLiteral("update_info.json"), JSON_TYPE, &found)) {
            sendError(404, QStringLiteral("File: update_info.json not present in archive"));
            throw FwServerException(
                QStringLiteral("Update archive corrupt, update_info.json is missing, files found: %1").arg(found));
        }
        return;
    }
    if (path == "/ota/firmware/Orvix.bin") {
        if (!sendMember(package, QStringLiteral("Orvix.bin"), BINARY_TYPE, &found)) {
            sendError(404, QStringLiteral("File: Orvix.bin not present in archive"));
            throw FwServerException(
                QStringLiteral("Update archive corrupt, Orvix.bin is missing, files found: %1").arg(found));
        }
        return;
    }
    if (const std::optional<QString> file = webFileName(target)) {
        const QString name = *file;
        if (!sendMember(package, name, BINARY_TYPE, &found)) {
            const QString message = QStringLiteral("File %1 not present in archive").arg(name);
            sendError(404, message);
            throw FwServerException(message);
        }
        return;
    }
    // No exception here: an unknown path is answered but not logged.
    sendError(404, QStringLiteral("Invalid uri specified: %1").arg(target));
}

// Returns false only when the archive lacks the member; nothing has been written then and the
// caller must answer. True means that the request is dealt with, by a started reply or by a
// dropped connection. A member over the size limit is answered with 500 here and then thrown.
bool FwServerHandler::sendMember(const QString &package, const QString &member, const QByteArray &type, QString *found)
{
    int code = 0;
    zip_t *archive = zip_open(QFile::encodeName(package).constData(), ZIP_RDONLY, &code);
    if (!archive) {
        drop(QStringLiteral("the package %1 cannot be opened: %2").arg(package, zipError(code)));
        return true;
    }
    // From here closeMember discards the archive on each early way out.
    m_archive = archive;
    // An exact name inside the archive, never a path on this machine.
    const zip_int64_t index = zip_name_locate(archive, member.toUtf8().constData(), 0);
    if (index < 0) {
        *found = memberNames(archive).join(QStringLiteral(", "));
        closeMember();
        return false;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The size is needed before the first byte, for Content-length and the deadline, so an entry
    // without a known size is not served.
    if (zip_stat_index(archive, zip_uint64_t(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
        // The error text is copied before drop runs, which discards the archive it comes from.
        drop(QStringLiteral("%1 in %2 cannot be read: %3")
                 .arg(member, package, QString::fromLocal8Bit(zip_strerror(archive))));
        return true;
    }
    // Compared unsigned, before any cast, so that a huge recorded size cannot turn negative and
    // pass. Exactly 256 MiB is still served.
    if (stat.size > zip_uint64_t(FwServer::MAX_MEMBER_SIZE)) {
        closeMember();
        const QString message =
            QStringLiteral("File: %1 is larger than %2 MiB").arg(member).arg(FwServer::MAX_MEMBER_SIZE >> 20);
        sendError(500, message);
        throw FwServerException(message);
    }
    zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(index), 0);
    if (!file) {
        drop(QStringLiteral("%1 in %2 cannot be read: %3")
                 .arg(member, package, QString::fromLocal8Bit(zip_strerror(archive))));
        return true;
    }
    // The reader has the archive from here on; left set, the pointer would make closeMember
    // discard it as well.
    m_archive = nullptr;
    // The callback only queues pump, so that pump runs from this object's event loop and never
    // nested inside the reader's own call.
    m_reader = std::make_unique<ZipMemberReader>(archive, file, qint64(stat.size), [this] {
        QMetaObject::invokeMethod(this, &FwServerHandler::pump, Qt::QueuedConnection);
    });
    m_memberName = member;
    m_left = qint64(stat.size);
    m_memberSize = m_left;
    // Once this head is written the status and length are promised, so a later read error can only
    // cut the connection, not become an error reply.
    sendHead(200, type, m_left);
    m_sending = true;
    m_timer.start(FwServer::SEND_STALL_MS);
    // QTimer takes an int. The default bounds give 16,414,000 ms for 256 MiB, which fits, but a
    // low rate from setReplyBounds could exceed it.
    m_replyDeadline.start(int(std::min<qint64>(m_server->replyDeadlineMs(m_left), std::numeric_limits<int>::max())));
    pump();
    return true;
}

// Fills the socket up to HIGH_WATER and returns; written() and the reader's callback call it
// again. A queued call can arrive after the reply has ended or was dropped, when m_reader is
// already gone, hence the first check.
void FwServerHandler::pump()
{
    if (!m_sending || m_done)
        return;
    m_timer.start(FwServer::SEND_STALL_MS);
    QByteArray chunk;
    // Checked before each chunk, so the buffers can exceed the mark by up to one chunk. This keeps
    // a large member from gathering in memory for a slow lamp.
    while (m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() < HIGH_WATER) {
        switch (m_reader->take(&chunk)) {
        case ZipMemberReader::Take::Chunk:
            m_left -= chunk.size();
            m_socket->write(chunk);
            break;
        case ZipMemberReader::Take::Wait:
            return;
        case ZipMemberReader::Take::Failed:
            drop(QStringLiteral("reading %1 failed: %2").arg(m_memberName, m_reader->error()));
            return;
        case ZipMemberReader::Take::End:
            endReply();
            return;
        }
    }
}

void FwServerHandler::written()
{
    if (m_sending)
        pump();
    else if (m_aborting)
        abortWhenSent();
    else if (m_closing)
        closeWhenSent();
}

// The lamp gets a moment to read the last reply and close first: a TLS close
// right behind the reply makes some clients lose it.
void FwServerHandler::closeWhenSent()
{
    // written() can call this several times; m_lingering lets only one close be scheduled, and
    // only after both buffers are empty.
    if (m_lingering || m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() > 0)
        return;
    m_lingering = true;
    QTimer::singleShot(LINGER_MS, this, [this] { m_socket->disconnectFromHost(); });
}

// Common end of member and error replies; everything has been handed to the socket by now, though
// not necessarily sent.
void FwServerHandler::endReply()
{
    closeMember();
    m_sending = false;
    m_replyDeadline.stop();
    if (m_closeAfter) {
        // With m_done set no further request is read, and m_timer now leads to finish() if the
        // lamp neither takes the reply nor disconnects.
        m_done = true;
        m_closing = true;
        m_timer.start(FwServer::SEND_STALL_MS);
        closeWhenSent();
        return;
    }
    m_timer.start(FwServer::IDLE_TIMEOUT_MS);
    // The next request may already be buffered, in which case no new readyRead would announce it.
    // Queued, so that replies do not nest inside each other's calls.
    QMetaObject::invokeMethod(this, &FwServerHandler::readRequests, Qt::QueuedConnection);
}

// With `close` the connection ends after the reply, as for a malformed or oversized head, where
// the start of the next request is unknown. Without it, the request's own wish in m_closeAfter
// stands.
void FwServerHandler::sendError(int status, const QString &message, bool close)
{
    if (m_done)
        return;
    QJsonObject body { { QStringLiteral("code"), status },
                       { QStringLiteral("message"), message },
                       { QStringLiteral("explanation"), explanation(status) } };
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    if (close)
        m_closeAfter = true;
    sendHead(status, JSON_TYPE, json.size(), status == 405 ? QByteArray("Allow: GET\r\n") : QByteArray());
    m_socket->write(json);
    // The body is small and written whole, so the reply ends at once without m_sending or pump.
    endReply();
}

// m_closeAfter must be settled before this call, as it decides the Connection line. `extra` holds
// complete header lines, each with its own CRLF.
void FwServerHandler::sendHead(int status, const QByteArray &type, qint64 length, const QByteArray &extra)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\nContent-type: " + type
        + "\r\nContent-length: " + QByteArray::number(length) + "\r\n" + extra;
    if (m_closeAfter)
        head += "Connection: close\r\n";
    m_socket->write(head + "\r\n");
}

// Only the first call has an effect, and none after a closing reply. The handler outlives the
// call, since finish() comes later from the event loop, so callers just return.
void FwServerHandler::drop(const QString &why, bool flushFirst)
{
    if (m_done)
        return;
    log("Dropped the connection from", m_peer + QLatin1Char(':'), why);
    m_done = true;
    closeMember();
    // A TLS socket torn down while its flush is queued crashes in that flush:
    // what was written goes out first (the lamp gets the reply short anyway),
    // then the connection is cut, after any queued flush.
    m_aborting = true;
    m_timer.start(FwServer::SEND_STALL_MS);
    if (flushFirst) {
        abortWhenSent();
    } else {
        // A lamp that takes no data would hold the server for another stall
        // time before what waits could leave: cut now, after any queued flush,
        // with a reset, so that the system does not go on sending what the
        // socket still holds to a lamp that hardly reads.
        m_reset = true;
        QMetaObject::invokeMethod(this, &FwServerHandler::finish, Qt::QueuedConnection);
    }
}

// Does nothing while either buffer still holds bytes; the timer started in drop bounds the wait.
void FwServerHandler::abortWhenSent()
{
    if (m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() == 0)
        QMetaObject::invokeMethod(this, &FwServerHandler::finish, Qt::QueuedConnection);
}

// Reached from timers, queued calls and the disconnected signal. m_finished is set first because
// abort() itself can emit disconnected and so enter here again.
void FwServerHandler::finish()
{
    if (std::exchange(m_finished, true))
        return;
    m_done = true;
    closeMember();
    m_timer.stop();
    m_replyDeadline.stop();
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        if (m_reset) {
            // Linger on with zero seconds makes the close send a reset and discard unsent data. It
            // has to be set before abort(), which gives up the descriptor.
            const linger hard { 1, 0 };
            ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        m_socket->abort();
    }
    // The server answers with deleteLater; the socket goes with this handler, and its destruction
    // frees the connection's place in the server's counts.
    Q_EMIT finished();
}

// May be called repeatedly. The archive is held either by the reader or by m_archive, not by both;
// zip_discard closes it without writing anything back.
void FwServerHandler::closeMember()
{
    m_reader.reset();
    if (m_archive) {
        zip_discard(m_archive);
        m_archive = nullptr;
    }
}
