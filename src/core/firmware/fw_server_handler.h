#pragma once

#include "core/logging.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

class FwServer;
class QSslSocket;
class ZipMemberReader;
struct zip;

// One lamp's connection to the OTA file server: reads its requests one after
// the other and answers each from the lamp's package, within the idle, stall
// and whole-reply bounds of FwServer. Ends (finished) when the connection
// closes, is dropped, or fails.
class FwServerHandler final : public QObject, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FwServerHandler)

public:
    // Takes the socket, whose handshake is done.
    FwServerHandler(QSslSocket *socket, FwServer *server);
    ~FwServerHandler() override;

    // The archive member a web-file request names ("/ota/files/NAME"), or
    // nothing: plain ASCII names only, looked up inside the archive.
    static std::optional<QString> webFileName(const QString &target);

Q_SIGNALS:
    void finished();

protected:
    QString log_pre() const override { return QStringLiteral("[FwServer]"); }

private:
    void readRequests();
    void handleRequest(const QByteArray &requestLine, const QList<QByteArray> &headers);
    void do_GET(const QByteArray &path);
    // Starts streaming the member; false, with the names the archive holds, when it is missing.
    bool sendMember(const QString &package, const QString &member, const QByteArray &type, QString *found);
    void pump();
    void written();
    void closeWhenSent();
    void abortWhenSent();
    void endReply();
    void sendError(int status, const QString &message, bool close = false);
    void sendHead(int status, const QByteArray &type, qint64 length, const QByteArray &extra = {});
    // Logs and ends the connection; with flushFirst after what was written has left.
    void drop(const QString &why, bool flushFirst = true);
    void finish();
    void closeMember();

    FwServer *m_server;
    QSslSocket *m_socket;
    QString m_peer;
    QTimer m_timer;
    // The whole reply being sent, however steadily the lamp takes it.
    QTimer m_replyDeadline;
    QByteArray m_buffer;
    QByteArray m_requestLine;
    QList<QByteArray> m_headers;
    bool m_sending = false;
    bool m_closeAfter = false;
    bool m_done = false;
    bool m_finished = false;
    bool m_closing = false;
    bool m_lingering = false;
    bool m_aborting = false;
    bool m_reset = false;
    zip *m_archive = nullptr;
    // Reads the member being sent.
    std::unique_ptr<ZipMemberReader> m_reader;
    QString m_memberName;
    qint64 m_memberSize = 0;
    qint64 m_left = 0;
};
