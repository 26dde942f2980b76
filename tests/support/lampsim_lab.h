#pragma once

// Lab tests run inside the lamp lab (tools/lab.sh): the test program itself in
// the workstation namespace, lampsim with its lamps in the greenhouse.
//
//   int main(int argc, char **argv)
//   {
//       const bool lab = LampLab::enter(argc, argv, QStringLiteral("--reboot-seconds 2"));
//       QCoreApplication app(argc, argv);   // or QApplication
//       MyLabTest test(lab);                 // QSKIP in initTestCase() when !lab
//       return QTest::qExec(&test, argc, argv);
//   }

#include <QJsonObject>
#include <QList>
#include <QString>

namespace LampLab {

// True inside a lab made by enter().
bool inside();

// Outside the lab: re-executes this program through `tools/lab.sh run`, with
// lampsim started on `simArgs` (default fleet unless --fleet/--generate), and
// does not return. Returns false when no lab can be made here (not root, no
// ip); under CI it fails the process instead (TestNetns::cannotIsolate).
// Inside the lab: returns true.
bool enter(int argc, char **argv, const QString &simArgs);

// The workstation's own address in the lab, e.g. 10.77.0.1.
QString workstationAddress();

// One request to lampsim's control socket (see tools/lampsim/README.md);
// an object with "ok": false when there is no answer.
QJsonObject control(const QJsonObject &request, int timeoutMs = 5000);

// Every complete line of lampsim's journal so far, in order.
QList<QJsonObject> journal();

} // namespace LampLab
