#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>

// One request as the lamp's web server saw it.
struct HttpRequest {
    QByteArray method;
    QByteArray target; // path and query exactly as received
    QByteArray path;
    QByteArray query;
    QString peer; // "address:port"
    quint32 local = 0; // the address the request was sent to
};

struct HttpReply {
    int status = 200;
    QByteArray contentType = "text/plain";
    QByteArray body;
    bool silent = false; // the lamp never answers this one
    std::function<void()> after; // runs once the reply has left
};
