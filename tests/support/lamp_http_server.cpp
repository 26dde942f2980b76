/*
 * Plays scripted HTTP replies to one client at a time, on a thread of its own. The constructor
 * binds the socket and starts the loop; the destructor stops and joins it. Each connection carries
 * one request, which is read, recorded, matched to a reply by its path and answered in that
 * reply's mode. The scripted replies and the recorded requests are shared between the test's
 * thread and the server's, and m_mutex guards them.
 */
#include "lamp_http_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void sendAll(int fd, const QByteArray &data)
{
    // send may take just part of the data, so it is repeated from where it stopped. MSG_NOSIGNAL
    // keeps a client that has gone from killing the process with SIGPIPE; the rest is then dropped
    // quietly.
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += n;
    }
}

// One phrase for every error status; tests compare the lines it gives.
QByteArray reasonOf(int status)
{
    return status == 200 ? "OK" : "Error";
}

QByteArray answerOf(const LampHttpServer::Reply &reply)
{
    // Null means no raw bytes were set; empty but not null means an answer of no bytes at all.
    if (!reply.raw.isNull())
        return reply.raw;
    return "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonOf(reply.status)
        + "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(reply.body.size())
        + "\r\nConnection: close\r\n\r\n" + reply.body;
}

} // namespace

LampHttpServer::Reply LampHttpServer::status(int code, const QByteArray &body, Mode mode)
{
    Reply reply;
    reply.status = code;
    reply.body = body;
    reply.mode = mode;
    return reply;
}

LampHttpServer::Reply LampHttpServer::raw(const QByteArray &bytes, Mode mode)
{
    Reply reply;
    // A null array is turned into an empty one, or answerOf would take the reply for an ordinary
    // one and build a status line.
    reply.raw = bytes.isNull() ? QByteArray("") : bytes;
    reply.mode = mode;
    return reply;
}

LampHttpServer::Reply LampHttpServer::drip(const QByteArray &body, int bytes, int intervalMs)
{
    Reply reply = status(200, body, Mode::Drip);
    reply.dripBytes = bytes;
    reply.dripIntervalMs = intervalMs;
    return reply;
}

LampHttpServer::LampHttpServer(const QString &address, quint16 port)
    : m_address(address)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address.toLatin1().constData(), &local.sin_addr);
    socklen_t length = sizeof(local);
    // For port 0 the kernel chooses one, and getsockname tells which. On a failure no thread is
    // started, and m_fd = -1 keeps the destructor from closing it again.
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 || ::listen(m_fd, 16) != 0
        || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(local.sin_port);
    m_thread = std::thread([this] { serveLoop(); });
}

LampHttpServer::~LampHttpServer()
{
    m_stop = true;
    // Not joinable if the constructor gave up early. The socket is closed after the join because
    // the loop still polls it.
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

QString LampHttpServer::hostAndPort() const
{
    return m_address + QLatin1Char(':') + QString::number(m_port);
}

void LampHttpServer::serve(const QString &path, const QList<Reply> &replies)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces what was left of an earlier list. Replies are used in order and the last one stays:
    // A, B answers A, B, B and so on.
    m_replies[path] = replies;
}

void LampHttpServer::serveAny(const Reply &reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_anyReply = reply;
}

QStringList LampHttpServer::requests() const
{
    QStringList targets;
    // The second word of the request line, query included: "GET /a?x=1 HTTP/1.1" gives "/a?x=1".
    // rawRequests takes the lock; holding it here as well would deadlock, as std::mutex is not
    // recursive.
    for (const QByteArray &request : rawRequests())
        targets << QString::fromLatin1(request.left(request.indexOf("\r\n")).split(' ').value(1));
    return targets;
}

QList<QByteArray> LampHttpServer::rawRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int LampHttpServer::count(const QString &path) const
{
    int n = 0;
    for (const QString &target : requests()) {
        // `path` comes without its leading slash, and the query is ignored: "/a?x=1" counts for
        // "a".
        if (target.section(QLatin1Char('?'), 0, 0) == QLatin1Char('/') + path)
            ++n;
    }
    return n;
}

void LampHttpServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

void LampHttpServer::serveLoop()
{
    // Bounded, so that a test that forgets its server cannot hang the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!m_stop && std::chrono::steady_clock::now() < deadline) {
        pollfd listener { m_fd, POLLIN, 0 };
        // The short wait lets the loop notice m_stop within about 50 ms when no client comes.
        if (::poll(&listener, 1, 50) <= 0)
            continue;
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            // Handled on this same thread, so further clients wait in the listen queue until this
            // one is done.
            handle(client);
            ::close(client);
        }
    }
}

bool LampHttpServer::clientAlive(int client, int ms)
{
    pollfd ready { client, POLLIN, 0 };
    // Nothing to read within `ms` means the client is still there. Otherwise a peek tells a close
    // (0) or an error (-1) from waiting data, which it leaves in place.
    if (::poll(&ready, 1, ms) <= 0)
        return true;
    char byte;
    return ::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void LampHttpServer::handle(int client)
{
    QByteArray request;
    // A client that never finishes its request head is given up after 2 s.
    for (int waited = 0; !request.contains("\r\n\r\n") && waited < 2000 && request.size() < 65536 && !m_stop;) {
        pollfd in { client, POLLIN, 0 };
        if (::poll(&in, 1, 50) <= 0) {
            // Only idle polls count, so a client that keeps sending is not cut off by time.
            waited += 50;
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        request.append(buffer, n);
    }
    // And the body its head announces (a firmware upload), within the same bounds.
    const qsizetype headEnd = request.indexOf("\r\n\r\n");
    qsizetype wanted = 0;
    for (const QByteArray &line : request.left(headEnd).split('\n')) {
        // The name and its colon are 15 characters; trimming removes the blank and the trailing
        // \r. A length that is no number gives 0.
        if (line.toLower().startsWith("content-length:"))
            wanted = line.mid(15).trimmed().toLongLong();
    }
    wanted = qMin<qsizetype>(wanted, 64 * 1024 * 1024);
    // The 4 is the blank line that ends the head: with headEnd 100 and a body of 20, reading goes
    // on to 124 bytes.
    for (int waited = 0; headEnd >= 0 && request.size() < headEnd + 4 + wanted && waited < 2000 && !m_stop;) {
        pollfd in { client, POLLIN, 0 };
        if (::poll(&in, 1, 50) <= 0) {
            waited += 50;
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        request.append(buffer, n);
    }
    const QList<QByteArray> requestLine = request.left(request.indexOf("\r\n")).split(' ');
    if (requestLine.size() < 2)
        return;
    // Without query and leading slash, the form in which serve() takes its paths: "/a/b?x=1"
    // becomes "a/b".
    const QString path = QString::fromLatin1(requestLine.at(1)).section(QLatin1Char('?'), 0, 0).mid(1);

    Reply reply = status(404, "Not Found");
    {
        // The reply is copied and the lock released before anything is sent, so a test can still
        // read the requests during a long Silent or Drip answer. Recording comes first, so a
        // client that has its answer finds its request listed.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests << request;
        auto it = m_replies.find(path);
        if (it != m_replies.end() && !it->isEmpty()) {
            reply = it->first();
            if (it->size() > 1)
                it->removeFirst();
        } else if (m_anyReply) {
            reply = *m_anyReply;
        }
    }
    const QByteArray answer = answerOf(reply);
    switch (reply.mode) {
    case Mode::Answer:
        sendAll(client, answer);
        break;
    case Mode::Silent:
        // Until the client gives up (at most 60 s).
        for (int i = 0; i < 1200 && !m_stop && clientAlive(client, 50); ++i) { }
        break;
    case Mode::Drip: {
        // The head goes out at once and just the body drips: 10 bytes with dripBytes 4 leave as 4,
        // 4 and 2, each after the interval.
        const qsizetype head = answer.indexOf("\r\n\r\n") + 4;
        sendAll(client, answer.left(head));
        for (qsizetype at = head; at < answer.size() && !m_stop; at += reply.dripBytes) {
            // Slept in 10 ms slices so that stopping the server need not wait out a long interval.
            for (int slept = 0; slept < reply.dripIntervalMs && !m_stop; slept += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!clientAlive(client, 0))
                break;
            sendAll(client, answer.mid(at, reply.dripBytes));
        }
        break;
    }
    // Nothing is sent; serveLoop closes the socket, and the client sees the connection end without
    // an answer.
    case Mode::Drop:
        return;
    case Mode::Reset: {
        // With a zero linger time, the close in serveLoop sends RST in place of FIN.
        const linger abortive { 1, 0 };
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
        return;
    }
    }
    ::shutdown(client, SHUT_WR);
}
