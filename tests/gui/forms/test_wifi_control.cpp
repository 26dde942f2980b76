// The Wi-Fi page's network list: each network once, as the first lamp that
// sees it lists it, the sign only where that lamp is joined, remembered
// networks after them; the default row; a new choice brings its password.
#include "core/lamps/wifi_memory.h"
#include "core/record_fields.h"
#include "gui/fields/network_selector.h"
#include "gui/fields/password_edit.h"
#include "gui/fields/wifi_adder.h"
#include "gui/forms/wifi_control.h"
#include "lamp_forms_fixture.h"

#include <QApplication>
#include <QComboBox>

using namespace Qt::StringLiterals;

namespace {

// Builds a lamp's scan result: one Record per network, each wrapped in a QVariant, all with WPA2.
// The order given is kept, and the row order checked below depends on it.
QVariant networks(std::initializer_list<std::pair<QString, QString>> seen)
{
    QVariantList list;
    for (const auto &[ssid, rssi] : seen)
        list << QVariant::fromValue(Record { { u"ssid"_s, ssid }, { u"rssi"_s, rssi }, { u"security"_s, u"WPA2"_s } });
    return list;
}

// The texts are taken in display order, so a comparison covers both the wording and the sequence
// of the rows.
QStringList rows(WifiControl *form)
{
    QComboBox *box = qobject_cast<NetworkSelector *>(form->field(WifiControl::NETWORK))->comboBox();
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

QString current(WifiControl *form)
{
    return qobject_cast<NetworkSelector *>(form->field(WifiControl::NETWORK))->comboBox()->currentText();
}

// Goes through the form's getValue() rather than the widget, so it reads the password as the form
// itself reports it.
QString password(WifiControl *form)
{
    return form->getValue(WifiControl::PASSWORD).toString();
}

} // namespace

class TestWifiControl : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Both stores outlive a test function. A network left in the memory would add a row to the
    // next list and could become its default.
    void init()
    {
        deviceGroups().reset();
        WiFiMemory::instance().clear();
    }

    void listAndDefaultRow()
    {
        // Order matters: "B" is added last and is therefore the network used most recently. "Old"
        // is seen by neither lamp and can come only from the memory.
        WiFiMemory::instance().addNetwork(
            Record { { u"ssid"_s, u"Old"_s }, { u"security"_s, u"WPA"_s }, { u"password"_s, u"old-secret"_s } });
        WiFiMemory::instance().addNetwork(
            Record { { u"ssid"_s, u"B"_s }, { u"security"_s, u"WPA2"_s }, { u"password"_s, u"b-secret"_s } });
        LampFormsFixture f;
        const DevicePtr first =
            f.add(1,
                  { { Field::name, u"first"_s },
                    { Field::wifi_ssid, u"A"_s },
                    { Field::wifi_aps, networks({ { u"A"_s, u"-50"_s }, { u"B"_s, u"-60"_s } }) } });
        // Sees B more strongly than the first lamp does (-40 against -60) and is joined to it.
        // Neither fact may show in the list, since the first lamp already lists B.
        const DevicePtr second =
            f.add(2,
                  { { Field::name, u"second"_s },
                    { Field::wifi_ssid, u"B"_s },
                    { Field::wifi_aps, networks({ { u"B"_s, u"-40"_s }, { u"C"_s, u"-70"_s } }) } });
        const DevicePtr blind = f.add(3, { { Field::name, u"blind"_s }, { Field::wifi_aps, QVariantList() } });
        auto *form = dynamic_cast<WifiControl *>(f.ui->wifiCtrl);
        QVERIFY(form);

        f.click(f.rowOf(first));
        f.click(f.rowOf(second), Qt::ControlModifier);
        // The first lamp gives A and B, the second adds only C, and the memory adds only Old
        // because B is already there. B carries no sign, as the first lamp is joined to A.
        QCOMPARE(rows(form),
                 QStringList(
                     { u"\u26a1 A (-50) - WPA2"_s, u"B (-60) - WPA2"_s, u"C (-70) - WPA2"_s, u"Old (new) - WPA"_s }));
        // The first lamp's network is the default, over the one used last.
        QCOMPARE(current(form), u"\u26a1 A (-50) - WPA2"_s);
        // The memory holds no password for A, and that of B, the recent network, must not slip in.
        QVERIFY(password(form).isEmpty());

        // Choosing a row forgets a typed SSID and brings the remembered password.
        auto *adder = qobject_cast<WifiAdder *>(form->field(WifiControl::MANUAL));
        // Typed first, so that the check after the row change can see it being cleared. Index 1 is
        // the row of B, whose password is in the memory.
        adder->ssidEdit()->setText(u"typed"_s);
        qobject_cast<NetworkSelector *>(form->field(WifiControl::NETWORK))->comboBox()->setCurrentIndex(1);
        QVERIFY(adder->ssidEdit()->text().isEmpty());
        QCOMPARE(password(form), u"b-secret"_s);

        // A lamp that sees no network hides the form.
        f.click(f.rowOf(blind), Qt::ControlModifier);
        QVERIFY(!LampFormsFixture::shown(form));
    }

    void recentNetworkIsTheDefault()
    {
        WiFiMemory::instance().addNetwork(
            Record { { u"ssid"_s, u"C"_s }, { u"security"_s, u"WPA2"_s }, { u"password"_s, u"c-secret"_s } });
        LampFormsFixture f;
        // Joined to Z, which is not in its own scan, so no row is marked as joined. The recent
        // network C then becomes the default, although A is listed before it.
        const DevicePtr lamp = f.add(1,
                                     { { Field::name, u"lamp"_s },
                                       { Field::wifi_ssid, u"Z"_s },
                                       { Field::wifi_aps, networks({ { u"A"_s, u"-50"_s }, { u"C"_s, u"-70"_s } }) } });
        auto *form = dynamic_cast<WifiControl *>(f.ui->wifiCtrl);
        f.click(f.rowOf(lamp));
        QCOMPARE(current(form), u"C (-70) - WPA2"_s);
        QCOMPARE(password(form), u"c-secret"_s);
        // Reset puts the loaded password back.
        form->setValue(WifiControl::PASSWORD, u"changed"_s);
        // The remembered password counts as loaded: it was filled in with the selection, so Reset
        // returns to it and not to an empty field.
        form->restore();
        QCOMPARE(password(form), u"c-secret"_s);
    }

    void emptyOrBadInputIsRefused()
    {
        LampFormsFixture f;
        const DevicePtr lamp =
            f.add(1, { { Field::name, u"lamp"_s }, { Field::wifi_aps, networks({ { u"A"_s, u"-50"_s } }) } });
        auto *form = dynamic_cast<WifiControl *>(f.ui->wifiCtrl);
        f.click(f.rowOf(lamp));
        // Seven characters, one below the minimum for WPA2.
        form->setValue(WifiControl::PASSWORD, u"1234567"_s);
        form->save();
        QVERIFY(form->lastProblem().contains(u"8 to 63"_s));
        // A refused join must leave no trace, or a wrong password would be offered as remembered
        // the next time.
        QVERIFY(WiFiMemory::instance().getNetworks().isEmpty());
        // A typed SSID beyond 32 bytes.
        qobject_cast<WifiAdder *>(form->field(WifiControl::MANUAL))->ssidEdit()->setText(QString(33, u'x'));
        // This password is long enough, so only the SSID is left to refuse. The typed name, 33
        // bytes, is the one checked, although the list still has the row of A chosen.
        form->setValue(WifiControl::PASSWORD, u"12345678"_s);
        form->save();
        QVERIFY(form->lastProblem().contains(u"32 bytes"_s));
        QVERIFY(WiFiMemory::instance().getNetworks().isEmpty());
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestWifiControl test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_wifi_control.moc"
