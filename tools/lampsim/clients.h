#pragma once

#include <QStringList>

// The small workstation-side helpers built into lampsim: a control client and
// a discovery probe (for the benchmark and shell checks in the lab).
class Clients final {
public:
    // lampsim ctl SOCKET JSON...: sends each request, prints each answer.
    static int ctl(const QStringList &args);
    // lampsim probe [--target ADDR] [--seconds S]: discovery burst, counts replies.
    static int probe(const QStringList &args);
};
