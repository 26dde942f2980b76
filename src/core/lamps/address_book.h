#pragma once

#include <QList>
#include <QString>

// Which lamps may hold an address in one of their address fields, so that a
// lamp answering from an address finds the other records that claim it
// without reading every record: with ten thousand lamps that read made each
// new lamp cost the GUI thread tens of milliseconds. Lamp records note every
// address they take; nothing is taken out when a record lets an address go,
// so callers check the records of the lamps they get. Any thread.
class AddressBook final {
public:
    static void note(const QString &address, int deviceId);
    // The device ids noted for the address, in ascending order.
    static QList<int> holders(const QString &address);
    // The device no longer holds the address (checked by the caller).
    static void forget(const QString &address, int deviceId);
};
