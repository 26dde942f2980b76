// The wired network page in the real window against lampsim: a new fixed
// address reaches the lamp in the network datagram, the lamp restarts on it
// and the tree has it again after the next fetch; half an address is refused.
#include "gui/fields/boolean_edit.h"
#include "gui/fields/ip_edit.h"
#include "gui/forms/network_control.h"
#include "lamp_form_lab.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

using namespace Qt::StringLiterals;

namespace {

// Goes to FormLab::pressSave together with the button box name in each test that saves. It is a
// page number and has nothing to do with the command number 4 that networkDatagrams filters on.
constexpr int NETWORK_PAGE = 4;
// Used both to address the lamp in control commands and as the text its address field must show,
// so the tests and cleanup rely on Bench B staying at this address.
const QString BENCH_B = u"10.77.1.32"_s;

// The label must belong to an IPEdit. For another kind of field, such as the BooleanEdit under
// DHCP, the cast gives null and the call to lineEdit() has no object.
QLineEdit *edit(NetworkControl *form, const QString &label)
{
    return qobject_cast<IPEdit *>(form->field(label))->lineEdit();
}

// Key clicks go through the field's own key handling, as an operator's typing does, whereas
// setText would bypass a validator. Clearing first keeps the selected lamp's old address from
// being mixed into the new text.
void type(QLineEdit *line, const QString &text)
{
    line->clear();
    QTest::keyClicks(line, text);
}

// Network datagrams (command 4) the lamps received after a mark.
QList<QJsonObject> networkDatagrams(const QString &mark)
{
    // Journal lines of other kinds lack some of these keys. A missing key compares unequal, and
    // toInt() turns a missing command into 0, so such lines drop out without a separate check.
    QList<QJsonObject> datagrams;
    for (const QJsonObject &line : FormLab::journalAfter(mark)) {
        if (line.value(u"kind"_s) == u"udp"_s && line.value(u"dir"_s) == u"in"_s && line.value(u"cmd"_s).toInt() == 4)
            datagrams << line;
    }
    return datagrams;
}

} // namespace

// Each test opens its own MainWindow, but the simulated lamps live on from one test to the next.
// What a test saves to a lamp therefore has to be undone in cleanup, or the test has to come last.
class TestNetworkLab : public QObject {
    Q_OBJECT

public:
    explicit TestNetworkLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    // A skip in initTestCase leaves out the test functions too, so none of them has to ask again
    // whether the lab is there.
    void initTestCase()
    {
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
    }

    // Bench A uses DHCP and South 2 has fixed addresses. Clicking one after the other shows that
    // the same form follows the selection both ways: greyed for the first, enabled and filled for
    // the second.
    void dhcpGreysTheAddresses()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<NetworkControl *>(w.m7->networkCtrl);
        FormLab::click(w, FormLab::lampRow(w, u"Bench A"_s));
        QVERIFY(qobject_cast<BooleanEdit *>(form->field(NetworkControl::DHCP))->checkBox()->isChecked());
        QVERIFY(!edit(form, NetworkControl::IP_ADDRESS)->isEnabled());
        QVERIFY(!edit(form, NetworkControl::DNS2)->isEnabled());
        FormLab::click(w, FormLab::lampRow(w, u"South 2"_s));
        QVERIFY(edit(form, NetworkControl::IP_ADDRESS)->isEnabled());
        QCOMPARE(edit(form, NetworkControl::IP_ADDRESS)->text(), u"10.77.1.22"_s);
        QCOMPARE(edit(form, NetworkControl::DNS1)->text(), u"10.77.0.2"_s);
        // Two lamps hide the form.
        FormLab::click(w, FormLab::lampRow(w, u"Bench B"_s), Qt::ControlModifier);
        // isVisibleTo looks at the widgets between the field and the window, so the check is about
        // the form being hidden and not about the window being on screen.
        QVERIFY(!edit(form, NetworkControl::IP_ADDRESS)->isVisibleTo(&w));
        QVERIFY(w.close());
    }

    // Each row breaks a different field in a different way: two octets missing after a dot, two
    // missing without one, an empty octet in the middle, and the last one missing. "10..0.2" has
    // its three dots, so counting dots would not be enough to refuse it.
    void partialAddressRefused_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("text");
        QTest::newRow("IP") << NetworkControl::IP_ADDRESS << u"10.77."_s;
        QTest::newRow("net mask") << NetworkControl::NETMASK << u"255.255"_s;
        QTest::newRow("gateway") << NetworkControl::GATEWAY << u"10..0.2"_s;
        QTest::newRow("name server") << NetworkControl::DNS2 << u"8.8.8."_s;
    }

    void partialAddressRefused()
    {
        QFETCH(QString, label);
        QFETCH(QString, text);
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<NetworkControl *>(w.m7->networkCtrl);
        FormLab::click(w, FormLab::lampRow(w, u"South 2"_s));
        type(edit(form, label), text);
        // Makes sure the field kept the incomplete text as typed. If it had dropped or altered
        // characters, the refusal below would be about some other input.
        QCOMPARE(edit(form, label)->text(), text);
        // The mark has to be set before Save is pressed, or a datagram sent at once could land
        // ahead of it and be missed.
        const QString marked = FormLab::mark(u"partial %1"_s.arg(label));
        FormLab::pressSave(w, NETWORK_PAGE, "networkBtnBox");

        QVERIFY2(form->lastProblem().contains(label + u" needs a complete address"_s), qPrintable(form->lastProblem()));
        QCOMPARE(w.findChild<QLabel *>(u"statusLabel"_s)->text(), form->lastProblem());
        // An absent datagram can't be waited for, so the test gives a wrongly sent one 300 ms to
        // reach the journal before it looks.
        QTest::qWait(300);
        QVERIFY(networkDatagrams(marked).isEmpty());
        QCOMPARE(FormLab::lampState(u"QV7-20002"_s).value(u"ip"_s).toString(), u"10.77.1.22"_s);
        QVERIFY(w.close());
    }

    // Another lamp's address (wired or Wi-Fi) is refused with its name, and nothing goes out.
    void addressOfAnotherLampRefused_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("holder");
        QTest::newRow("a wired lamp") << u"10.77.1.11"_s << u"North 1"_s;
        QTest::newRow("a Wi-Fi address") << u"10.77.2.51"_s << u"Mobile cart"_s;
    }

    void addressOfAnotherLampRefused()
    {
        QFETCH(QString, address);
        QFETCH(QString, holder);
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<NetworkControl *>(w.m7->networkCtrl);
        FormLab::click(w, FormLab::lampRow(w, u"South 2"_s));
        type(edit(form, NetworkControl::IP_ADDRESS), address);
        const QString marked = FormLab::mark(u"taken %1"_s.arg(address));
        FormLab::pressSave(w, NETWORK_PAGE, "networkBtnBox");

        QCOMPARE(form->lastProblem(), u"Network settings not sent: %1 is the address of %2"_s.arg(address, holder));
        QCOMPARE(w.findChild<QLabel *>(u"statusLabel"_s)->text(), form->lastProblem());
        QTest::qWait(300);
        QVERIFY(networkDatagrams(marked).isEmpty());
        QCOMPARE(FormLab::lampState(u"QV7-20002"_s).value(u"ip"_s).toString(), u"10.77.1.22"_s);
        // Its own address is no conflict.
        type(edit(form, NetworkControl::IP_ADDRESS), u"10.77.1.22"_s);
        // A refused Save leaves the lamp selected so that the operator can correct the entry. An
        // accepted one empties the selection, as newFixedAddress checks.
        QVERIFY(w.m7->device_selection->selectedRows().size() == 1);
        QVERIFY(w.close());
    }

    // Discovery replies come from any host: a lamp whose gateway or name
    // servers are no address, selected after a lamp whose are, shows them
    // empty (not the other lamp's), and Save sends that, or asks for them.
    void refusedValueIsNotThePreviousLamps_data()
    {
        // The list is read in threes: the kind of reply, the text to find in it and the text to
        // put there. The last row holds two such triples, one for each name server.
        QTest::addColumn<QStringList>("rewrite");
        QTest::addColumn<QString>("gateway");
        QTest::addColumn<QString>("dns1");
        QTest::addColumn<QString>("problem");
        QTest::newRow("gateway with a trailing blank")
            << QStringList { u"discovery"_s, u"<Gateway>10.77.0.2</Gateway>"_s, u"<Gateway>192.168.7.254 </Gateway>"_s }
            << u"192.168.7.254"_s << u"10.77.0.2"_s << QString();
        QTest::newRow("gateway not an address")
            << QStringList { u"discovery"_s, u"<Gateway>10.77.0.2</Gateway>"_s, u"<Gateway>N/A</Gateway>"_s }
            << QString() << u"10.77.0.2"_s << u"Network settings not sent: Gateway needs a complete address"_s;
        // Name servers may be empty where a gateway may not. This row expects no problem, and the
        // datagram must carry "<DNS1></DNS1>".
        QTest::newRow("name servers N/A")
            << QStringList { u"discovery"_s, u"<DNS1>10.77.0.2</DNS1>"_s, u"<DNS1>N/A</DNS1>"_s,
                             u"discovery"_s, u"<DNS2>0.0.0.0</DNS2>"_s,   u"<DNS2>N/A</DNS2>"_s }
            << u"10.77.0.2"_s << QString() << QString();
    }

    void refusedValueIsNotThePreviousLamps()
    {
        QFETCH(QStringList, rewrite);
        QFETCH(QString, gateway);
        QFETCH(QString, dns1);
        QFETCH(QString, problem);
        // Set before the window exists, so that its first scan already gets the altered reply.
        setRewrite(BENCH_B, rewrite);
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<NetworkControl *>(w.m7->networkCtrl);
        // South 2 goes first to fill the fields with valid values. Without them, a field left over
        // from the previous lamp could not be told from one that was properly emptied.
        FormLab::click(w, FormLab::lampRow(w, u"South 2"_s));
        QCOMPARE(edit(form, NetworkControl::GATEWAY)->text(), u"10.77.0.2"_s);
        QCOMPARE(edit(form, NetworkControl::DNS1)->text(), u"10.77.0.2"_s);
        FormLab::click(w, FormLab::lampRow(w, u"Bench B"_s));
        QCOMPARE(edit(form, NetworkControl::IP_ADDRESS)->text(), BENCH_B);
        QCOMPARE(edit(form, NetworkControl::GATEWAY)->text(), gateway);
        QCOMPARE(edit(form, NetworkControl::DNS1)->text(), dns1);
        QCOMPARE(edit(form, NetworkControl::DNS2)->text(), dns1.isEmpty() ? QString() : u"0.0.0.0"_s);

        // Save sends what is shown, or asks for what is missing.
        const QString marked = FormLab::mark(u"refused value %1"_s.arg(QString::fromLatin1(QTest::currentDataTag())));
        FormLab::pressSave(w, NETWORK_PAGE, "networkBtnBox");
        if (!problem.isEmpty()) {
            QVERIFY2(form->lastProblem().startsWith(problem), qPrintable(form->lastProblem()));
            QTest::qWait(300);
            QVERIFY(networkDatagrams(marked).isEmpty());
        } else {
            QVERIFY2(form->lastProblem().isEmpty(), qPrintable(form->lastProblem()));
            QTRY_VERIFY_WITH_TIMEOUT(!networkDatagrams(marked).isEmpty(), 5000);
            const QString payload = networkDatagrams(marked).first().value(u"payload"_s).toString();
            QVERIFY2(payload.contains(u"<Gateway>%1</Gateway>"_s.arg(gateway)), qPrintable(payload));
            QVERIFY2(payload.contains(u"<DNS1>%1</DNS1>"_s.arg(dns1)), qPrintable(payload));
            // Back on its address before the next test's scan.
            QTRY_VERIFY_WITH_TIMEOUT(FormLab::lampRow(w, u"Bench B"_s).flags() & Qt::ItemIsSelectable, 30000);
        }
        QVERIFY(w.close());
    }

    // A Save above may have given Bench B what it showed.
    void cleanup()
    {
        // QtTest calls cleanup after each data row as well as after each plain test, also when a
        // check has failed, so altered replies don't reach the next one.
        setRewrite(u"*"_s, {});
        QVERIFY(LampLab::control({ { u"cmd"_s, u"set"_s },
                                   { u"lamp"_s, BENCH_B },
                                   { u"state"_s,
                                     QJsonObject { { u"gateway"_s, u"10.77.0.2"_s },
                                                   { u"dns"_s, QJsonArray { u"10.77.0.2"_s, u"0.0.0.0"_s } } } } })
                    .value(u"ok"_s)
                    .toBool());
    }

    void newFixedAddress()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<NetworkControl *>(w.m7->networkCtrl);
        FormLab::click(w, FormLab::lampRow(w, u"South 2"_s));
        type(edit(form, NetworkControl::IP_ADDRESS), u"10.77.1.122"_s);
        type(edit(form, NetworkControl::DNS2), u"10.77.0.3"_s);
        const QString marked = FormLab::mark(u"new address"_s);
        FormLab::pressSave(w, NETWORK_PAGE, "networkBtnBox");

        QVERIFY2(form->lastProblem().isEmpty(), qPrintable(form->lastProblem()));
        QCOMPARE(w.findChild<QLabel *>(u"statusLabel"_s)->text(), u"Network settings sent to South 2"_s);
        // The tree has no selection and the form is hidden.
        QVERIFY(w.m7->device_selection->selectedRows().isEmpty());
        QVERIFY(!edit(form, NetworkControl::IP_ADDRESS)->isVisibleTo(&w));
        // The datagram goes out on each broadcast route, always to this lamp's MAC alone.
        QTRY_VERIFY_WITH_TIMEOUT(!networkDatagrams(marked).isEmpty(), 5000);
        // The lamp is asked for by its identifier, since its address is what changes here. The MAC
        // is put in upper case to match the form the journal records for datagrams.
        const QString mac = FormLab::lampState(u"QV7-20002"_s).value(u"mac"_s).toString().toUpper();
        for (const QJsonObject &datagram : networkDatagrams(marked)) {
            QCOMPARE(datagram.value(u"mac"_s).toString(), mac);
            QVERIFY(datagram.value(u"payload"_s).toString().contains(u"<IPAddress>10.77.1.122</IPAddress>"_s));
            QVERIFY(datagram.value(u"payload"_s).toString().contains(u"<DNS2>10.77.0.3</DNS2>"_s));
        }
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::lampState(u"QV7-20002"_s).value(u"ip"_s).toString(), u"10.77.1.122"_s, 5000);

        // Found again on its new address, and the next fetch fills the tree's record.
        QTRY_VERIFY_WITH_TIMEOUT(FormLab::lampRow(w, u"South 2"_s).isValid() && FormLab::device(w, u"South 2"_s)
                                     && FormLab::device(w, u"South 2"_s)->value(Field::ip_enet).toString()
                                         == u"10.77.1.122"_s,
                                 30000);
        QVERIFY(w.close());
    }

private:
    // Hands one lamp's replies a new list of find-and-replace triples; an empty list takes them
    // away. A failed QVERIFY marks the test as failed but returns only from this helper.
    static void setRewrite(const QString &lamp, const QStringList &triples)
    {
        QVERIFY(
            LampLab::control({ { u"cmd"_s, u"faults"_s },
                               { u"lamp"_s, lamp },
                               { u"set"_s, QJsonObject { { u"rewrite"_s, QJsonArray::fromStringList(triples) } } } })
                .value(u"ok"_s)
                .toBool());
    }

    bool m_lab = false;
};

// A socket stays in the network namespace it was opened in, so the lab is entered before
// QApplication or a window can open one.
int main(int argc, char *argv[])
{
    const bool lab = LampLab::enter(argc, argv, u"--reboot-seconds 2"_s);
    QApplication app(argc, argv);
    TestNetworkLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_network_lab.moc"
