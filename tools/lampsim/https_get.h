#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QObject>
#include <QSslSocket>
#include <QString>
#include <QTimer>

// One HTTPS GET as a lamp makes it: from the lamp's own address, without
// checking the server's certificate (the lamps carry no trust store).
class HttpsGet final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpsGet)

public:
    struct Result {
        int status = 0;
        QString error; // transport or protocol failure; empty when a reply came
        qint64 bytes = 0;
        QByteArray sha256;
        QByteArray head; // the first bytes of the body (up to 1 MiB)
    };

    // A bad link between the lamp and the server: the connection ends after
    // `cutAfter` received bytes (head included; -1: never) as `cutHow` says
    // ("close", "stall": the lamp stops reading and hangs, "reset"); with
    // `dripMs` the lamp takes a small piece every this many ms.
    struct Link {
        qint64 cutAfter = -1;
        QString cutHow = QStringLiteral("close");
        int dripMs = 0;
    };

    HttpsGet(quint32 source, const QString &server, quint16 port, const QByteArray &path, QObject *parent);
    void setLink(const Link &link) { this->link = link; }
    void start(int timeoutMs);
    void abort();
    const Result &result() const { return res; }
    QString url() const;
    // Bytes taken from the connection, reply head included.
    qint64 received() const { return taken; }
    // Stopped reading for good (a stall): no result will come.
    bool hung() const { return stalled; }

signals:
    void progress(qint64 received, qint64 total);
    void finished();
    // The link stalled at its cut ("stall"): no result will come.
    void hungUp();

private:
    void pull();
    void consume(const QByteArray &data);
    void peerClosed(const QString &how = QStringLiteral("closed"));
    void cut();
    void finish(const QString &error);

    quint32 source;
    QString server;
    quint16 port;
    QByteArray path;
    Link link;
    QSslSocket socket;
    QTimer timer;
    QTimer dripTimer;
    QByteArray buffer;
    // What the connection still held when the server closed it.
    QByteArray inbox;
    bool closed = false;
    bool stalled = false;
    qint64 taken = 0;
    bool headerDone = false;
    qint64 contentLength = -1;
    QCryptographicHash hash { QCryptographicHash::Sha256 };
    bool done = false;
    Result res;
};
