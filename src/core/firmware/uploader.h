#pragma once

#include "core/firmware/uploader_task.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <optional>

class QTcpSocket;
class QTimer;

// The firmware task of an M7 lamp: finds out whether the lamp takes firmware
// over HTTP (upload.cgi) or over its TCP update service, transfers the file,
// on the TCP route updates the light drivers and reboots the lamp, and reports
// progress and exactly one outcome. Every step blocks its worker thread; the
// device record is read once, in the constructor, on the GUI thread.
class Uploader final : public UploaderTask {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Uploader)

public:
    // Replies are read in chunks; the image goes in larger pieces, at most two
    // of them buffered per lamp, so that a lamp link is kept full.
    static constexpr int CHUNK_SIZE = 2048;
    static constexpr int PIECE_SIZE = 128 * 1024;
    static constexpr quint16 CONTROL_PORT = 50630;
    static constexpr quint16 DATA_PORT = 50631;
    static constexpr quint16 HTTP_PORT = 80;
    static constexpr int PROBE_TIMEOUT_MS = 10000;
    // Connections to a lamp on the local network: a lost SYN is sent again
    // after 1 s and 3 s, a lamp that is there has answered by then.
    static constexpr int CONNECT_TIMEOUT_MS = 5000;
    // A lamp that takes no image data for this long while it is sent has
    // gone: a lossy link still gets several retransmissions within it.
    static constexpr int SEND_STALL_MS = 15000;
    // The wait for the lamp's reply after the last byte, while it checks the image.
    static constexpr int RECEIVE_TIMEOUT_MS = 30000;
    static constexpr int PORT_RETRY_DELAY_MS = 3000;
    static constexpr int MAX_PORT_QUERIES = 20;
    static constexpr int PORT_QUERY_SPAN_MS = 60000;
    static constexpr int MAX_TRANSFER_ATTEMPTS = 5;
    static constexpr int COMMAND_TIMEOUT_MS = 10000;
    static constexpr int DRIVER_FIRST_REPLY_MS = 1000;
    static constexpr int DRIVER_DONE_MS = 40000;
    static constexpr int DRIVER_UPDATE_MS = 40000;
    static constexpr int REBOOT_TIMEOUT_MS = 30000;
    static constexpr qint64 REPLY_LIMIT = 64 * 1024;
    // A reply that has begun is whole within this much more, or cut there.
    static constexpr int REPLY_TAIL_MS = 5000;
    // Progress signals are spaced at least this far apart (the last one always goes).
    static constexpr int PROGRESS_INTERVAL_MS = 50;

    struct Results {
        QStringList oks;
        QStringList errors;
    };

    Uploader(DevicePtr device, QString filename, QObject *parent = nullptr);
    ~Uploader() override;

    // The reply parsers of both routes; "ok" counts only as a whole word.
    static Results parse_results_web(const QString &reply);
    static Results parse_responses_tcp(const QString &reply);
    // The HTTP route's framing, byte for byte (the transport's multipart framing).
    static QByteArray requestHeader(const QString &ip, qint64 contentLength);
    static QByteArray multipartHead(const QString &filename);
    static QByteArray multipartTail();

    QString device_ip;
    QString fw_file;
    bool use_web = false;
    bool use_tcp = false;
    QString url;
    std::optional<quint16> upload_port;

protected:
    QString log_pre() const override { return QStringLiteral("[M7 Uploader %1]").arg(device_ip); }
    void start() override;
    void stopNow() override;

private:
    enum class Route { Web, Tcp };

    void _upload();
    void upload();
    bool probe();
    void tcp_get_upload_port();
    void upload_web();
    void upload_tcp();
    Results update_driver();
    void reboot_new();
    Results transmit_file(Route route);
    QByteArray transmitTcpOnce();
    QByteArray transmitWebOnce();
    // The outcomes of a lamp that went away in the middle of its image, and
    // of one that said nothing while it had the whole image to check.
    static QString stoppedResponding();
    static QString noVerdict(int seconds);
    void progress(qint64 total, qint64 written);
    void upload_complete(const Results &results);
    void fail(const QString &message);
    void _set_done();

    QTimer *_continue_timer = nullptr;
    int _wait_once = 0;
    bool _uploading = false;
    bool m_reported = false;
    int m_portQueries = 0;
    QElapsedTimer m_portQueriesSince;
    QElapsedTimer _upload_start;
    QElapsedTimer m_lastProgress;
};
