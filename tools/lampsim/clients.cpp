/*
 * Implements two command-line helpers that block on their sockets instead of running an event
 * loop. One sends JSON lines over a local socket and waits for each answer before the next
 * request; the other sends a UDP discovery burst and counts what comes back until its time is up.
 * Both return 0 for success.
 */
#include "clients.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QNetworkDatagram>
#include <QSet>
#include <QUdpSocket>
#include <cstdio>

// Returns 2 for wrong usage and 1 when the connection fails, an answer is missing or an answer
// lacks a true ok. A refused request does not stop the ones after it, but a missing answer does.
int Clients::ctl(const QStringList &args)
{
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: lampsim ctl SOCKET JSON...\n");
        return 2;
    }
    QLocalSocket socket;
    socket.connectToServer(args[0]);
    if (!socket.waitForConnected(3000)) {
        std::fprintf(stderr, "lampsim ctl: cannot connect to %s: %s\n", qPrintable(args[0]),
                     qPrintable(socket.errorString()));
        return 1;
    }
    int rc = 0;
    for (const QString &request : args.mid(1)) {
        socket.write(request.toUtf8() + '\n');
        socket.flush();
        QElapsedTimer t;
        t.start();
        // A wake-up may bring only part of a line, so this waits again with what is left of the
        // ten seconds.
        while (!socket.canReadLine() && t.elapsed() < 10000)
            socket.waitForReadyRead(int(10000 - t.elapsed()));
        if (!socket.canReadLine()) {
            std::fprintf(stderr, "lampsim ctl: no answer\n");
            return 1;
        }
        const QByteArray line = socket.readLine();
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        if (!QJsonDocument::fromJson(line).object().value(QStringLiteral("ok")).toBool())
            rc = 1;
    }
    return rc;
}

int Clients::probe(const QStringList &args)
{
    QString target = QStringLiteral("255.255.255.255");
    double seconds = 2.0;
    for (int i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--target"))
            target = args[i + 1];
        else if (args[i] == QLatin1String("--seconds"))
            seconds = args[i + 1].toDouble();
    }
    QUdpSocket listen;
    if (!listen.bind(QHostAddress::AnyIPv4, 50632, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        std::fprintf(stderr, "lampsim probe: cannot bind UDP 50632: %s\n", qPrintable(listen.errorString()));
        return 1;
    }
    listen.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8 * 1024 * 1024);
    QUdpSocket send;
    // Sixteen bytes: the marker, six 0xff where the MAC goes, then four zeros that cover command 0
    // and a payload length of 0.
    const QByteArray request = QByteArray("ABC321") + QByteArray(6, char(0xff)) + QByteArray(4, char(0));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i)
        send.writeDatagram(request, QHostAddress(target), 50632);
    int replies = 0;
    qint64 first = -1, last = -1;
    QSet<QString> sources;
    while (clock.elapsed() < qint64(seconds * 1000)) {
        if (!listen.hasPendingDatagrams() && !listen.waitForReadyRead(int(seconds * 1000 - clock.elapsed())))
            continue;
        while (listen.hasPendingDatagrams()) {
            const QNetworkDatagram d = listen.receiveDatagram();
            // The probe's own request carries 0 in byte 12, so it is not counted if this socket
            // hears it too. As the request goes out three times, one address can add three replies
            // but counts once as a source.
            if (d.data().size() < 16 || !d.data().startsWith("ABC321") || quint8(d.data()[12]) != 6)
                continue;
            ++replies;
            sources.insert(d.senderAddress().toString());
            if (first < 0)
                first = clock.elapsed();
            last = clock.elapsed();
        }
    }
    const QJsonObject summary { { QStringLiteral("target"), target },
                                { QStringLiteral("replies"), replies },
                                { QStringLiteral("sources"), int(sources.size()) },
                                { QStringLiteral("first_ms"), first },
                                { QStringLiteral("last_ms"), last } };
    std::printf("%s\n", QJsonDocument(summary).toJson(QJsonDocument::Compact).constData());
    return 0;
}
