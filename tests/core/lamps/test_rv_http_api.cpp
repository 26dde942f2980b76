/*
 * Runs the lamp client against an HTTP server on the loopback interface and compares up to three
 * things per call: the request target that reached the server, the reply handed back, and the
 * lines printed to stdout. A typical case builds an OkLamp, gives its address to an RvHttpApi,
 * starts a StdoutCapture and then makes the call, so the capture holds the lines of that call.
 * Table-driven cases carry the call itself as a Call function object in a data row. Commands give
 * a LampReply with optional text, document readers give one with a parsed body, and the OTA status
 * call returns its object directly or throws. Failures come from a changed canned answer, a silent
 * or dripping server, or a port that refuses connections.
 */
#include "core/lamps/rv_http_api.h"
#include "lamp_http_server.h"
#include "stdout_capture.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThreadPool>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Builds a complete response by hand, so a case controls the exact bytes the client sees.
// Content-Length is taken from the body, and the connection is announced as closing after it.
QByteArray http(int code, const QByteArray &reason, const QByteArray &body)
{
    QByteArray statusLine = "HTTP/1.1 " + QByteArray::number(code);
    // A null reason leaves out the phrase together with its leading space, giving a bare "HTTP/1.1
    // 503". An empty but non-null reason would still add the space, so the rows without a phrase
    // pass QByteArray().
    if (!reason.isNull())
        statusLine += ' ' + reason;
    return statusLine + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n"
        + body;
}

// The lamp of most cases: answers "ok" to every request.
struct OkLamp : LampHttpServer {
    // Set in the constructor so that cases that don't care about the reply need no setup.
    OkLamp() { serveAny(raw(http(200, "OK", "ok"))); }
    // Replaces the canned reply for the requests that follow. documents() relies on this to serve
    // a different body before successive calls on the same server.
    void answer(const QByteArray &bytes) { serveAny(raw(bytes)); }
};

// A loopback port on which nothing listens.
quint16 closedPort()
{
    // The socket is bound but never put into the listening state, then closed. A connection
    // attempt to its port is therefore refused at once instead of waiting for a time-out.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // The port stays 0 from the zero initialisation, which asks the kernel to choose a free one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    // getsockname reads back the port the kernel chose; until then the address still holds 0.
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    ::close(fd);
    // The kernel reports the port in network byte order, while the callers print it into an
    // address as an ordinary number.
    return ntohs(address.sin_port);
}

using Call = std::function<LampReply<>(RvHttpApi &)>;

// Keeps the lines that start with the prefix, in their original order. It lets a case look at the
// lines of one client function and ignore the rest.
QStringList lamps(const QStringList &lines, const QString &prefix)
{
    QStringList result;
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            result << line;
    }
    return result;
}

} // namespace

// QTest stores column values as QVariant, so both types need a metatype before addColumn and
// QFETCH can use them. The macro has to stand outside any namespace, hence its place after the
// anonymous one.
Q_DECLARE_METATYPE(Call)
Q_DECLARE_METATYPE(LampOutcome)

class TestRvHttpApi : public QObject {
    Q_OBJECT

private slots:
    // QTest runs the slots in the order declared here. A slot ending in _data is not a test of its
    // own: it fills the table, and the slot without the suffix then runs once per row.
    void commandQuery_data();
    void commandQuery();
    void requestHeaders();
    void replyBody();
    void emptyBody();
    void errorStatus_data();
    void errorStatus();
    void redirectNotFollowed();
    void otherFailures_data();
    void otherFailures();
    void concurrentCalls();
    void badUrl();
    void refused();
    void silentLamp();
    void noConnection();
    void slowButSteadyReply();
    void oversizedDocument();
    void dripSlowerThanOneBytePerSecond();
    void documents();
    void documentParseFailures_data();
    void documentParseFailures();
    void passwordsMasked_data();
    void passwordsMasked();
    void otaStatus();
    void otaStatusFailures_data();
    void otaStatusFailures();
    void outcomeTravelsWithTheReply_data();
    void outcomeTravelsWithTheReply();
};

// Each row pairs a client call with the exact request target it must produce. The target is
// compared as raw text, so the order of parameters and the form of each escape are part of the
// expectation, not just the decoded values.
void TestRvHttpApi::commandQuery_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<QString>("target");

    // These locals are gone by the time commandQuery() runs the stored calls, so the row lambdas
    // capture them by copy. A capture by reference would dangle.
    const QVariantList levels { 0, 500, 1000 };
    const QStringList sixThirty { "06", "30", "00" };
    // Converts the target to QString because QTest insists that a row's value has exactly the type
    // of its column; a plain const char * would not match.
    auto row = [](const char *name, Call call, const char *target) { QTest::newRow(name) << call << QString(target); };

    row(
        "intensities", [=](RvHttpApi &a) { return a.set_intensities(levels); }, "/intensity.cgi?int=0:500:1000");
    // Levels given as text are joined with colons just as numbers are, so a caller may pass
    // either.
    row(
        "intensities as texts",
        [](RvHttpApi &a) {
            return a.set_intensities({ "0", "250" });
        },
        "/intensity.cgi?int=0:250");
    // An empty list still sends the int parameter, with nothing after the equals sign.
    row(
        "no intensities", [](RvHttpApi &a) { return a.set_intensities({}); }, "/intensity.cgi?int=");
    // One level for all channels adds update=1, which the per-channel call above does not send.
    row(
        "all intensities", [](RvHttpApi &a) { return a.set_all_intensities(700); }, "/intensity.cgi?int=700&update=1");
    // A time given as one text is encoded as a whole, so its colons become %3A. The next row gives
    // the time in parts, and there the joining colons stay bare. In both, ind=-1 marks a new event
    // where an edit sends the event's index.
    row(
        "schedule event, time as text", [=](RvHttpApi &a) { return a.add_schedule_event("06:30:00", levels); },
        "/schedule.cgi?action=set&ind=-1&time=06%3A30%3A00&int=0:500:1000");
    row(
        "schedule event, time in parts", [=](RvHttpApi &a) { return a.add_schedule_event(sixThirty, levels); },
        "/schedule.cgi?action=set&ind=-1&time=06:30:00&int=0:500:1000");
    // Fields of a schedule file never add parameters of their own.
    row(
        "list elements encoded",
        [=](RvHttpApi &a) {
            // Elements are encoded one by one before the colons join them. The ampersand first
            // becomes the entity &amp; and is then percent-encoded to %26amp%3B, the equals sign
            // becomes %3D, the number 5 passes unchanged, and "1 0" becomes 1%200. The lamp thus
            // sees three list elements and no second action parameter.
            return a.add_schedule_event(sixThirty, { "0&action=factoryreset", 5, "1 0" });
        },
        "/schedule.cgi?action=set&ind=-1&time=06:30:00&int=0%26amp%3Baction%3Dfactoryreset:5:1%200");
    // The same rule for the time: without encoding, the first part would bring a second ind
    // parameter into the query.
    row(
        "time parts encoded",
        [](RvHttpApi &a) {
            return a.add_schedule_event(QStringList { "06&ind=3", "30", "00" }, { 1 });
        },
        "/schedule.cgi?action=set&ind=-1&time=06%26amp%3Bind%3D3:30:00&int=1");
    // Same query as adding an event, except that ind carries the given index instead of -1.
    row(
        "edit schedule event", [=](RvHttpApi &a) { return a.edit_schedule_event(2, sixThirty, levels); },
        "/schedule.cgi?action=set&ind=2&time=06:30:00&int=0:500:1000");
    row(
        "remove schedule event", [](RvHttpApi &a) { return a.remove_schedule_event(3); },
        "/schedule.cgi?action=remove&value=3");
    row(
        "run schedule", [](RvHttpApi &a) { return a.run_schedule(1); }, "/schedule.cgi?action=run&value=1");
    row(
        "terminate schedule", [](RvHttpApi &a) { return a.terminate_schedule(); }, "/schedule.cgi?action=terminate");
    row(
        "master", [](RvHttpApi &a) { return a.set_dependency("master"); },
        "/config.cgi?action=dependency&value=master");
    // An empty group leaves out the ip parameter altogether; the next row shows it appended when a
    // group is given.
    row(
        "follower without group", [](RvHttpApi &a) { return a.set_dependency("slave", ""); },
        "/config.cgi?action=dependency&value=slave");
    row(
        "follower of a group", [](RvHttpApi &a) { return a.set_dependency("slave", "239.1.2.3"); },
        "/config.cgi?action=dependency&value=slave&ip=239.1.2.3");
    row(
        "master id", [](RvHttpApi &a) { return a.set_master("10.0.0.5"); }, "/config.cgi?action=master&value=10.0.0.5");
    // The arguments run year to second, but the query starts with the hour. Here m is the minute
    // and mo the month, so 2024, 5, 17, 8, 30, 0 becomes h=8, m=30, s=0, y=2024, mo=5, d=17, with
    // no zero padding.
    row(
        "time, time of day first", [](RvHttpApi &a) { return a.set_time(2024, 5, 17, 8, 30, 0); },
        "/config.cgi?action=time&h=8&m=30&s=0&y=2024&mo=5&d=17");
    // The sign travels with the hours alone; minutes and seconds are sent as given.
    row(
        "time offset", [](RvHttpApi &a) { return a.set_time_offset(-5, 30, 0); },
        "/config.cgi?action=timeoffset&h=-5&m=30&s=0");
    // Despite the method's name, the action sent is usentp, with the flag written as 1 or 0.
    row(
        "network time on", [](RvHttpApi &a) { return a.set_use_time_offset(true); },
        "/config.cgi?action=usentp&value=1");
    row(
        "network time off", [](RvHttpApi &a) { return a.set_use_time_offset(false); },
        "/config.cgi?action=usentp&value=0");
    row(
        "time server", [](RvHttpApi &a) { return a.set_ntp_pool("pool.ntp.org"); },
        "/config.cgi?action=ntppool&value=pool.ntp.org");
    row(
        "DHCP", [](RvHttpApi &a) { return a.set_network_dhcp(); }, "/config.cgi?action=network&type=dynamic");
    // Five texts in a row are easy to swap, and the compiler would not notice. The distinct
    // addresses tie each argument to its parameter: ip, subnet, gateway, dns1, dns2.
    row(
        "static network",
        [](RvHttpApi &a) {
            return a.set_network_static("10.0.0.5", "255.255.255.0", "10.0.0.1", "10.0.0.2", "8.8.8.8");
        },
        "/config.cgi?action=network&type=static&ip=10.0.0.5&subnet=255.255.255.0&gateway=10.0.0.1&dns1=10.0.0.2"
        "&dns2=8.8.8.8");
    // Spaces become %20, not a plus sign, and the ampersand goes through the entity step first,
    // giving %26amp%3B.
    row(
        "Wi-Fi with ampersand", [](RvHttpApi &a) { return a.set_wifi("Barn & Co", "secret"); },
        "/config.cgi?action=wifi&ssid=Barn%20%26amp%3B%20Co&enc=wpa2&pass=secret");
    // With the other arguments left out, the security falls back to wpa2 and the password
    // parameter is still sent, empty. The letter outside ASCII is encoded as its two UTF-8 bytes,
    // %C3%A4.
    row(
        "Wi-Fi default security, no password",
        [](RvHttpApi &a) { return a.set_wifi(QString::fromUtf8("V\xC3\xA4xthus 2")); },
        "/config.cgi?action=wifi&ssid=V%C3%A4xthus%202&enc=wpa2&pass=");
    // The third argument of the call is the security, but it precedes the password in the query. A
    // literal plus becomes %2B, so it can't be taken for an encoded space.
    row(
        "Wi-Fi security", [](RvHttpApi &a) { return a.set_wifi("net", "p w+", "wep"); },
        "/config.cgi?action=wifi&ssid=net&enc=wep&pass=p%20w%2B");
    // Angle brackets get the same two steps as the ampersand: "<" becomes &lt; and then %26lt%3B.
    row(
        "add tag", [](RvHttpApi &a) { return a.add_tag("room", "<A>"); },
        "/config.cgi?action=addtag&key=room&value=%26lt%3BA%26gt%3B");
    // The new key comes first and the old key last, both in the call and in the query.
    row(
        "edit tag", [](RvHttpApi &a) { return a.edit_tag("k2", "v", "k1"); },
        "/config.cgi?action=edittag&key=k2&value=v&oldkey=k1");
    row(
        "remove tag", [](RvHttpApi &a) { return a.remove_tag("k"); }, "/config.cgi?action=deletetag&key=k");
    // The three arguments land in value, c and p, in that order. p is the one passwordsMasked()
    // expects to be hidden in the output.
    row(
        "lock", [](RvHttpApi &a) { return a.set_lock(1, "Ask Anna", "pw"); },
        "/config.cgi?action=lock&value=1&c=Ask%20Anna&p=pw");
    row(
        "temperature unit", [](RvHttpApi &a) { return a.set_temperature_unit("f"); },
        "/config.cgi?action=tempunit&value=f");
    row(
        "initial light", [](RvHttpApi &a) { return a.set_init_light_policy("on"); },
        "/config.cgi?action=initlight&value=on");
    row(
        "status LED", [](RvHttpApi &a) { return a.add_status_led_mode("off"); },
        "/config.cgi?action=statusled&value=off");
    row(
        "add shortcut",
        [](RvHttpApi &a) {
            return a.add_shortcut("dawn", { 100, 200 });
        },
        "/config.cgi?action=addsc&name=dawn&value=100:200");
    row(
        "delete shortcut", [](RvHttpApi &a) { return a.delete_shortcut("dawn"); },
        "/config.cgi?action=delsc&name=dawn");
    row(
        "factory settings", [](RvHttpApi &a) { return a.set_factory_settings(); }, "/config.cgi?action=factoryreset");
    row(
        "reboot", [](RvHttpApi &a) { return a.reboot("safe"); }, "/config.cgi?action=reboot&type=safe");
    // This switch is spelled on and off, unlike usentp above, which takes 1 and 0.
    row(
        "fallback on", [](RvHttpApi &a) { return a.enable_fallback_schedule(true); },
        "/config.cgi?action=failsafe&enable=on");
    row(
        "fallback off", [](RvHttpApi &a) { return a.enable_fallback_schedule(false); },
        "/config.cgi?action=failsafe&enable=off");
    // Of the punctuation in this text, the slash, tilde, underscore, dot and hyphen pass unchanged
    // and the rest is percent-encoded. The percent sign itself becomes %25, so text that looks
    // like an escape is not decoded into something else.
    row(
        "kept and encoded characters", [](RvHttpApi &a) { return a.set_ntp_pool("a/b~c_d.e-f+g=h?i#j%k:l;m"); },
        "/config.cgi?action=ntppool&value=a/b~c_d.e-f%2Bg%3Dh%3Fi%23j%25k%3Al%3Bm");
}

void TestRvHttpApi::commandQuery()
{
    QFETCH(Call, call);
    QFETCH(QString, target);
    OkLamp lamp;
    RvHttpApi api(lamp.hostAndPort());
    // Started before the call, so that anything the call prints is caught.
    StdoutCapture capture;
    const LampReply<> reply = call(api);
    QCOMPARE(reply.body, std::optional<QString>(QStringLiteral("ok")));
    QVERIFY(reply.answered());
    // One entry in the list also shows that the call made a single request, with no retry or
    // preliminary one.
    QCOMPARE(lamp.requests(), QStringList { target });
    // A command that succeeds prints nothing, and so its parameters don't appear in the output
    // either.
    QVERIFY(capture.lines().isEmpty());
}

void TestRvHttpApi::requestHeaders()
{
    OkLamp lamp;
    RvHttpApi api(lamp.hostAndPort());
    api.reboot(QStringLiteral("same"));
    const QList<QByteArray> requests = lamp.rawRequests();
    QCOMPARE(requests.size(), 1);
    // Trimming removes the blank line that ends the header block; otherwise the split would yield
    // an empty extra line and an empty header name.
    QList<QByteArray> lines = requests.first().trimmed().split('\n');
    QCOMPARE(lines.takeFirst().trimmed(), QByteArray("GET /config.cgi?action=reboot&type=same HTTP/1.1"));
    QStringList names;
    for (const QByteArray &line : lines)
        names << QString::fromLatin1(line.left(line.indexOf(':'))).toLower();
    // Sorted because the order of the headers is of no concern here. The list is compared as a
    // whole, so a header the HTTP library adds by itself, such as a user agent, makes the case
    // fail.
    names.sort();
    QCOMPARE(names, QStringList({ "accept", "host" }));
}

void TestRvHttpApi::replyBody()
{
    OkLamp lamp;
    // 0xC3 0xA4 is one valid UTF-8 letter and 0xFF can't occur in UTF-8. The invalid byte is
    // dropped from the text, not replaced by a marker, and does not make the call fail.
    lamp.answer(http(200, "OK", "done \xC3\xA4\xFF!"));
    RvHttpApi api(lamp.hostAndPort());
    QCOMPARE(api.terminate_schedule().body, std::optional<QString>(QString::fromUtf8("done \xC3\xA4!")));
}

void TestRvHttpApi::emptyBody()
{
    OkLamp lamp;
    lamp.answer(http(200, "OK", ""));
    RvHttpApi api(lamp.hostAndPort());
    StdoutCapture capture;
    // No result, but an answer all the same.
    const LampReply<> command = api.set_factory_settings();
    // An empty body is reported as no text, not as an empty string, so callers have to use
    // answered() to tell success from failure.
    QCOMPARE(command.body, std::nullopt);
    QVERIFY(command.answered());
    const LampReply<Record> document = api.get_status();
    QVERIFY(document.body.isEmpty());
    QVERIFY(document.answered());
    // One line for two calls: the command is silent, and the reader announces its file but does
    // not report an empty document as a parse failure.
    QCOMPARE(capture.lines(), QStringList { "Getting file: " + lamp.url("/status.xml") });
    QCOMPARE(lamp.requests().size(), 2);
}

void TestRvHttpApi::errorStatus_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("reason");
    // The rows write 404L and so on because the literal's type must match the long column.
    QTest::addColumn<long>("status");
    QTest::newRow("not found") << http(404, "Not Found", "<html/>") << "Not Found" << 404L;
    QTest::newRow("lamp's own phrase") << http(500, "Lamp Busy", "") << "Lamp Busy" << 500L;
    // With no phrase on the status line, the standard phrase for the code is filled in.
    QTest::newRow("no phrase") << http(503, QByteArray(), "") << "Service Unavailable" << 503L;
    // A flooding lamp's phrase is cut, its control characters shown escaped.
    QTest::newRow("flooded phrase") << http(500, "Busy\x1b[2J" + QByteArray(4000, 'x'), "")
                                    << "Busy\\x1b[2J" + QString(189, u'x') + QStringLiteral("… (3811 more bytes)")
                                    << 500L;
}

// Sends a command and a document request to the same failing lamp and expects the same outcome,
// status and error text from both, although they print different lines.
void TestRvHttpApi::errorStatus()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, reason);
    QFETCH(long, status);
    OkLamp lamp;
    lamp.answer(answer);
    RvHttpApi api(lamp.hostAndPort());
    StdoutCapture capture;
    const LampReply<> command = api.reboot("same");
    QCOMPARE(command.body, std::nullopt);
    const LampReply<Record> document = api.get_ssids();
    // The body sent with an error status, such as the HTML of the 404 row, is not passed on as a
    // document.
    QVERIFY(document.body.isEmpty());
    // The status text of a form or the upload page names the status and the lamp's phrase.
    for (const LampReply<> &reply : { command, document.with(std::optional<QString>()) }) {
        // with() swaps the document for an empty text and keeps outcome, status and error, which
        // lets both replies go through one loop. For the second row the error reads "HTTP 500 Lamp
        // Busy".
        QCOMPARE(reply.outcome, LampOutcome::Failed);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.error, u"HTTP %1 %2"_s.arg(status).arg(reason));
    }
    // The printed lines give the phrase without the status code; the number is found in the
    // reply's error text.
    QCOMPARE(capture.lines(),
             QStringList({ "send_get: URL Error '" + lamp.url("/config.cgi?action=reboot&type=same") + "': " + reason,
                           "Getting file: " + lamp.url("/ssid.xml"),
                           "_get_file: URL Error '" + lamp.url("/ssid.xml") + "': " + reason }));
}

void TestRvHttpApi::redirectNotFollowed()
{
    OkLamp lamp;
    // The target is this same lamp, so a client that followed the redirect would show up as a
    // second entry in requests().
    lamp.answer("HTTP/1.1 302 Found\r\nLocation: http://" + lamp.hostAndPort().toLatin1()
                + "/other\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    RvHttpApi api(lamp.hostAndPort());
    StdoutCapture capture;
    QCOMPARE(api.reboot("same").body, std::nullopt);
    QCOMPARE(lamp.requests(), QStringList { "/config.cgi?action=reboot&type=same" });
    // The 302 is treated like any other error status, with its phrase as the reason.
    QCOMPARE(lamps(capture.lines(), "send_get"),
             QStringList { "send_get: URL Error '" + lamp.url("/config.cgi?action=reboot&type=same") + "': Found" });
}

void TestRvHttpApi::otherFailures_data()
{
    // These answers break the protocol itself, so there is no usable status to report. The second
    // promises 100 bytes and delivers 9 before the connection ends; the part received must not be
    // returned as if it were the whole body.
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("not HTTP") << QByteArray("hello lamp\r\n\r\n");
    QTest::newRow("body cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
}

void TestRvHttpApi::otherFailures()
{
    QFETCH(QByteArray, answer);
    OkLamp lamp;
    lamp.answer(answer);
    RvHttpApi api(lamp.hostAndPort());
    StdoutCapture capture;
    QCOMPARE(api.reboot("same").body, std::nullopt);
    QVERIFY(api.get_status().body.isEmpty());
    // Unlike the URL Error lines, these name no address and give no reason.
    QCOMPARE(capture.lines(),
             QStringList({ "send_get: Unhandled exception", "Getting file: " + lamp.url("/status.xml"),
                           "_get_file: Unhandled exception" }));
}

void TestRvHttpApi::concurrentCalls()
{
    // Every call has its own connection: threads need no coordination.
    OkLamp lamp;
    // Atomic because the four threads count into it together. The threads only count, and the
    // comparison waits until they have been joined.
    std::atomic_int answered = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value since the loop changes it while earlier threads are still
        // running; the rest is shared by reference and outlives the threads because of the join
        // below.
        threads.emplace_back([&, t] {
            RvHttpApi api(lamp.hostAndPort());
            for (int i = 0; i < 5; ++i) {
                // Levels run 0 to 4, 10 to 14, 20 to 24 and 30 to 34, so the 20 requests all
                // differ.
                if (api.set_all_intensities(t * 10 + i).body == std::optional<QString>("ok"))
                    ++answered;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(answered.load(), 20);
    QCOMPARE(lamp.requests().size(), 20);
}

void TestRvHttpApi::badUrl()
{
    // The port is not a number, so the address can't be parsed and the call has to fail before any
    // connection is attempted.
    RvHttpApi api(QStringLiteral("10.0.0.5:port"));
    StdoutCapture capture;
    QCOMPARE(api.reboot("same").body, std::nullopt);
    const QStringList lines = capture.lines();
    QCOMPARE(lines.size(), 1);
    // Compares just the part the client writes itself. The reason after it is left open, and is
    // shown if the check fails.
    QVERIFY2(
        lines.first().startsWith("send_get: URL Error 'http://10.0.0.5:port/config.cgi?action=reboot&type=same': "),
        qPrintable(lines.first()));
}

void TestRvHttpApi::refused()
{
    const QString address = QStringLiteral("127.0.0.1:%1").arg(closedPort());
    RvHttpApi api(address);
    StdoutCapture capture;
    // Covers the three kinds of request: a command, an XML document and a JSON document. Each
    // fails on its own and the next one still tries to connect.
    QCOMPARE(api.run_schedule(0).body, std::nullopt);
    QVERIFY(api.get_diag().body.isEmpty());
    QVERIFY(api.get_sid().body.isEmpty());
    const QString base = "http://" + address;
    QCOMPARE(capture.lines(),
             QStringList({ "send_get: URL Error '" + base + "/schedule.cgi?action=run&value=0': Connection refused",
                           "Getting file: " + base + "/diag.xml",
                           "_get_file: URL Error '" + base + "/diag.xml': Connection refused",
                           "Getting file: " + base + "/sid.json",
                           "_get_file: URL Error '" + base + "/sid.json': Connection refused" }));
}

void TestRvHttpApi::silentLamp()
{
    OkLamp lamp;
    lamp.serveAny(LampHttpServer::silent());
    RvHttpApi api(lamp.hostAndPort());
    StdoutCapture capture;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(api.set_intensities({ 1, 2 }).body, std::nullopt);
    // A lower bound with half a second of slack for timer differences. It catches a client that
    // gives up early or sees the silence as a closed connection.
    QVERIFY2(timer.elapsed() >= 3500, "gave up before the 4 s of silence");
    // A lamp that accepts the connection and then says nothing gives this bare line, without the
    // address. A connection that is never made is reported differently, see noConnection().
    QCOMPARE(capture.lines(), QStringList { "send_get: timeout" });
}

void TestRvHttpApi::noConnection()
{
    // A listener whose one-place accept queue is already full drops further
    // connection attempts, so the connection is never made.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failing QCOMPARE returns from the function, so the sockets are closed by a guard, not by
    // statements at the end.
    const auto closeBoth = qScopeGuard([&] {
        ::close(filler);
        ::close(listener);
    });
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    // With a backlog of 0, Linux still queues one connection. Nothing here calls accept, so that
    // place stays taken.
    QCOMPARE(::listen(listener, 0), 0);
    socklen_t size = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
    // Takes the one place in the queue. It must succeed before the client tries, or the client's
    // own connection would be the one queued.
    QCOMPARE(::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);

    const QString lampAddress = QStringLiteral("127.0.0.1:%1").arg(ntohs(address.sin_port));
    RvHttpApi api(lampAddress);
    StdoutCapture capture;
    QVERIFY(api.get_diag().body.isEmpty());
    // The connection phase has its own time-out, reported as a URL Error with the reason "timed
    // out".
    QCOMPARE(capture.lines(),
             QStringList({ "Getting file: http://" + lampAddress + "/diag.xml",
                           "_get_file: URL Error 'http://" + lampAddress + "/diag.xml': timed out" }));
}

void TestRvHttpApi::slowButSteadyReply()
{
    // Six seconds in all, but never four without data: not a time-out.
    OkLamp lamp;
    // The document has 24 bytes; two bytes every 500 ms make 12 steps, or about 6 seconds. A limit
    // of 4 seconds on the whole transfer would fail here, so the limit has to apply to the gaps
    // between data.
    lamp.serveAny(LampHttpServer::drip("<r><a>0123456789</a></r>", 2, 500));
    RvHttpApi api(lamp.hostAndPort());
    StdoutCapture capture;
    QCOMPARE(api.get_status().body.toString(), QStringLiteral("{'r': {'a': '0123456789'}}"));
    QCOMPARE(capture.lines(), QStringList { "Getting file: " + lamp.url("/status.xml") });
}

void TestRvHttpApi::dripSlowerThanOneBytePerSecond()
{
    // One byte every 1.5 s: no wait comes near 4 s, so this is no time-out.
    OkLamp lamp;
    // Four bytes at this pace take longer than 4 seconds in all, and the rate stays below one byte
    // per second. A limit based on a minimum whole-byte rate would wrongly cut this reply off.
    lamp.serveAny(LampHttpServer::drip("abcd", 1, 1500));
    RvHttpApi api(lamp.hostAndPort());
    StdoutCapture capture;
    QCOMPARE(api.set_factory_settings().body, std::optional<QString>(QStringLiteral("abcd")));
    QVERIFY(capture.lines().isEmpty());
}

void TestRvHttpApi::oversizedDocument()
{
    // Lamp documents are a few KB; a reply past 1 MiB is refused, not held.
    OkLamp lamp;
    // Twice the limit of 1048576 bytes, and well-formed XML, so size is the one reason to refuse
    // it.
    lamp.answer(http(200, "OK", "<r>" + QByteArray(2 * 1024 * 1024, 'x') + "</r>"));
    RvHttpApi api(lamp.hostAndPort());
    StdoutCapture capture;
    QVERIFY(api.get_status().body.isEmpty());
    // The limit holds for commands too, and the line printed for it names the request, as for the
    // document.
    QCOMPARE(api.set_factory_settings().body, std::nullopt);
    QCOMPARE(
        capture.lines(),
        QStringList({ "Getting file: " + lamp.url("/status.xml"),
                      "_get_file: reply over 1048576 bytes '" + lamp.url("/status.xml") + "'",
                      "send_get: reply over 1048576 bytes '" + lamp.url("/config.cgi?action=factoryreset") + "'" }));
}

void TestRvHttpApi::documents()
{
    OkLamp lamp;
    RvHttpApi api(lamp.hostAndPort());
    StdoutCapture capture;

    // Repeated elements gather into a list, an element with no content becomes None, and numbers
    // stay text. A single <ch> would give a plain value instead of a list, as <on> does in the
    // next document.
    lamp.answer(http(200, "OK", "<diagnostic><fw>1.2</fw><ch>1</ch><ch>2</ch><e/></diagnostic>"));
    QCOMPARE(api.get_diag().body.toString(),
             QStringLiteral("{'diagnostic': {'fw': '1.2', 'ch': ['1', '2'], 'e': None}}"));
    lamp.answer(http(200, "OK", "<r><on>1</on></r>"));
    QCOMPARE(api.get_status().body.toString(), QStringLiteral("{'r': {'on': '1'}}"));
    // Whitespace around the network name is kept, since it can be part of the name, while the
    // signal value is trimmed to '-40'.
    lamp.answer(http(200, "OK", "<networks><n><ssid> Barn 2 </ssid><rssi> -40 </rssi></n></networks>"));
    QCOMPARE(api.get_ssids().body.toString(),
             QStringLiteral("{'networks': {'n': {'ssid': ' Barn 2 ', 'rssi': '-40'}}}"));
    lamp.answer(http(200, "OK", R"({"serial": "ab12", "n": 3})"));
    // Both sides are parsed JSON, so key order and spacing play no part in the comparison.
    QCOMPARE(api.get_sid().body, QJsonDocument::fromJson(R"({"serial": "ab12", "n": 3})").object());
    // Reads the same path as get_sid(), which is why /sid.json stands twice in the expected
    // requests.
    QCOMPARE(api.get_lamp_data().body, QJsonDocument::fromJson(R"({"serial": "ab12", "n": 3})").object());
    // This endpoint delivers an array at the top level, where the other JSON reader expects an
    // object.
    lamp.answer(http(200, "OK", R"([{"ssid": "A", "rssi": -40}])"));
    QCOMPARE(api.get_ov_ssids().body, QJsonDocument::fromJson(R"([{"ssid": "A", "rssi": -40}])").array());

    const QStringList paths { "/diag.xml", "/status.xml", "/ssid.xml", "/sid.json", "/sid.json", "/api/wifi/list" };
    QCOMPARE(lamp.requests(), paths);
    QStringList expectedLines;
    for (const QString &path : paths)
        expectedLines << "Getting file: " + lamp.url(path);
    QCOMPARE(capture.lines(), expectedLines);
}

void TestRvHttpApi::documentParseFailures_data()
{
    QTest::addColumn<Call>("call"); // wraps the reader; its document must be empty
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("line");
    auto row = [](const char *name, Call call, const QByteArray &body, const char *line) {
        QTest::newRow(name) << call << body << QString(line);
    };
    // The readers return different document types, so this folds each into the common LampReply<>
    // that Call requires. The text "empty" stands for an empty document and no text for one with
    // content; with() carries the outcome along unchanged.
    auto empty = [](const auto &reply) {
        return reply.with(reply.body.isEmpty() ? std::optional<QString>("empty") : std::nullopt);
    };
    row(
        "diag", [=](RvHttpApi &a) { return empty(a.get_diag()); }, "not xml", "get_diag: failed to parse diag.xml");
    row(
        "status", [=](RvHttpApi &a) { return empty(a.get_status()); }, "<r><a></r>",
        "get_status: failed to parse status.xml");
    row(
        "ssids", [=](RvHttpApi &a) { return empty(a.get_ssids()); }, "{\"a\": 1}",
        "get_ssids: failed to parse ssid.xml");
    row(
        "sid", [=](RvHttpApi &a) { return empty(a.get_sid()); }, "{\"a\": ", "get_sid: failed to parse sid.json");
    // Valid JSON of the wrong shape counts as a parse failure too. The last row is the opposite
    // case: an object where an array is expected.
    row(
        "sid not an object", [=](RvHttpApi &a) { return empty(a.get_sid()); }, "[1, 2]",
        "get_sid: failed to parse sid.json");
    row(
        "lamp data", [=](RvHttpApi &a) { return empty(a.get_lamp_data()); }, "<r/>",
        "get_lamp_data: failed to parse sid.json");
    row(
        "OV networks", [=](RvHttpApi &a) { return empty(a.get_ov_ssids()); }, "{\"ssid\": \"A\"}",
        "get_ov_ssids: failed to parse the api response from /api/wifi/list");
}

void TestRvHttpApi::documentParseFailures()
{
    QFETCH(Call, call);
    QFETCH(QByteArray, body);
    QFETCH(QString, line);
    OkLamp lamp;
    lamp.answer(http(200, "OK", body));
    RvHttpApi api(lamp.hostAndPort());
    StdoutCapture capture;
    const LampReply<> reply = call(api);
    // A value here means that the document was empty, because of the wrapper in the data function.
    QVERIFY(reply.body.has_value());
    // The lamp answered: a fetch goes on to its next document.
    QVERIFY(reply.answered());
    const QStringList lines = capture.lines();
    // The announcement of the file and one parse message that names the reader; no URL Error line,
    // since the transfer itself went well.
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.first().startsWith("Getting file: "));
    QCOMPARE(lines.last(), line);
}

// The expected output and the expected request stand side by side: the mask applies to the printed
// address alone, and the lamp has to receive the real value.
void TestRvHttpApi::passwordsMasked_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("sent");
    QTest::newRow("Wi-Fi") << Call([](RvHttpApi &a) { return a.set_wifi("net", "s3cret&p=1"); })
                           << "/config.cgi?action=wifi&ssid=net&enc=wpa2&pass=********"
                           << "/config.cgi?action=wifi&ssid=net&enc=wpa2&pass=s3cret%26amp%3Bp%3D1";
    // The c parameter holds the word "pass" here, so a mask that searched for that word instead of
    // the parameter's name would hide the wrong thing. The mask has eight characters in both rows
    // although the passwords differ in length, so it does not give the length away.
    QTest::newRow("lock") << Call([](RvHttpApi &a) { return a.set_lock(1, "pass", "hunter2"); })
                          << "/config.cgi?action=lock&value=1&c=pass&p=********"
                          << "/config.cgi?action=lock&value=1&c=pass&p=hunter2";
}

void TestRvHttpApi::passwordsMasked()
{
    QFETCH(Call, call);
    QFETCH(QString, logged);
    QFETCH(QString, sent);
    OkLamp lamp;
    // An error status is needed because a successful command prints no address at all.
    lamp.answer(http(403, "Forbidden", ""));
    RvHttpApi api(lamp.hostAndPort());
    StdoutCapture capture;
    QCOMPARE(call(api).body, std::nullopt);
    QCOMPARE(lamp.requests(), QStringList { sent });
    QCOMPARE(capture.lines(), QStringList { "send_get: URL Error '" + lamp.url(logged) + "': Forbidden" });
}

void TestRvHttpApi::otaStatus()
{
    OkLamp lamp;
    lamp.answer(http(200, "OK", R"({"state": "downloading", "progress": 40})"));
    RvHttpApi api(lamp.hostAndPort());
    StdoutCapture capture;
    // Returns the JSON object itself, without a LampReply around it, and prints no "Getting file"
    // line.
    QCOMPARE(api.get_orvex_ota_status(),
             QJsonDocument::fromJson(R"({"state": "downloading", "progress": 40})").object());
    QCOMPARE(lamp.requests(), QStringList { "/api/ota/status" });
    QVERIFY(capture.lines().isEmpty());
}

void TestRvHttpApi::otaStatusFailures_data()
{
    QTest::addColumn<QByteArray>("answer"); // null: nothing listens
    QTest::addColumn<QString>("line"); // %1: the lamp's address
    // Failures of the request print a send_get line before the exception. In the three rows with
    // an empty line the request itself succeeded and the content was unusable, so the exception is
    // the sole sign of it.
    QTest::newRow("no lamp") << QByteArray() << "send_get: URL Error 'http://%1/api/ota/status': Connection refused";
    QTest::newRow("error status") << http(404, "Not Found", "")
                                  << "send_get: URL Error 'http://%1/api/ota/status': Not Found";
    QTest::newRow("empty reply") << http(200, "OK", "") << QString();
    QTest::newRow("not JSON") << http(200, "OK", "<r/>") << QString();
    QTest::newRow("not an object") << http(200, "OK", "[1]") << QString();
}

void TestRvHttpApi::otaStatusFailures()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, line);
    OkLamp lamp;
    lamp.answer(answer);
    const QString address = answer.isNull() ? QStringLiteral("127.0.0.1:%1").arg(closedPort()) : lamp.hostAndPort();
    RvHttpApi api(address);
    StdoutCapture capture;
    // This call has no reply object to carry a failure, so the exception replaces it and callers
    // have to catch it.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, api.get_orvex_ota_status());
    // An empty text in the row means no output at all, which is an empty list, not a list with one
    // empty line.
    QCOMPARE(capture.lines(), line.isEmpty() ? QStringList() : QStringList { line.arg(address) });
}

// One row for each way a request can end. Status is 0 wherever no HTTP answer arrived, and the
// error text is empty exactly in the Answered rows.
void TestRvHttpApi::outcomeTravelsWithTheReply_data()
{
    QTest::addColumn<QByteArray>("answer"); // null: nothing listens; "silent": no answer
    QTest::addColumn<QString>("held"); // the line of a lamp whose requests are held back
    QTest::addColumn<LampOutcome>("outcome");
    QTest::addColumn<long>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<std::optional<QString>>("body");
    const std::optional<QString> none;
    QTest::newRow("answered") << http(200, "OK", "done") << QString() << LampOutcome::Answered << 200L << QString()
                              << std::optional<QString>(u"done"_s);
    QTest::newRow("empty body") << http(200, "OK", "") << QString() << LampOutcome::Answered << 200L << QString()
                                << none;
    QTest::newRow("error status") << http(500, "Lamp Busy", "") << QString() << LampOutcome::Failed << 500L
                                  << u"HTTP 500 Lamp Busy"_s << none;
    QTest::newRow("refused") << QByteArray() << QString() << LampOutcome::Unanswered << 0L << u"Connection refused"_s
                             << none;
    // The reply's error states the limit in milliseconds, more than the plain "timeout" line that
    // silentLamp() expects in the output.
    QTest::newRow("silent") << QByteArray("silent") << QString() << LampOutcome::Unanswered << 0L
                            << u"no data for 4000 ms"_s << none;
    // The lamp would answer this request with 200, but the hold prevents it from being sent. The
    // text passed to hold() comes back as the error.
    QTest::newRow("held") << http(200, "OK", "done") << u"Two hosts answer for this lamp"_s << LampOutcome::Unanswered
                          << 0L << u"Two hosts answer for this lamp"_s << none;
}

// A request made on a pool thread is read on this thread, after a request of
// each thread's own to a lamp that ends the other way: each outcome stays
// with its reply.
void TestRvHttpApi::outcomeTravelsWithTheReply()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, held);
    QFETCH(LampOutcome, outcome);
    QFETCH(long, status);
    QFETCH(QString, error);
    QFETCH(std::optional<QString>, body);
    OkLamp lamp;
    if (answer == "silent")
        lamp.serveAny(LampHttpServer::silent());
    else
        lamp.answer(answer);
    const QString address = answer.isNull() ? u"127.0.0.1:%1"_s.arg(closedPort()) : lamp.hostAndPort();
    // The other lamp ends the other way: refused after an answer, answered after a failure.
    OkLamp answering;
    // An outcome kept per thread or globally would be overwritten by this second, opposite result.
    // For the "refused" row the other lamp answers; for the "answered" row it refuses.
    const QString other =
        outcome == LampOutcome::Answered ? u"127.0.0.1:%1"_s.arg(closedPort()) : answering.hostAndPort();

    std::promise<std::pair<LampReply<>, LampReply<>>> handed;
    std::future<std::pair<LampReply<>, LampReply<>>> replies = handed.get_future();
    // The task uses this function's locals: it ends before they go, whatever the test's outcome.
    const auto drain = qScopeGuard([] { QThreadPool::globalInstance()->waitForDone(); });
    // The replies reach this thread through the promise, by value, after the client objects that
    // produced them are gone.
    QThreadPool::globalInstance()->start([&] {
        RvHttpApi api(address);
        // The hold must be in place before the first request, since it decides whether the request
        // goes out.
        if (!held.isEmpty())
            api.hold(held);
        const LampReply<> first = api.reboot("same");
        const LampReply<> second = RvHttpApi(other).reboot("same");
        handed.set_value({ first, second });
    });
    // The silent row needs its 4 seconds, so 20 leaves ample room. The limit keeps a stuck task
    // from blocking at the get() below.
    QVERIFY(replies.wait_for(20s) == std::future_status::ready);
    // Made on this thread before the handed replies are examined, so that a result stored for this
    // thread would already have been replaced.
    const LampReply<> own = RvHttpApi(other).reboot("same");
    const auto [first, second] = replies.get();

    QCOMPARE(first.outcome, outcome);
    QCOMPARE(first.status, status);
    QCOMPARE(first.error, error);
    QCOMPARE(first.body, body);
    // failed() covers both Failed and Unanswered, while unanswered() covers just the latter; the
    // "error status" row tells the two apart.
    QCOMPARE(first.failed(), outcome != LampOutcome::Answered);
    QCOMPARE(first.unanswered(), outcome == LampOutcome::Unanswered);
    // Confirms that the second request really ended the other way. Without that, the case would
    // prove nothing about outcomes being mixed up.
    QCOMPARE(second.answered(), outcome != LampOutcome::Answered);
    QCOMPARE(own.outcome, second.outcome);
    // Counts what reached the lamp: nothing when the address was a closed port or the request was
    // held, otherwise one. The silent row counts one too, since its request arrived and just got
    // no answer.
    QCOMPARE(lamp.requests().size(), answer.isNull() || !held.isEmpty() ? 0 : 1);
}

// Written out in place of a QTest macro. The application object is created first and outlives the
// test object, and the result of qExec becomes the exit code, with 0 meaning that no test failed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TestRvHttpApi test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_rv_http_api.moc"
