#pragma once

#include "http_types.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

class Lamp;
struct ImageResult;
class Simulator;
class QTcpSocket;

// One HTTP exchange with a lamp: reads the request, answers it (or, for a
// silent lamp, holds the connection without a word) and closes. A POST to
// upload.cgi is streamed: the image is counted and hashed, never kept whole.
// It lives in an HTTP worker thread: it reads lamps under the shared state
// lock and leaves whatever changes a lamp to the main thread.
class HttpConnection final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpConnection)

public:
    HttpConnection(QTcpSocket *socket, Simulator *sim, QObject *parent);
    ~HttpConnection() override;

private:
    void onReadyRead();
    void onHead(const QByteArray &head);
    void feedUpload(const QByteArray &bytes);
    void finishUpload();
    void imageTaken(QJsonObject entry, const ImageResult &result);
    void answer(HttpReply reply);
    void respond(HttpReply reply);
    // Runs `work` on the main thread, then `then` here with its reply.
    void onMain(std::function<HttpReply()> work, std::function<void(HttpReply)> then);
    void runAfter(std::function<void()> run);
    QString lampLabel() const;
    void hold();
    void journalRequest(int status, const QString &note);

    QTcpSocket *socket;
    Simulator *sim;
    Lamp *lamp = nullptr;
    enum class Phase { Head, Upload, Done } phase = Phase::Head;
    QByteArray buffer;
    HttpRequest request;
    std::function<void()> after;
    bool gone = false; // the peer has closed
    bool waitingForMain = false;
    QTimer lifetime;

    // Upload state
    qint64 contentLength = 0;
    qint64 bodyReceived = 0;
    QByteArray boundary;
    QByteArray partHead; // bytes before the image, until its header is complete
    bool inImage = false;
    QByteArray holdback; // the last bytes, which may turn out to be the closing boundary
    QByteArray imageHead;
    qint64 imageBytes = 0;
    QString filename;
    QCryptographicHash hash { QCryptographicHash::Sha256 };
};
