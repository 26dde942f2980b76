// The address book that finds the lamps claiming an address: every way a
// lamp record takes an address reaches it (a record that took one unseen
// would keep an address its own lamp has left), and it only ever answers
// with more lamps than hold the address, never fewer.
#include "core/lamps/address_book.h"
#include "core/lamps/m7_device.h"
#include "core/record_fields.h"
#include "lamp_record.h"

#include <QtTest>

class TestAddressBook : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyWayIntoARecordIsNoted_data();
    void everyWayIntoARecordIsNoted();
    void forgottenOnlyForThatLamp();
};

void TestAddressBook::everyWayIntoARecordIsNoted_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("field");
    for (const QString &way : { QStringLiteral("created"), QStringLiteral("setValue"), QStringLiteral("setValues"),
                                QStringLiteral("merged") }) {
        for (const QString &field :
             { Field::ip, Field::ip_eth_disco, Field::ip_enet, Field::ip_wifi, Field::ip_wifi_disco }) {
            QTest::addRow("%s %s", qPrintable(way), qPrintable(field)) << way << field;
        }
    }
}

void TestAddressBook::everyWayIntoARecordIsNoted()
{
    QFETCH(QString, way);
    QFETCH(QString, field);
    static int next = 7000;
    const int id = ++next;
    // An address no other row uses.
    const QString address = QStringLiteral("10.99.%1.%2").arg(id / 250).arg(id % 250 + 1);
    LampRecord base(id);
    if (way == QLatin1String("created"))
        base.with(field, address);
    const DevicePtr lamp = base.device(id);
    if (way == QLatin1String("setValue"))
        lamp->setValue(field, address);
    else if (way == QLatin1String("setValues"))
        lamp->setValues(Record { { field, address } });
    else if (way == QLatin1String("merged"))
        lamp->set_device_info(Record { { field, address } });
    // The merge's address rules may move it to another field; the record holds it somewhere.
    const Record record = lamp->record();
    bool held = false;
    for (const QString &f : { Field::ip, Field::ip_eth_disco, Field::ip_enet, Field::ip_wifi, Field::ip_wifi_disco })
        held = held || record.value(f).toString() == address;
    QVERIFY(held);
    QVERIFY2(AddressBook::holders(address).contains(id), qPrintable(record.toString()));
}

void TestAddressBook::forgottenOnlyForThatLamp()
{
    const QString address = QStringLiteral("10.98.0.1");
    const DevicePtr first = LampRecord(1).at(address).device(8001);
    const DevicePtr second = LampRecord(2).at(address).device(8002);
    QCOMPARE(AddressBook::holders(address), (QList<int> { 8001, 8002 }));
    // Letting the address go does not take the lamp out (callers check the
    // record), and a new address is noted beside it.
    first->setValue(Field::ip, QStringLiteral("10.98.0.2"));
    QCOMPARE(AddressBook::holders(address), (QList<int> { 8001, 8002 }));
    QCOMPARE(AddressBook::holders(QStringLiteral("10.98.0.2")), QList<int> { 8001 });
    AddressBook::forget(address, 8001);
    QCOMPARE(AddressBook::holders(address), QList<int> { 8002 });
    AddressBook::forget(address, 8002);
    QVERIFY(AddressBook::holders(address).isEmpty());
    // An empty field is no address.
    first->setValue(Field::ip, QString());
    QVERIFY(AddressBook::holders(QString()).isEmpty());
}

QTEST_GUILESS_MAIN(TestAddressBook)
#include "test_address_book.moc"
