// Unix signals turned into a Qt signal: raised in this very process, so every
// case installs the handlers first (an uncaught SIGTERM would end the test).
#include "core/exceptions.h"
#include "core/termination_signals.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <csignal>

class TestTerminationSignals : public QObject {
    Q_OBJECT

private slots:
    void deliversEachSignal_data()
    {
        QTest::addColumn<QList<int>>("raised");
        QTest::newRow("SIGTERM") << QList<int> { SIGTERM };
        QTest::newRow("SIGINT") << QList<int> { SIGINT };
        // Two signals wait at the same time here; both must be kept and handed over in the order
        // raised.
        QTest::newRow("both before the loop runs") << QList<int> { SIGTERM, SIGINT };
    }

    void deliversEachSignal()
    {
        QFETCH(QList<int>, raised);
        TerminationSignals termination({ SIGTERM, SIGINT });
        QSignalSpy spy(&termination, &TerminationSignals::received);
        // raise() returns after the handler has run in this thread. The Qt signals are then waited
        // for by the macro below, which runs the event loop.
        for (int number : raised)
            QCOMPARE(::raise(number), 0);
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), raised.size(), 5000);
        for (qsizetype i = 0; i < raised.size(); ++i)
            QCOMPARE(spy.at(i).at(0).toInt(), raised.at(i));
    }

    // The first signal asks for an orderly end. The default action is back after it, so a second
    // one ends a process that hangs on the way out.
    void caughtOnceThenDefault()
    {
        TerminationSignals termination({ SIGTERM });
        QSignalSpy spy(&termination, &TerminationSignals::received);
        QCOMPARE(::raise(SIGTERM), 0);
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 5000);
        struct sigaction current = {};
        ::sigaction(SIGTERM, nullptr, &current);
        QVERIFY(current.sa_handler == SIG_DFL);
    }

    void restoresEarlierHandlers()
    {
        // Ignoring differs from the default action, so a destructor that merely reset to the
        // default would be noticed.
        std::signal(SIGTERM, SIG_IGN);
        {
            TerminationSignals termination({ SIGTERM });
            struct sigaction current = {};
            ::sigaction(SIGTERM, nullptr, &current);
            QVERIFY(current.sa_handler != SIG_IGN);
        }
        struct sigaction after = {};
        ::sigaction(SIGTERM, nullptr, &after);
        QVERIFY(after.sa_handler == SIG_IGN);
        // Put back by hand, as an ignored SIGTERM would outlast this test.
        std::signal(SIGTERM, SIG_DFL);
    }

    void secondInstanceIsRefusedAndFirstKeepsWorking()
    {
        TerminationSignals first({ SIGTERM });
        QSignalSpy spy(&first, &TerminationSignals::received);
        // The refused object asks for another signal, SIGINT, so the refusal is about a second
        // instance, not about a signal already taken.
        QVERIFY_THROWS_EXCEPTION(KTException, TerminationSignals({ SIGINT }));
        QCOMPARE(::raise(SIGTERM), 0);
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 5000);
    }

    void namesSignals()
    {
        QCOMPARE(TerminationSignals::name(SIGTERM), QStringLiteral("SIGTERM"));
        QCOMPARE(TerminationSignals::name(SIGINT), QStringLiteral("SIGINT"));
    }
};

QTEST_GUILESS_MAIN(TestTerminationSignals)
#include "test_termination_signals.moc"
