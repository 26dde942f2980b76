// The advanced details of one lamp: the address in use marked, the Wi-Fi
// address rules, grey rows that disagree with discovery, the modes, and the
// "N/A" of a lamp without a name, which is never sent as a name.
#include "core/record_fields.h"
#include "gui/fields/static_text.h"
#include "gui/forms/general_conf_control.h"
#include "lamp_forms_fixture.h"
#include "stdout_capture.h"

#include <QApplication>

using namespace Qt::StringLiterals;

namespace {

// Too large for a signed 32-bit integer, hence the 64-bit type. It is used as a group id.
const qint64 NORTH = 4009820675LL;

// Reads the grey mark from the text of the style sheet. Use it only for rows whose field is a
// StaticText, since the cast has to succeed.
bool gray(GeneralConfControl *form, const QString &label)
{
    return qobject_cast<StaticText *>(form->field(label))->textLabel()->styleSheet().contains(u"gray"_s);
}

} // namespace

class TestGeneralConfControl : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before every test and every data row. The groups are shared by the whole process, so
    // without the reset those of one fixture would still be there for the next.
    void init() { deviceGroups().reset(); }
    void addresses_data();
    void addresses();
    void modes();
    void selection();
    void placeholderNotSent();
};

// Each row gives the lamp's fields and the expected outcome. The arrow marks the address equal to
// `Field::ip`, the one in use.
void TestGeneralConfControl::addresses_data()
{
    QTest::addColumn<Record>("fields");
    QTest::addColumn<QString>("ethernet");
    QTest::addColumn<QString>("wifi");
    QTest::addColumn<bool>("wifiGray");
    QTest::addColumn<bool>("macGray");

    // The two MAC addresses differ only in letter case and count as equal, so that row isn't grey.
    // No Wi-Fi address is known at all, which gives a grey "N/A".
    QTest::newRow("reached on Ethernet") << Record { { Field::ip, u"10.0.0.5"_s },
                                                     { Field::ip_enet, u"10.0.0.5"_s },
                                                     { Field::ip_eth_disco, u"10.0.0.5"_s },
                                                     { Field::mac_enet, u"64:1a:22:00:00:01"_s },
                                                     { Field::mac_eth_disco, u"64:1A:22:00:00:01"_s } }
                                         << u"\u2192 10.0.0.5"_s << u"N/A"_s << true << false;
    QTest::newRow("Wi-Fi 0.0.0.0, reached elsewhere") << Record { { Field::ip, u"10.0.2.9"_s },
                                                                  { Field::ip_enet, u"10.0.0.5"_s },
                                                                  { Field::ip_eth_disco, u"10.0.0.5"_s },
                                                                  { Field::ip_wifi, u"0.0.0.0"_s },
                                                                  { Field::ip_wifi_disco, u"10.0.2.9"_s },
                                                                  { Field::mac_enet, u"64:1a:22:00:00:01"_s } }
                                                      << u"10.0.0.5"_s << u"\u2192 10.0.2.9"_s << false << true;
    QTest::newRow("reached on Wi-Fi") << Record { { Field::ip, u"10.0.2.9"_s },
                                                  { Field::ip_wifi, u"10.0.2.9"_s },
                                                  { Field::ip_wifi_disco, u"10.0.2.9"_s } }
                                      // The plain test lamp has a discovery MAC but reports none: grey.
                                      << u"N/A"_s << u"\u2192 10.0.2.9"_s << false << true;
}

void TestGeneralConfControl::addresses()
{
    QFETCH(Record, fields);
    QFETCH(QString, ethernet);
    QFETCH(QString, wifi);
    QFETCH(bool, wifiGray);
    QFETCH(bool, macGray);
    LampFormsFixture f;
    const DevicePtr lamp = f.add(1, { { Field::name, u"lamp"_s } });
    // Set before the click that selects the lamp, so the checks don't rely on the form following
    // later changes.
    for (const auto &[key, value] : fields)
        lamp->setValue(key, value);
    auto *form = dynamic_cast<GeneralConfControl *>(f.ui->confCtrl);
    QVERIFY(form);
    f.click(f.rowOf(lamp));
    QCOMPARE(form->getValue(GeneralConfControl::IP_ETH).toString(), ethernet);
    QCOMPARE(form->getValue(GeneralConfControl::IP_WIFI).toString(), wifi);
    QCOMPARE(gray(form, GeneralConfControl::IP_WIFI), wifiGray);
    QCOMPARE(gray(form, GeneralConfControl::MAC_ETH), macGray);
}

// The address matters only to a follower, whose text names it; a leader's text leaves out the same
// address.
void TestGeneralConfControl::modes()
{
    QCOMPARE(GeneralConfControl::mode_text(u"master"_s, u"239.1.2.3"_s), u"Leader"_s);
    QCOMPARE(GeneralConfControl::mode_text(u"slave"_s, u"239.1.2.3"_s), u"Follower of 239.1.2.3"_s);
    QCOMPARE(GeneralConfControl::mode_text(u"independent"_s, {}), u"Independent"_s);
}

void TestGeneralConfControl::selection()
{
    LampFormsFixture f;
    const DevicePtr a = f.add(1, { { Field::name, u"a"_s } });
    const DevicePtr b = f.add(2, { { Field::name, u"b"_s } });
    // The only lamp given a group id, so selecting the group NORTH stands for selecting exactly
    // one lamp.
    const DevicePtr lone = f.add(3, { { Field::name, u"lone"_s }, { Field::group_id, NORTH } });
    auto *form = dynamic_cast<GeneralConfControl *>(f.ui->confCtrl);
    f.click(f.rowOf(a));
    f.click(f.rowOf(b), Qt::ControlModifier);
    // `shown` asks whether the field was explicitly hidden, so the answer doesn't depend on which
    // tool-box page is open.
    QVERIFY(!LampFormsFixture::shown(form));
    // A group holding one lamp shows it.
    f.click(f.groupRow(NORTH));
    QVERIFY(LampFormsFixture::shown(form));
    QCOMPARE(form->getValue(GeneralConfControl::NAME).toString(), u"lone"_s);
    // Several lamps selected: Save sends nothing and says so.
    f.click(f.rowOf(a), Qt::ControlModifier);
    // Started after the clicks, so the captured text comes from `save` and not from the selection
    // steps.
    StdoutCapture console;
    form->save();
    QVERIFY(console.contains(u"Can only change name for one device at the time"_s));
}

void TestGeneralConfControl::placeholderNotSent()
{
    LampFormsFixture f;
    // This lamp has a serial number but no name, so the name row falls back to "N/A".
    const DevicePtr nameless = f.add(1, { { Field::serial_nr, u"QV7-1"_s } });
    auto *form = dynamic_cast<GeneralConfControl *>(f.ui->confCtrl);
    f.click(f.rowOf(nameless));
    QCOMPARE(form->getValue(GeneralConfControl::NAME).toString(), u"N/A"_s);
    StdoutCapture console;
    // The name row holds the text "N/A" at this point. `save` has to treat it as no name at all,
    // and the message checked below shows that it did.
    form->save();
    QVERIFY(console.contains(u"No name given for"_s));
}

int main(int argc, char *argv[])
{
    // Widgets need the application object, so it is created before the tests run.
    QApplication app(argc, argv);
    TestGeneralConfControl test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_general_conf_control.moc"
