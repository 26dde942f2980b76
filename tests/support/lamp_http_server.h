#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

// A stand-in for a lamp's web server on a loopback address: answers requests
// from a table of paths, one connection at a time, and records each request.
// Beside plain answers it can stay silent, send its answer in small pieces,
// close without an answer or reset the connection. Runs its own thread, so
// the blocking client under test may be called from the test thread.
class LampHttpServer {
public:
    enum class Mode {
        Answer, // the reply at once
        Silent, // nothing, until the client gives up
        Drip, // the head at once, then `dripBytes` every `dripIntervalMs`
        Drop, // close without an answer
        Reset, // reset the connection (RST) without an answer
    };

    struct Reply {
        int status = 200;
        QByteArray body;
        Mode mode = Mode::Answer;
        // Sent verbatim instead of a reply built from status and body.
        QByteArray raw;
        int dripBytes = 2;
        int dripIntervalMs = 500;
    };

    static Reply ok(const QByteArray &body) { return status(200, body); }
    static Reply status(int code, const QByteArray &body = {}, Mode mode = Mode::Answer);
    static Reply raw(const QByteArray &bytes, Mode mode = Mode::Answer);
    static Reply dropped() { return status(0, {}, Mode::Drop); }
    static Reply reset() { return status(0, {}, Mode::Reset); }
    static Reply silent() { return status(0, {}, Mode::Silent); }
    static Reply drip(const QByteArray &body, int bytes, int intervalMs);

    // Listens on `address`:`port` (0: a free port).
    explicit LampHttpServer(const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0);
    ~LampHttpServer();
    LampHttpServer(const LampHttpServer &) = delete;
    LampHttpServer &operator=(const LampHttpServer &) = delete;

    bool listening() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }
    // "address:port", as a device record may hold it.
    QString hostAndPort() const;
    QString url(const QString &path) const { return QStringLiteral("http://") + hostAndPort() + path; }

    // `path` without the leading "/" and without a query. Several replies are
    // given out in turn; the last one then repeats.
    void serve(const QString &path, const QList<Reply> &replies);
    void serve(const QString &path, const Reply &reply) { serve(path, QList<Reply> { reply }); }
    // The reply for every path the table does not hold (404 until set).
    void serveAny(const Reply &reply);

    // Request targets as received ("/config.cgi?action=reboot&type=new").
    QStringList requests() const;
    // Whole requests, head and what came of the body.
    QList<QByteArray> rawRequests() const;
    int count(const QString &path) const;
    void clearRequests();

private:
    void serveLoop();
    void handle(int client);
    bool clientAlive(int client, int ms);

    QString m_address;
    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    mutable std::mutex m_mutex;
    QHash<QString, QList<Reply>> m_replies;
    std::optional<Reply> m_anyReply;
    QList<QByteArray> m_requests;
};
