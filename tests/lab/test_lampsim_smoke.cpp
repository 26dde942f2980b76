// The lamp simulator seen from the workstation, with nothing but Qt sockets:
// discovery, each family's documents, a command changing a later document, a
// restart's silence and return, run-time faults and the journal.

#include "lampsim_lab.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QSet>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <QXmlStreamReader>

namespace {

// `from` is the address the datagram came from, and `data` is the whole datagram with its 16-byte
// header.
struct Reply {
    QString from;
    QByteArray data;
};

// Status 0 means that no connection was made or no status line could be read.
struct Http {
    int status = 0;
    QByteArray body;
};

// Sixteen bytes, 6 + 6 + 4, the size of the header that replies carry too. The zeros at the end
// cover byte 12, where discover looks for a 6, so a request is never taken for a reply.
const QByteArray kDiscovery = QByteArray("ABC321") + QByteArray(6, char(0xff)) + QByteArray(4, char(0));

// Root element name and its children's texts.
QPair<QString, QHash<QString, QString>> xmlChildren(const QByteArray &text)
{
    QXmlStreamReader xml(text);
    QString root;
    QString child;
    QHash<QString, QString> values;
    // Counts open elements: 1 is the root, 2 its children. Text deeper than that is passed over.
    int depth = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            ++depth;
            if (depth == 1)
                root = xml.name().toString();
            else if (depth == 2)
                child = xml.name().toString();
        } else if (xml.isCharacters() && depth == 2) {
            // Appended, because the reader may hand over one text in several pieces. An entry
            // appears only when text is read, so an empty child is not in the hash and contains()
            // is false for it.
            values[child] += xml.text().toString();
        } else if (xml.isEndElement()) {
            --depth;
        }
    }
    // A document that is not well formed gives an empty root and no values, so the callers'
    // comparison of the root name fails.
    if (xml.hasError())
        return {};
    return { root, values };
}

} // namespace

// All cases talk to one simulator. Those that change a lamp each use a different one: .31 for
// commands, .32 for the reboot, .33 for faults and .11 for the journal. Broadcast discovery
// expects every lamp to answer, so it has to run before the case that reboots one, and the slots
// are declared in that order.
class TestLampsimSmoke : public QObject {
    Q_OBJECT

public:
    explicit TestLampsimSmoke(bool lab)
        : lab(lab)
    {
    }

private slots:
    void initTestCase();
    void broadcastDiscovery_data();
    void broadcastDiscovery();
    void targetedDiscovery();
    void documents_data();
    void documents();
    void commandChangesLaterDocument();
    void rebootSilenceAndReturn();
    void faultsAtRunTime();
    void journalLines();

private:
    QList<Reply> discover(const QString &target, int waitMs = 400);
    Http get(const QString &ip, const QByteArray &target);
    QString serialAt(const QString &address);

    bool lab;
    // Bound once in initTestCase and shared by all calls of discover, which is why leftovers must
    // be drained there.
    QUdpSocket listener;
    QSet<QString> answering; // addresses that answer discovery
};

void TestLampsimSmoke::initTestCase()
{
    if (!lab)
        QSKIP("The lamp lab needs root and ip (iproute2)");
    // Lamps send their replies to port 50632 of the workstation, not to the port a request came
    // from, so this one socket hears them all.
    QVERIFY(listener.bind(QHostAddress::AnyIPv4, 50632, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    const QJsonObject list = LampLab::control({ { QStringLiteral("cmd"), QStringLiteral("list") } });
    QVERIFY2(list.value(QStringLiteral("ok")).toBool(), qPrintable(list.value(QStringLiteral("error")).toString()));
    // Each lamp lists its addresses with a flag. A lamp with two reachable addresses adds both, as
    // each of them answers on its own.
    for (const QJsonValue &lamp : list.value(QStringLiteral("lamps")).toArray()) {
        const QJsonObject reachable = lamp.toObject().value(QStringLiteral("reachable")).toObject();
        for (auto it = reachable.begin(); it != reachable.end(); ++it) {
            if (it.value().toBool())
                answering.insert(it.key());
        }
    }
    // Guards the comparison in broadcastDiscovery, which would mean little against an empty or
    // very short list.
    QVERIFY(answering.size() >= 12);
}

// Sends one request and returns every reply that arrives within waitMs. It uses the full time even
// after a first reply, because a broadcast is answered by many lamps at different moments.
QList<Reply> TestLampsimSmoke::discover(const QString &target, int waitMs)
{
    // Drops late answers to an earlier request, which would otherwise count as replies to this
    // one.
    while (listener.hasPendingDatagrams())
        listener.receiveDatagram();
    QUdpSocket sender;
    sender.writeDatagram(kDiscovery, QHostAddress(target), 50632);
    QList<Reply> replies;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < waitMs) {
        listener.waitForReadyRead(int(waitMs - t.elapsed()));
        while (listener.hasPendingDatagrams()) {
            const QNetworkDatagram d = listener.receiveDatagram();
            // The size is tested first so that byte 12 can be read. A broadcast may come back to
            // the listener itself; it is 16 bytes long, but its byte 12 is 0 and not 6.
            if (d.data().size() >= 16 && quint8(d.data()[12]) == 6)
                replies << Reply { d.senderAddress().toString(), d.data() };
        }
    }
    return replies;
}

// A plain blocking GET. The request asks the lamp to close the connection, and the closing marks
// the end of the answer.
Http TestLampsimSmoke::get(const QString &ip, const QByteArray &target)
{
    QTcpSocket s;
    s.connectToHost(ip, 80);
    if (!s.waitForConnected(3000))
        return {};
    s.write("GET " + target + " HTTP/1.1\r\nHost: " + ip.toLatin1() + "\r\nConnection: close\r\n\r\n");
    QByteArray all;
    QElapsedTimer t;
    t.start();
    // Ends when the lamp closes or after 5 seconds, in which case whatever has arrived is used.
    while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < 5000) {
        s.waitForReadyRead(200);
        all += s.readAll();
    }
    // Picks up what came in together with the closing, after the last read in the loop.
    all += s.readAll();
    const int split = all.indexOf("\r\n\r\n");
    Http h;
    // "HTTP/1.1 200 OK" split at blanks has "200" at index 1. Without such a part, value(1) is
    // empty and the status becomes 0.
    h.status = all.split(' ').value(1).toInt();
    // Everything after the blank line that ends the headers; empty if that line never came.
    h.body = split < 0 ? QByteArray() : all.mid(split + 4);
    return h;
}

// The serial the simulator itself holds for an address, used to check what a lamp says about
// itself.
QString TestLampsimSmoke::serialAt(const QString &address)
{
    const QJsonObject state =
        LampLab::control({ { QStringLiteral("cmd"), QStringLiteral("state") }, { QStringLiteral("lamp"), address } });
    return state.value(QStringLiteral("lamps")).toArray().first().toObject().value(QStringLiteral("serial")).toString();
}

void TestLampsimSmoke::broadcastDiscovery_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("limited broadcast") << QStringLiteral("255.255.255.255");
    QTest::newRow("directed broadcast") << QStringLiteral("10.77.255.255");
}

void TestLampsimSmoke::broadcastDiscovery()
{
    QFETCH(QString, target);
    const QList<Reply> replies = discover(target);
    QSet<QString> senders;
    for (const Reply &r : replies) {
        senders.insert(r.from);
        QVERIFY(r.data.startsWith("ABC321"));
        // The length is stored low byte first: 0x2C followed by 0x01 means 44 + 256 = 300 bytes
        // after the header.
        const int declared = quint8(r.data[14]) | (quint8(r.data[15]) << 8);
        QCOMPARE(declared, r.data.size() - 16);
        const auto [root, values] = xmlChildren(r.data.mid(16));
        QCOMPARE(root, QStringLiteral("QuorvDevice"));
        // Each reply comes from the address it describes.
        QCOMPARE(values.value(QStringLiteral("IPAddress")), r.from);
        for (const char *key : { "MACAddress", "DHCP", "NetMask", "Gateway", "DNS1", "DNS2", "SerialNr", "FwVersion" })
            QVERIFY2(values.contains(QLatin1String(key)), key);
        const QString serial = values.value(QStringLiteral("SerialNr"));
        // OVX lamps must name their type and QV7 lamps must leave it out. Serials that start
        // otherwise are not held to either rule.
        if (serial.startsWith(QLatin1String("OVX")))
            QCOMPARE(values.value(QStringLiteral("DeviceType")), QStringLiteral("OV"));
        else if (serial.startsWith(QLatin1String("QV7")))
            QVERIFY(!values.contains(QStringLiteral("DeviceType")));
    }
    // Equal sets mean that no lamp stayed silent and no unexpected address answered. An address
    // that replied twice would not be noticed.
    QCOMPARE(senders, answering);
}

void TestLampsimSmoke::targetedDiscovery()
{
    const QList<Reply> replies = discover(QStringLiteral("10.77.1.12"));
    // A request to one address must not wake any other lamp.
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies.first().from, QStringLiteral("10.77.1.12"));
    const auto values = xmlChildren(replies.first().data.mid(16)).second;
    QCOMPARE(values.value(QStringLiteral("SerialNr")), serialAt(QStringLiteral("10.77.1.12")));
    // Upper case first, so the way the lamp writes its hex digits does not matter.
    QVERIFY(values.value(QStringLiteral("MACAddress")).toUpper().startsWith(QLatin1String("64:1A:22")));
}

void TestLampsimSmoke::documents_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("root"); // XML root, "{" for a JSON object, "[" for an array
    // An empty root limits a row to its status, and an empty member leaves out the last check.
    QTest::addColumn<QString>("member"); // an element or key that must be there

    // One address for each family. The rows with 404 ask a family for a document that only another
    // family has.
    const QString m7 = QStringLiteral("10.77.1.11"), ov = QStringLiteral("10.77.1.41"),
                  wk = QStringLiteral("10.77.1.23");
    QTest::newRow("M7 diag.xml") << m7 << QByteArray("/diag.xml") << 200 << "diagnostic"
                                 << "staticInfo";
    QTest::newRow("M7 status.xml") << m7 << QByteArray("/status.xml") << 200 << "r"
                                   << "j";
    QTest::newRow("M7 ssid.xml") << m7 << QByteArray("/ssid.xml") << 200 << "networks" << QString();
    QTest::newRow("M7 has no sid.json") << m7 << QByteArray("/sid.json") << 404 << QString() << QString();
    QTest::newRow("OV sid.json") << ov << QByteArray("/sid.json") << 200 << "{"
                                 << "product_info";
    QTest::newRow("OV wifi list") << ov << QByteArray("/api/wifi/list") << 200 << "[" << QString();
    QTest::newRow("OV ota status") << ov << QByteArray("/api/ota/status") << 200 << "{"
                                   << "ota_status";
    QTest::newRow("OV has no diag.xml") << ov << QByteArray("/diag.xml") << 404 << QString() << QString();
    QTest::newRow("WK sid.json") << wk << QByteArray("/sid.json") << 200 << "{"
                                 << "light_setting";
    QTest::newRow("WK status.xml") << wk << QByteArray("/status.xml") << 200 << "r"
                                   << "m";
    // The same path gives 404 here and 200 on the M7 lamp in the next row, so it tells the two
    // families apart.
    QTest::newRow("OV takes no upload.cgi") << ov << QByteArray("/upload.cgi") << 404 << QString() << QString();
    QTest::newRow("M7 http upload probe") << m7 << QByteArray("/upload.cgi") << 200 << QString() << QString();
}

void TestLampsimSmoke::documents()
{
    QFETCH(QString, ip);
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QString, root);
    QFETCH(QString, member);
    const Http h = get(ip, path);
    QCOMPARE(h.status, status);
    // Rows that expect a 404, and the upload probe, have no body to compare.
    if (root.isEmpty())
        return;
    if (root == QLatin1String("{") || root == QLatin1String("[")) {
        const QJsonDocument doc = QJsonDocument::fromJson(h.body);
        // Both questions are asked because a body that is no JSON at all is neither object nor
        // array, and then one of the two fails.
        QCOMPARE(doc.isObject(), root == QLatin1String("{"));
        QCOMPARE(doc.isArray(), root == QLatin1String("["));
        if (!member.isEmpty())
            QVERIFY(doc.object().contains(member));
        return;
    }
    const auto [name, values] = xmlChildren(h.body);
    QCOMPARE(name, root);
    // The child must hold some text, since xmlChildren makes no entry for an empty one.
    if (!member.isEmpty())
        QVERIFY(values.contains(member));
}

void TestLampsimSmoke::commandChangesLaterDocument()
{
    const QString ip = QStringLiteral("10.77.1.31");
    QCOMPARE(get(ip, "/intensity.cgi?int=100:200:300:400").status, 200);
    // The four values come back in the order they were sent, each behind its channel's number and
    // followed by a comma, the last one too.
    QCOMPARE(xmlChildren(get(ip, "/status.xml").body).second.value(QStringLiteral("j")),
             QStringLiteral("450:100,660:200,735:300,5700:400,"));
    // Tag values arrive entity-escaped and percent-encoded.
    QCOMPARE(get(ip, "/config.cgi?action=edittag&key=Name&value=Bench%20%26amp%3B%20Z&oldkey=Name").status, 200);
    // The value sent decodes from percent signs to "Bench &amp; Z" and from the entity to "Bench &
    // Z". Had the lamp kept the entity as text, the document would escape it again and this would
    // read "&amp;".
    QVERIFY(xmlChildren(get(ip, "/diag.xml").body)
                .second.value(QStringLiteral("tags"))
                .contains(QStringLiteral("|^|Name|^|Bench & Z")));
    // A channel count the lamp does not have is refused.
    QCOMPARE(get(ip, "/intensity.cgi?int=1:2").status, 400);
}

void TestLampsimSmoke::rebootSilenceAndReturn()
{
    const QString ip = QStringLiteral("10.77.1.32");
    QCOMPARE(get(ip, "/config.cgi?action=reboot&type=same").status, 200);
    // The reboot is answered first, so the lamp gets a moment to go away.
    QTest::qWait(300);
    QVERIFY(discover(ip).isEmpty());
    QTcpSocket s;
    s.connectToHost(ip, 80);
    // Still inside the silence of 2 seconds set in main: 300 ms of waiting, 400 in discover and at
    // most 800 here make 1.5 seconds. Longer waits need a longer reboot time.
    QVERIFY(!s.waitForConnected(800));
    QElapsedTimer t;
    t.start();
    QList<Reply> back;
    // Asks again and again, because a request sent while the lamp is away gets no answer later.
    while (back.isEmpty() && t.elapsed() < 8000)
        back = discover(ip, 300);
    QVERIFY(!back.isEmpty());
    QCOMPARE(back.first().from, ip);
    const qint64 uptime = xmlChildren(get(ip, "/diag.xml").body).second.value(QStringLiteral("uptime")).toLongLong();
    // A small uptime shows that the lamp really started anew and was not just silent.
    QVERIFY2(uptime < 20, qPrintable(QString::number(uptime)));
}

void TestLampsimSmoke::faultsAtRunTime()
{
    const QString ip = QStringLiteral("10.77.1.33");
    // Sends one set of faults to the lamp and tells whether the simulator accepted it.
    auto faults = [&](const QJsonObject &set) {
        return LampLab::control({ { QStringLiteral("cmd"), QStringLiteral("faults") },
                                  { QStringLiteral("lamp"), ip },
                                  { QStringLiteral("set"), set } })
            .value(QStringLiteral("ok"))
            .toBool();
    };
    QVERIFY(faults({ { QStringLiteral("silent"), true } }));
    QVERIFY(discover(ip).isEmpty());
    // Clears the silence and sets two new faults in one command, so the lamp is never without a
    // fault in between.
    QVERIFY(faults({ { QStringLiteral("clear"), true },
                     { QStringLiteral("discovery_length_delta"), 1 },
                     { QStringLiteral("not_found"), QJsonArray { QStringLiteral("status.xml") } } }));
    QList<Reply> replies;
    QElapsedTimer t;
    t.start();
    while (replies.isEmpty() && t.elapsed() < 5000)
        replies = discover(ip, 300);
    // Requests sent while the lamp was away may wait for ARP and be answered now too.
    QVERIFY(!replies.isEmpty());
    const QByteArray &d = replies.first().data;
    // The header claims one byte more than follows. discover does not compare the lengths, so the
    // reply still gets through to this check.
    QCOMPARE(quint8(d[14]) | (quint8(d[15]) << 8), d.size() - 16 + 1);
    QCOMPARE(get(ip, "/status.xml").status, 404);
    // Only the document named in not_found is missing; the others are still served.
    QCOMPARE(get(ip, "/diag.xml").status, 200);
    // Padded past a 1 MiB body cap, still the same document underneath.
    const QByteArray plain = get(ip, "/diag.xml").body;
    QVERIFY(faults({ { QStringLiteral("clear"), true },
                     { QStringLiteral("oversized"), QJsonArray { QStringLiteral("diag.xml") } } }));
    const QByteArray padded = get(ip, "/diag.xml").body;
    QVERIFY2(padded.size() > 1024 * 1024, qPrintable(QString::number(padded.size())));
    // The root's end tag, then only spaces.
    QVERIFY(padded.trimmed().endsWith(plain.trimmed().mid(plain.trimmed().lastIndexOf("</"))));
    // Leaves the lamp without faults for whatever runs next.
    QVERIFY(faults({ { QStringLiteral("clear"), true } }));
}

void TestLampsimSmoke::journalLines()
{
    // %C3%A4 is the letter ä in UTF-8. The journal is searched for this encoded form, while the
    // lamp's document at the end must show the decoded text.
    const QByteArray target = "/config.cgi?action=addtag&key=Note&value=V%C3%A4xthus%202";
    QCOMPARE(get(QStringLiteral("10.77.1.11"), target).status, 200);
    // Puts a request and its reply into the journal, and returns only after its full wait, when
    // the reply has been written as well.
    discover(QStringLiteral("10.77.1.11"));
    bool request = false, datagramIn = false, datagramOut = false;
    // Goes through the whole journal, earlier cases included. Each flag is set anew by every
    // matching line, so the last match decides.
    for (const QJsonObject &line : LampLab::journal()) {
        QVERIFY(line.contains(QStringLiteral("t")) && line.contains(QStringLiteral("ms")));
        const QString kind = line.value(QStringLiteral("kind")).toString();
        const QString lamp = line.value(QStringLiteral("lamp")).toString();
        if (kind == QLatin1String("http") && line.value(QStringLiteral("target")).toString().toUtf8() == target)
            request = lamp == QLatin1String("10.77.1.11") && line.value(QStringLiteral("status")).toInt() == 200;
        // Command 0 is the discovery request. Only the workstation's address is compared, because
        // the sending socket gets any free port.
        if (kind == QLatin1String("udp") && line.value(QStringLiteral("dir")) == QLatin1String("in")
            && line.value(QStringLiteral("cmd")).toInt() == 0 && lamp == QLatin1String("10.77.1.11"))
            datagramIn = line.value(QStringLiteral("from")).toString().startsWith(LampLab::workstationAddress() + ':');
        // The reply has to go to the fixed port the listener is bound to, whatever port the
        // request came from.
        if (kind == QLatin1String("udp") && line.value(QStringLiteral("dir")) == QLatin1String("out")
            && lamp == QLatin1String("10.77.1.11"))
            datagramOut =
                line.value(QStringLiteral("to")).toString() == LampLab::workstationAddress() + QStringLiteral(":50632");
    }
    QVERIFY(request);
    QVERIFY(datagramIn);
    QVERIFY(datagramOut);
    QVERIFY(xmlChildren(get(QStringLiteral("10.77.1.11"), "/diag.xml").body)
                .second.value(QStringLiteral("tags"))
                .contains(QStringLiteral("Note|^|V\u00e4xthus 2")));
}

int main(int argc, char **argv)
{
    // The waits in the cases rest on these values: the 2 seconds of reboot leave room for the
    // checks in rebootSilenceAndReturn, and a spread of 50 ms fits well into the 400 ms that
    // discover listens.
    const bool lab = LampLab::enter(argc, argv, QStringLiteral("--reboot-seconds 2 --reply-spread-ms 50"));
    QCoreApplication app(argc, argv);
    TestLampsimSmoke test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_lampsim_smoke.moc"
