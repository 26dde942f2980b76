/*
 * Takes connections one at a time on a background thread: each request is read up to the blank
 * line after its headers, its target is noted, and the reply set for its path is sent before the
 * connection is closed. The test's thread fills the reply table with serve() and reads the targets
 * with requests(), and one mutex guards both. A path without replies gets a 404, so serve() has to
 * come before the client's request. A test should check listening() first, because a failed bind
 * leaves the object without a server thread.
 */
#pragma once

// A stand-in for a lamp's web server: answers GET requests from a table of
// paths and records every request target. Runs its own thread, so the blocking
// client under test may be called from the test thread.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

class LampHttpFixture {
public:
    struct Reply {
        int status = 200;
        QByteArray body;
        // Close the connection without any answer.
        bool drop = false;
    };

    static Reply ok(const QByteArray &body) { return Reply { 200, body, false }; }
    // The status of 0 is not sent: handle() looks at drop before it builds an answer.
    static Reply dropped() { return Reply { 0, {}, true }; }

    // Listens on `address`:`port` (0: a free port).
    explicit LampHttpFixture(const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0)
        : m_address(address)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        // Lets a fixed port be bound again while closed connections of an earlier fixture still
        // linger on it.
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address.toLatin1().constData(), &local.sin_addr);
        socklen_t length = sizeof(local);
        // With port 0 the kernel picks the port during bind, and getsockname() writes it back into
        // `local`, from where m_port is taken.
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
            ::close(m_fd);
            // A descriptor of -1 is the mark of failure: listening() returns false, port() stays 0
            // and the destructor has nothing to close.
            m_fd = -1;
            return;
        }
        m_port = ntohs(local.sin_port);
        // The thread starts last, since it uses m_fd at once and may soon use the mutex, the table
        // and the list. The members are all constructed by the time the constructor's body runs.
        m_thread = std::thread([this] { serveLoop(); });
    }

    ~LampHttpFixture()
    {
        // The loop notices the flag after at most one poll of 50 ms when idle. The thread must be
        // joined before the socket is closed, or it could poll a descriptor number that by then
        // belongs to something else.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    LampHttpFixture(const LampHttpFixture &) = delete;
    LampHttpFixture &operator=(const LampHttpFixture &) = delete;

    bool listening() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }
    // "address:port", as a device record may hold it.
    QString hostAndPort() const { return m_address + QLatin1Char(':') + QString::number(m_port); }

    // `path` without the leading "/" and without a query. Several replies are
    // given out in turn; the last one then repeats.
    void serve(const QString &path, const QList<Reply> &replies)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies[path] = replies;
    }
    void serve(const QString &path, const Reply &reply) { serve(path, QList<Reply> { reply }); }

    // Request targets as received ("/config.cgi?action=reboot&type=new").
    QStringList requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    int count(const QString &path) const
    {
        // Counts on the copy that requests() returns. Taking the mutex here as well would
        // deadlock, because std::mutex cannot be locked twice by one thread.
        // "/config.cgi?action=reboot" counts for the path "config.cgi".
        int n = 0;
        for (const QString &target : requests()) {
            if (target.section(QLatin1Char('?'), 0, 0) == QLatin1Char('/') + path)
                ++n;
        }
        return n;
    }
    void clearRequests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
    }

private:
    void serveLoop()
    {
        while (!m_stop) {
            pollfd listener { m_fd, POLLIN, 0 };
            // The timeout lets the loop look at m_stop again even when no client ever connects.
            if (::poll(&listener, 1, 50) <= 0)
                continue;
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // Runs to its end before the next accept; further clients wait in the listen queue
                // meanwhile.
                handle(client);
                ::close(client);
            }
        }
    }

    void handle(int client)
    {
        QByteArray request;
        // Bounded: a client that never finishes its request is given up after 2 s.
        for (int waited = 0; !request.contains("\r\n\r\n") && waited < 2000 && !m_stop;) {
            pollfd in { client, POLLIN, 0 };
            if (::poll(&in, 1, 50) <= 0) {
                // Only polls that bring no data are counted, so 40 of them make up the 2000 ms.
                waited += 50;
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            // The client closed the connection or it failed before the headers ended; such a
            // request is not recorded.
            if (n <= 0)
                return;
            request.append(buffer, n);
        }
        // "GET /a?b=1 HTTP/1.1" splits at the spaces into three parts, and the target is the
        // second. Fewer than two parts are no usable request line.
        const QList<QByteArray> requestLine = request.left(request.indexOf("\r\n")).split(' ');
        if (requestLine.size() < 2)
            return;
        const QString target = QString::fromLatin1(requestLine.at(1));
        // "/config.cgi?action=reboot" becomes "config.cgi", the form of key that serve() uses.
        const QString path = target.section(QLatin1Char('?'), 0, 0).mid(1);

        Reply reply { 404, "Not Found", false };
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before the reply is chosen, so requests that end in a 404 or in a dropped
            // connection are listed too. A client that has its answer can rely on finding its
            // target in requests().
            m_requests << target;
            auto it = m_replies.find(path);
            if (it != m_replies.end() && !it->isEmpty()) {
                reply = it->first();
                // The last reply stays in the list: of replies a and b, the first request gets a
                // and all later ones get b.
                if (it->size() > 1)
                    it->removeFirst();
            }
        }
        if (reply.drop)
            return;
        const QByteArray reason = reply.status == 200 ? "OK" : "Error";
        const QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason
            + "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(reply.body.size())
            + "\r\nConnection: close\r\n\r\n";
        const QByteArray answer = head + reply.body;
        qsizetype sent = 0;
        // One send() may take only part of a large body, so the rest is sent from where it
        // stopped. MSG_NOSIGNAL turns a client that has gone away into an error return; without it
        // SIGPIPE would end the test program.
        while (sent < answer.size()) {
            const ssize_t n = ::send(client, answer.constData() + sent, size_t(answer.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
    }

    QString m_address;
    int m_fd = -1;
    quint16 m_port = 0;
    // Written by the test's thread and read by the server thread without the mutex, hence atomic.
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    // Mutable so that requests(), which is const, can lock it.
    mutable std::mutex m_mutex;
    QHash<QString, QList<Reply>> m_replies;
    QStringList m_requests;
};
