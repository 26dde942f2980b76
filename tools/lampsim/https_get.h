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

    HttpsGet(quint32 source, const QString &server, quint16 port, const QByteArray &path, QObject *parent);
    void start(int timeoutMs);
    void abort();
    const Result &result() const { return res; }
    QString url() const;

signals:
    void progress(qint64 received, qint64 total);
    void finished();

private:
    void onReadyRead();
    void finish(const QString &error);

    quint32 source;
    QString server;
    quint16 port;
    QByteArray path;
    QSslSocket socket;
    QTimer timer;
    QByteArray buffer;
    bool headerDone = false;
    qint64 contentLength = -1;
    QCryptographicHash hash { QCryptographicHash::Sha256 };
    bool done = false;
    Result res;
};
