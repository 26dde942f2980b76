// The lamp registry in the real window against lampsim, when lamps and hosts
// say untrue things: a document naming the all-lamps MAC, a host answering
// discovery in a real lamp's name, a wired Save whose new gateway and name
// servers the form must show, and a lamp that refuses an address another
// lamp has.
#include "core/discovery/abc321_protocol.h"
#include "core/http/http_transport.h"
#include "core/lamps/m7_device.h"
#include "gui/fields/boolean_edit.h"
#include "gui/fields/ip_edit.h"
#include "gui/forms/general_conf_control.h"
#include "gui/forms/network_control.h"
#include "lamp_form_lab.h"
#include "lamp_http_server.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Page numbers go to pressSave together with the name of that page's button box: 3 with
// confBtnBox, 4 with networkBtnBox. The two arguments have to be changed together.
constexpr int ADVANCED_PAGE = 3;
constexpr int NETWORK_PAGE = 4;
const QString SOUTH_2 = u"10.77.1.22"_s;
// initTestCase adds this address to ws0. That has to happen before an Impostor is built, because
// its HTTP server and its UDP socket both use the address as their own.
const QString HOST = u"10.77.9.9"_s;

// The label must name an IPEdit field, since the result of the cast is used without a check. The
// DHCP tick box is therefore reached through BooleanEdit instead.
QLineEdit *edit(NetworkControl *form, const QString &label)
{
    return qobject_cast<IPEdit *>(form->field(label))->lineEdit();
}

// Sends real key events, so the field's input checks and its edited signals run as they do for an
// operator, which setText would not bring about. Clearing first keeps the new text from being
// added to the old.
void type(QLineEdit *line, const QString &text)
{
    line->clear();
    QTest::keyClicks(line, text);
}

// Gives the first record with this serial, or an empty pointer when there is none, so callers
// check the result before use.
DevicePtr bySerial(const MainWindow &w, const QString &serial)
{
    for (const DevicePtr &d : w.device_manager->devices()) {
        if (d->value(Field::hardware_id).toString() == serial)
            return d;
    }
    return {};
}

// Lamps that took a network datagram as theirs after a mark (moved, or
// refused the move).
QStringList reconfigured(const QString &mark)
{
    // Each lamp is listed once, in the order of its first matching event. A refusal counts as well
    // as a move, so an empty list means that no lamp took the datagram as its own.
    QStringList lamps;
    for (const QJsonObject &line : FormLab::journalAfter(mark)) {
        const QString event = line.value(u"event"_s).toString();
        if (line.value(u"kind"_s) == u"state"_s && (event == u"network"_s || event == u"network-refused"_s)
            && !lamps.contains(line.value(u"lamp"_s).toString()))
            lamps << line.value(u"lamp"_s).toString();
    }
    return lamps;
}

// Where a command sent after a mark arrived: the host, the lamp, or nowhere.
QString commandReached(const QString &mark, const LampHttpServer &host)
{
    // The host is asked first, so a command that reached both is reported as the host's. Its list
    // runs from the last clearRequests, not from the mark, so the two are renewed together. The
    // .cgi filter leaves out fetches of the relayed XML documents.
    if (host.requests().filter(u".cgi"_s).size() > 0)
        return HOST;
    if (!FormLab::commandsAfter(mark, SOUTH_2).isEmpty())
        return SOUTH_2;
    return u"nowhere"_s;
}

// A host on the workstation's side answering discovery as South 2 from its
// own address, every 200 ms, and relaying South 2's documents.
class Impostor {
public:
    // Everything the thread uses is made ready before the thread starts, so the datagram needs no
    // lock. The server member is built before this body runs and is thus set up before the first
    // datagram invites the tool to fetch from it.
    Impostor()
    {
        const QJsonObject lamp = FormLab::lampState(SOUTH_2);
        const QJsonArray dns = lamp.value(u"dns"_s).toArray();
        // Only the address differs from what South 2 would say of itself: %2 is HOST, while the
        // MAC, serial and the rest come from the simulator's state. All eight values go in with
        // one arg call, so a percent sign inside a value is not replaced again.
        const QString document = u"<QuorvDevice><MACAddress>%1</MACAddress><DHCP>false</DHCP><IPAddress>%2"
                                 "</IPAddress><NetMask>%3</NetMask><Gateway>%4</Gateway><DNS1>%5</DNS1><DNS2>%6"
                                 "</DNS2><SerialNr>%7</SerialNr><FwVersion>%8</FwVersion></QuorvDevice>"_s.arg(
                                     lamp.value(u"mac"_s).toString(), HOST, lamp.value(u"netmask"_s).toString(),
                                     lamp.value(u"gateway"_s).toString(), dns.at(0).toString(), dns.at(1).toString(),
                                     lamp.value(u"serial"_s).toString(), lamp.value(u"firmware"_s).toString());
        m_datagram = Abc321Protocol::make_udp_package(6, {}, document);
        m_serial = lamp.value(u"serial"_s).toString();
        // The documents are copied once, here. Later changes on South 2 do not show in what the
        // host serves.
        for (const QString &path : { u"diag.xml"_s, u"status.xml"_s, u"ssid.xml"_s })
            server.serve(path, LampHttpServer::ok(HttpTransport::get(u"http://%1/%2"_s.arg(SOUTH_2, path)).body));
        m_thread = std::thread([this] { run(); });
    }
    // The thread must be joined before the members go: it reads them, and destroying a std::thread
    // that is still joinable ends the program.
    ~Impostor() { stop(); }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing further. Only the datagrams end here. The HTTP server stays
    // up, so a command still sent to the host afterwards would be recorded.
    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    QString serial() const { return m_serial; }

    // Public so that a test can read and clear the recorded requests. Being the first member, it
    // is built before the others and destroyed after them.
    LampHttpServer server { HOST, 80 };

private:
    void run()
    {
        // Binding gives the datagrams HOST as their source address; unbound, the kernel would
        // choose one of the workstation's addresses by route. The source port stays 0, which lets
        // the kernel pick a free one.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from {};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, HOST.toLatin1().constData(), &from.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(Abc321Protocol::UDP_PORT);
        ::inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
        // The count is a second way out: 1500 rounds of 200 ms end the thread after about five
        // minutes even if nobody calls stop. A stop is noticed after at most one sleep, so the
        // join is short.
        for (int i = 0; i < 1500 && !m_stop.load(); ++i) {
            ::sendto(fd, m_datagram.constData(), size_t(m_datagram.size()), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ::close(fd);
    }

    QByteArray m_datagram;
    QString m_serial;
    // Set by the test's thread and read by the sending thread, hence atomic.
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

} // namespace

class TestRegistryLab : public QObject {
    Q_OBJECT

public:
    explicit TestRegistryLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase makes Qt Test pass over all the test functions, so none of them
        // has to look at m_lab itself.
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
        // The impostor's own address, on the workstation's side of the lab.
        QCOMPARE(QProcess::execute(u"ip"_s, { u"addr"_s, u"add"_s, HOST + u"/16"_s, u"dev"_s, u"ws0"_s }), 0);
    }

    void allOnesMacInDocumentReconfiguresNoLamp()
    {
        // A wireless-only lamp whose diag.xml names the all-lamps MAC as its wired one.
        QVERIFY(LampLab::control({ { "cmd", "faults" },
                                   { "lamp", "10.77.2.51" },
                                   { "set", QJsonObject { { "diag_ethernet_mac", "ffffffffffff" } } } })
                    .value("ok")
                    .toBool());
        // Made after the fault is set, so that the window's first fetch already reads the all-ones
        // MAC.
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<NetworkControl *>(w.m7->networkCtrl);
        const DevicePtr cart = FormLab::device(w, u"Mobile cart"_s);
        QVERIFY(cart);
        const QString marked = FormLab::mark(u"all-ones MAC"_s);
        FormLab::click(w, FormLab::lampRow(w, u"Mobile cart"_s));
        // The last check wants this field hidden. Should it be visible, the Save is still pressed,
        // so that the figure below shows how many lamps such a Save would change.
        if (edit(form, NetworkControl::IP_ADDRESS)->isVisibleTo(&w)) {
            QCOMPARE(cart->value(Field::mac_enet).toString(), u"ffffffffffff"_s);
            qobject_cast<BooleanEdit *>(form->field(NetworkControl::DHCP))->checkBox()->setChecked(true);
            FormLab::pressSave(w, NETWORK_PAGE, "networkBtnBox");
        }
        // Whoever calls: the datagram is never built for a group MAC.
        try {
            // Calls the device directly, past the form. An exception and a quiet return are both
            // accepted here; the lamps' journal decides the result.
            dynamic_cast<M7Device *>(cart.get())
                ->set_network_config(true, u"10.77.3.3"_s, u"255.255.0.0"_s, u"10.77.0.2"_s, u"10.77.0.2"_s,
                                     u"0.0.0.0"_s);
        } catch (const std::exception &) {
        }
        // That nothing happens cannot be polled for, so the lamps get a fixed time to journal a
        // datagram before the list is read.
        QTest::qWait(1500);
        const QStringList lamps = reconfigured(marked);
        // Printed ahead of the comparison, so the number is in the log even when the test fails on
        // the next line.
        qInfo("FIGURE lamps reconfigured by an all-ones MAC: %d %s", int(lamps.size()), qPrintable(lamps.join(u' ')));
        QCOMPARE(lamps, QStringList());
        QVERIFY(!edit(form, NetworkControl::IP_ADDRESS)->isVisibleTo(&w));
        LampLab::control(
            { { "cmd", "faults" }, { "lamp", "10.77.2.51" }, { "set", QJsonObject { { "diag_ethernet_mac", "" } } } });
        QVERIFY(w.close());
    }

    void impostorNeverReceivesTheLampsCommands()
    {
        // Answering in South 2's name before the tool's first scan, and on;
        // the lamp itself answers a second late.
        Impostor impostor;
        // Comes after the Impostor's constructor has fetched South 2's documents, so those fetches
        // run at the lamp's normal speed.
        LampLab::control({ { "cmd", "faults" }, { "lamp", SOUTH_2 }, { "set", QJsonObject { { "slow_ms", 1000 } } } });
        QVERIFY(impostor.server.listening());
        // At one datagram every 200 ms, about three have gone out (at 0, 200 and 400 ms) before
        // the window exists.
        QTest::qWait(500);
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        // The record may hold either address at this point, so the lookup goes by the serial,
        // which both sources give.
        const DevicePtr lamp = bySerial(w, impostor.serial());
        QVERIFY(lamp);
        QTRY_COMPARE_WITH_TIMEOUT(lamp->get_status_text(), u"address conflict"_s, 10000);

        // A rename and a Wi-Fi join with a password: neither reaches the host.
        QString marked = FormLab::mark(u"impostor answering"_s);
        // Cleared beside the mark, so that the documents fetched during the scan do not count and
        // both sides of commandReached cover the same span.
        impostor.server.clearRequests();
        auto *m7 = dynamic_cast<M7Device *>(lamp.get());
        m7->set_tag(u"Name"_s, u"South 2b"_s);
        m7->set_wifi_config(u"Greenhouse"_s, u"guest-pass-1"_s, u"WPA2"_s);
        QTest::qWait(500);
        QString reached = commandReached(marked, impostor.server);
        qInfo("FIGURE commands to a lamp an impostor answers for reach: %s (record address %s)", qPrintable(reached),
              qPrintable(lamp->value(Field::ip).toString()));
        QCOMPARE(reached, u"nowhere"_s);
        // Looks through all the host's recorded requests, while commandReached considers just
        // those with .cgi in them.
        QVERIFY(impostor.server.requests().filter(u"guest-pass-1"_s).isEmpty());

        // Through the window: a Save and a reboot say why nothing was sent, and
        // the details show the address in use beside the other source.
        FormLab::click(w, FormLab::lampRow(w, lamp->value(Field::name).toString()));
        auto *details = dynamic_cast<GeneralConfControl *>(w.m7->confCtrl);
        QVERIFY(details);
        const QString inUse = details->getValue(GeneralConfControl::IP_ETH).toString();
        QVERIFY2(inUse.startsWith(GeneralConfControl::CURRENT_SIGN + lamp->value(Field::ip).toString()
                                  + u" (address conflict"_s)
                     && inUse.contains(lamp->value(Field::ip).toString() == SOUTH_2 ? HOST : SOUTH_2),
                 qPrintable(inUse));
        auto *status = w.findChild<QLabel *>(u"statusLabel"_s);
        FormLab::pressSave(w, ADVANCED_PAGE, "confBtnBox");
        QVERIFY2(status->text().startsWith(u"Commands to "_s) && status->text().contains(u"held: address conflict"_s),
                 qPrintable(status->text()));
        // Emptied so that the message left by the Save cannot pass for the one the reboot has to
        // give.
        status->clear();
        w.runtime_reboot_selected();
        QVERIFY2(status->text().contains(u"held: address conflict"_s), qPrintable(status->text()));
        // Still the first mark and the same request list, so this covers the two direct calls, the
        // Save and the reboot together.
        QCOMPARE(commandReached(marked, impostor.server), u"nowhere"_s);

        // The impostor gone, a scan settles it: the lamp's own address, and commands go there.
        impostor.stop();
        LampLab::control({ { "cmd", "faults" }, { "lamp", SOUTH_2 }, { "set", QJsonObject { { "slow_ms", 0 } } } });
        // The spy is connected before the scan starts, so that the end of the scan is not missed.
        QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
        w.device_manager->scan(0.0, true);
        QVERIFY(stopped.wait(20000));
        QTRY_COMPARE_WITH_TIMEOUT(lamp->value(Field::ip).toString(), SOUTH_2, 5000);
        QVERIFY(lamp->get_status_text() != u"address conflict"_s);
        marked = FormLab::mark(u"impostor gone"_s);
        impostor.server.clearRequests();
        // The earlier rename was held, so this repeats the name the lamp already has. The wired
        // Save test, which looks for the row "South 2", still finds it.
        m7->set_tag(u"Name"_s, u"South 2"_s);
        reached = commandReached(marked, impostor.server);
        qInfo("FIGURE after a scan without the impostor, commands reach: %s", qPrintable(reached));
        QCOMPARE(reached, SOUTH_2);
        QVERIFY(w.close());
    }

    void wiredSaveShowsTheNewGatewayAndNameServers()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<NetworkControl *>(w.m7->networkCtrl);
        FormLab::click(w, FormLab::lampRow(w, u"South 2"_s));
        type(edit(form, NetworkControl::GATEWAY), u"10.77.0.9"_s);
        type(edit(form, NetworkControl::DNS1), u"10.77.0.8"_s);
        type(edit(form, NetworkControl::DNS2), u"10.77.0.7"_s);
        FormLab::pressSave(w, NETWORK_PAGE, "networkBtnBox");
        // Asks the simulator, not the window, so this shows that the lamp itself took the new
        // gateway before the form is judged.
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::lampState(SOUTH_2).value(u"gateway"_s).toString(), u"10.77.0.9"_s, 5000);

        // Back after its restart: the form shows what the lamp has now.
        const DevicePtr lamp = FormLab::deviceAt(w, SOUTH_2);
        QTRY_COMPARE_WITH_TIMEOUT(lamp->state(), DeviceStates::SEEN, 30000);
        // What was typed is also what is expected, so the row is chosen again before the fields
        // are read.
        FormLab::click(w, FormLab::lampRow(w, u"South 2"_s));
        QCOMPARE(edit(form, NetworkControl::GATEWAY)->text(), u"10.77.0.9"_s);
        QCOMPARE(edit(form, NetworkControl::DNS1)->text(), u"10.77.0.8"_s);
        QCOMPARE(edit(form, NetworkControl::DNS2)->text(), u"10.77.0.7"_s);
        QCOMPARE(edit(form, NetworkControl::IP_ADDRESS)->text(), SOUTH_2);
        QVERIFY(w.close());
    }

    void refusedMoveKeepsEveryLampItsOwnRow()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        const DevicePtr benchC = FormLab::device(w, u"Bench C"_s);
        QVERIFY(benchC);
        // Kept from before the attempt, because after it the record itself is what is being
        // tested.
        const QString own = benchC->value(Field::ip).toString();
        // Not through the form (which refuses it): North 1's address sent anyway.
        const QString marked = FormLab::mark(u"taken address"_s);
        dynamic_cast<M7Device *>(benchC.get())
            ->set_network_config(false, u"10.77.1.11"_s, u"255.255.0.0"_s, u"10.77.0.2"_s, u"10.77.0.2"_s,
                                 u"0.0.0.0"_s);
        // The direct call goes past the form, so the test itself marks the record as rebooting and
        // starts the search for the lamp.
        benchC->setState(DeviceStates::REBOOTING);
        w.device_manager->look_for(benchC, 2000);
        // A refusal counts as an answer here. Without this wait the later checks could pass simply
        // because no datagram had arrived.
        QTRY_VERIFY_WITH_TIMEOUT(!reconfigured(marked).isEmpty(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(benchC->state(), DeviceStates::SEEN, 30000);
        // Leaves time for a late answer to change the record after it is seen again.
        QTest::qWait(1000);

        QCOMPARE(benchC->value(Field::ip).toString(), own);
        QCOMPARE(benchC->value(Field::name).toString(), u"Bench C"_s);
        QStringList addresses;
        for (const DevicePtr &d : w.device_manager->devices()) {
            const QString ip = d->value(Field::ip).toString();
            QVERIFY2(!addresses.contains(ip), qPrintable(ip));
            addresses << ip;
        }
        QVERIFY(FormLab::lampRow(w, u"Bench C"_s).isValid());
        // North 1 must appear exactly once in its group: neither pushed out by the other lamp nor
        // listed twice.
        QCOMPARE(FormLab::lampsUnder(w, FormLab::groupOf(w, u"North 1"_s)).filter(u"North 1"_s).size(), 1);
        QVERIFY(w.close());
    }

private:
    bool m_lab = false;
};

int main(int argc, char *argv[])
{
    // Entered before QApplication is made; the result decides whether initTestCase skips. The
    // option asks for short lamp restarts, which the tests with network changes wait for.
    const bool lab = LampLab::enter(argc, argv, u"--reboot-seconds 2"_s);
    QApplication app(argc, argv);
    TestRegistryLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_registry_lab.moc"
