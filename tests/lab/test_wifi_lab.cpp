// The Wi-Fi page in the real window against lampsim: the lamp's networks with
// the sign on the one it is joined to, a join that reaches the lamp, the
// password remembered for the run but gone from the field and the console,
// a network typed in, and a password too short for WPA refused.
#include "core/lamps/wifi_memory.h"
#include "gui/fields/encryption_selector.h"
#include "gui/fields/network_selector.h"
#include "gui/fields/password_edit.h"
#include "gui/fields/wifi_adder.h"
#include "gui/forms/wifi_control.h"
#include "lamp_form_lab.h"
#include "stdout_capture.h"

#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>

using namespace Qt::StringLiterals;

namespace {

constexpr int WIFI_PAGE = 5;
const QString NORTH_3 = u"QV7-10003"_s;
// Twelve characters, so it falls within the 8 to 63 that WPA allows, and nothing in it needs
// percent-encoding: the expected commands can hold it letter for letter.
const QString PASSWORD = u"guest-pass-1"_s;

// The form must already be known to be a WifiControl, and its NETWORK field a NetworkSelector,
// because the cast is used at once.
QComboBox *networks(WifiControl *form)
{
    return qobject_cast<NetworkSelector *>(form->field(WifiControl::NETWORK))->comboBox();
}

QLineEdit *password(WifiControl *form)
{
    return qobject_cast<PasswordEdit *>(form->field(WifiControl::PASSWORD))->lineEdit();
}

// Request targets of the Wi-Fi joins after the mark, in the order the journal gives them. Counting
// from a mark keeps joins of earlier tests out, and since each call reads the commands anew, the
// tests can poll it until the request arrives.
QStringList wifiCommands(const QString &mark)
{
    QStringList commands;
    for (const QString &target : FormLab::commandsAfter(mark)) {
        if (target.contains(u"action=wifi"_s))
            commands << target;
    }
    return commands;
}

// Positions match the box's own, so an index found here can go straight to setCurrentIndex. A text
// that is not listed gives -1 from indexOf, which the callers check first.
QStringList rows(QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

} // namespace

// Each test opens a window of its own, but the simulated lamps and WiFiMemory outlive it. Qt Test
// runs the slots in the order declared, so a test meets what the ones before it left: North 3, for
// instance, stays on Greenhouse-Guest after the first, which expects to find it on Greenhouse.
class TestWifiLab : public QObject {
    Q_OBJECT

public:
    explicit TestWifiLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips all the test functions, so no window is opened without the
        // lab.
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
        WiFiMemory::instance().clear();
    }

    void joinAnotherNetwork()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<WifiControl *>(w.m7->wifiCtrl);
        QVERIFY(form);
        FormLab::click(w, FormLab::lampRow(w, u"North 3"_s));
        QCOMPARE(rows(networks(form)),
                 QStringList({ u"\u26a1 Greenhouse (-58) - WPA2"_s, u"Greenhouse-Guest (-71) - WPA2"_s,
                               u"Packhouse (-83) - WPA"_s }));
        // The joined network is preselected, so choosing row 1 next is a real change of network.
        QCOMPARE(networks(form)->currentIndex(), 0);

        networks(form)->setCurrentIndex(1);
        // Key clicks add to what the field already holds; a leftover password would show up in the
        // command compared below.
        QTest::keyClicks(password(form), PASSWORD);
        const QString marked = FormLab::mark(u"join guest"_s);
        {
            // Lives for the save alone, so the password check covers what is printed while the
            // settings go out.
            StdoutCapture console;
            FormLab::pressSave(w, WIFI_PAGE, "wifiBtnBox");
            QVERIFY2(form->lastProblem().isEmpty(), qPrintable(form->lastProblem()));
            QVERIFY(!console.contains(PASSWORD));
        }
        // Sent once, to the lamp's wired address; the field no longer holds the password.
        QTRY_COMPARE_WITH_TIMEOUT(wifiCommands(marked).size(), 1, 5000);
        QCOMPARE(wifiCommands(marked).first(),
                 u"/config.cgi?action=wifi&ssid=Greenhouse-Guest&enc=wpa2&pass=guest-pass-1"_s);
        QVERIFY(password(form)->text().isEmpty());
        QVERIFY(w.m7->device_selection->selectedRows().isEmpty());
        QCOMPARE(w.findChild<QLabel *>(u"statusLabel"_s)->text(),
                 u"Wi-Fi settings for Greenhouse-Guest sent to North 3"_s);
        // Asks the simulated lamp itself first; what the window knows of it follows later, with
        // its own longer limit.
        QTRY_COMPARE_WITH_TIMEOUT(FormLab::lampState(NORTH_3).value(u"wifi"_s).toObject().value(u"ssid"_s).toString(),
                                  u"Greenhouse-Guest"_s, 5000);

        // Looked for again: the next fetch shows the new network, and the
        // list marks it and fills in the remembered password.
        const auto joined = [&w] {
            const DevicePtr lamp = FormLab::device(w, u"North 3"_s);
            // The lamp may be absent from the list for a while. An empty name then keeps the
            // comparison below polling instead of reading through a null pointer.
            return lamp ? lamp->value(Field::wifi_ssid).toString() : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(joined(), u"Greenhouse-Guest"_s, 30000);
        FormLab::click(w, FormLab::lampRow(w, u"North 3"_s));
        QCOMPARE(networks(form)->currentText(), u"\u26a1 Greenhouse-Guest (-71) - WPA2"_s);
        // The save emptied the field and nothing was typed since, so this text can only have been
        // filled in by the form.
        QCOMPARE(password(form)->text(), PASSWORD);
        QVERIFY(w.close());
    }

    void typedNetwork()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<WifiControl *>(w.m7->wifiCtrl);
        FormLab::click(w, FormLab::lampRow(w, u"Propagation"_s));
        auto *adder = qobject_cast<WifiAdder *>(form->field(WifiControl::MANUAL));
        // Blanks around a typed name are dropped and the one inside is kept: "  Field net " goes
        // out as Field%20net, and the password is remembered under the trimmed name too.
        QTest::keyClicks(adder->ssidEdit(), u"  Field net "_s);
        adder->encryption()->comboBox()->setCurrentIndex(2); // WEP
        // Five characters are enough for WEP, while the WPA minimum of 8 would refuse them, so the
        // encryption chosen above matters.
        password(form)->setText(u"abcde"_s);
        const QString marked = FormLab::mark(u"typed"_s);
        FormLab::pressSave(w, WIFI_PAGE, "wifiBtnBox");
        QTRY_COMPARE_WITH_TIMEOUT(wifiCommands(marked).size(), 1, 5000);
        QCOMPARE(wifiCommands(marked).first(), u"/config.cgi?action=wifi&ssid=Field%20net&enc=wep&pass=abcde"_s);
        // Remembered for the run, after the networks the lamp sees.
        QCOMPARE(WiFiMemory::instance().getPassword(u"Field net"_s), u"abcde"_s);
        QVERIFY(w.close());
    }

    void shortPasswordRefused()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<WifiControl *>(w.m7->wifiCtrl);
        FormLab::click(w, FormLab::lampRow(w, u"North 3"_s));
        const int packhouse = int(rows(networks(form)).indexOf(u"Packhouse (-83) - WPA"_s));
        QVERIFY(packhouse >= 0);
        networks(form)->setCurrentIndex(packhouse);
        // As long as the WEP password of the test before, but Packhouse is a WPA network.
        password(form)->setText(u"short"_s);
        const QString marked = FormLab::mark(u"short password"_s);
        FormLab::pressSave(w, WIFI_PAGE, "wifiBtnBox");
        QCOMPARE(form->lastProblem(), u"Wi-Fi settings not sent: a WPA password has 8 to 63 characters"_s);
        QCOMPARE(w.findChild<QLabel *>(u"statusLabel"_s)->text(), form->lastProblem());
        // That nothing was sent cannot be polled for; the pause gives a wrongly sent request time
        // to reach the journal.
        QTest::qWait(300);
        QVERIFY(wifiCommands(marked).isEmpty());
        QVERIFY(w.close());
    }

    // Blanks at either end belong to an SSID: a network the lamp lists goes
    // out as listed, and the lamp can join it.
    void listedNetworkSentAsListed()
    {
        const QString ssid = u" Barn 2 "_s;
        // Changed before the window opens, so that its first fetch already brings the new list.
        QVERIFY(LampLab::control(
                    { { u"cmd"_s, u"set"_s },
                      { u"lamp"_s, u"OVX-40001"_s },
                      { u"state"_s,
                        QJsonObject { { u"networks"_s,
                                        QJsonArray { QJsonObject { { u"ssid"_s, u"Greenhouse"_s }, { u"rssi"_s, -58 } },
                                                     QJsonObject { { u"ssid"_s, ssid }, { u"rssi"_s, -64 } } } } } } })
                    .value(u"ok"_s)
                    .toBool());
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<WifiControl *>(w.m7->wifiCtrl);
        FormLab::click(w, FormLab::lampRow(w, u"Propagation"_s));
        // Two blanks stand before the signal strength: the last one of the SSID and the separator
        // of the row.
        const int barn = int(rows(networks(form)).indexOf(u" Barn 2  (-64) - WPA2"_s));
        QVERIFY2(barn >= 0, qPrintable(rows(networks(form)).join(u'|')));
        networks(form)->setCurrentIndex(barn);
        password(form)->setText(PASSWORD);
        const QString marked = FormLab::mark(u"listed with blanks"_s);
        FormLab::pressSave(w, WIFI_PAGE, "wifiBtnBox");
        QTRY_COMPARE_WITH_TIMEOUT(wifiCommands(marked).size(), 1, 5000);
        QCOMPARE(wifiCommands(marked).first(),
                 u"/config.cgi?action=wifi&ssid=%20Barn%202%20&enc=wpa2&pass=guest-pass-1"_s);
        QTRY_COMPARE_WITH_TIMEOUT(
            FormLab::lampState(u"OVX-40001"_s).value(u"wifi"_s).toObject().value(u"ssid"_s).toString(), ssid, 5000);
        QVERIFY(w.close());
    }

private:
    bool m_lab = false;
};

int main(int argc, char *argv[])
{
    const bool lab = LampLab::enter(argc, argv, u"--reboot-seconds 2"_s);
    QApplication app(argc, argv);
    // Without the lab the test object still runs, so that the skip is reported as a result.
    TestWifiLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_wifi_lab.moc"
