/*
 * Drives a StatusManager over a label, a two-page tool box and a pair of buttons, and reads the
 * outcome back from those widgets. Each test builds its own Fixture, so no state passes between
 * tests. The table-driven test sets a page and a button state, calls show() and compares; the
 * others check a sequence of messages and that remove() leaves the widgets alone.
 */
#include "gui/window/status_manager.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QLabel>
#include <QTest>
#include <QToolBox>

class TestStatusManager : public QObject {
    Q_OBJECT

private:
    struct Fixture {
        Fixture()
        {
            // The first page added becomes the current one, so a new Fixture stands on page 0, the
            // light settings.
            toolBox.addItem(new QWidget, QStringLiteral("Light settings"));
            toolBox.addItem(new QWidget, QStringLiteral("Group management"));
        }
        // True only when all buttons agree: with one enabled and one disabled it is false for
        // either argument.
        bool buttonsEnabled(bool expected) const
        {
            // buttons() returns a new list on each call, so it is kept once for begin() and end()
            // to belong together.
            const auto all = buttons.buttons();
            return std::all_of(all.begin(), all.end(), [&](QAbstractButton *b) { return b->isEnabled() == expected; });
        }
        void setButtons(bool enabled)
        {
            for (QAbstractButton *b : buttons.buttons())
                b->setEnabled(enabled);
        }
        QLabel label { QStringLiteral("No devices selected") };
        QToolBox toolBox;
        QDialogButtonBox buttons { QDialogButtonBox::Reset | QDialogButtonBox::Save };
        // Declared last because it takes pointers to the three widgets above: they exist before it
        // and are destroyed after it.
        StatusManager status { &label, &toolBox, &buttons };
    };

private Q_SLOTS:
    void show_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("enabledBefore");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("enabledAfter");

        QTest::newRow("unsaved on light settings enables") << 0 << false << "unsaved"
                                                           << "Unsaved changes made" << true;
        QTest::newRow("unsaved elsewhere keeps disabled") << 1 << false << "unsaved"
                                                          << "Unsaved changes made" << false;
        // Together with the row before, this shows that "unsaved" on page 1 leaves the buttons as
        // they were, rather than disabling them.
        QTest::newRow("unsaved elsewhere keeps enabled") << 1 << true << "unsaved"
                                                         << "Unsaved changes made" << true;
        QTest::newRow("saved disables") << 0 << true << "saved"
                                        << "No unsaved changes" << false;
        QTest::newRow("saved from another page disables") << 1 << true << "saved"
                                                          << "No unsaved changes" << false;
        // Same state as the "saved" rows with another text: the buttons follow the state, not the
        // message.
        QTest::newRow("no device selected disables") << 0 << true << "saved"
                                                     << "No device selected" << false;
    }

    void show()
    {
        QFETCH(int, page);
        QFETCH(bool, enabledBefore);
        QFETCH(QString, state);
        QFETCH(QString, message);
        QFETCH(bool, enabledAfter);

        Fixture f;
        f.toolBox.setCurrentIndex(page);
        // Sets the starting state that the "keeps" rows are measured against.
        f.setButtons(enabledBefore);
        f.status.show(state, message);
        QCOMPARE(f.label.text(), message);
        QVERIFY(f.buttonsEnabled(enabledAfter));
    }

    void latestMessageWins()
    {
        Fixture f;
        f.status.show(QStringLiteral("unsaved"), QStringLiteral("Unsaved changes made"));
        f.status.show(QStringLiteral("saved"), QStringLiteral("No unsaved changes"));
        QCOMPARE(f.label.text(), QStringLiteral("No unsaved changes"));
        QVERIFY(f.buttonsEnabled(false));
        // A third message shows that "saved" does not block a later "unsaved" from enabling the
        // buttons again.
        f.status.show(QStringLiteral("unsaved"), QStringLiteral("Unsaved changes made"));
        QCOMPARE(f.label.text(), QStringLiteral("Unsaved changes made"));
        QVERIFY(f.buttonsEnabled(true));
    }

    void removeAfterShowChangesNothing()
    {
        Fixture f;
        f.status.show(QStringLiteral("unsaved"), QStringLiteral("Unsaved changes made"));
        f.status.remove(QStringLiteral("unsaved"));
        QCOMPARE(f.label.text(), QStringLiteral("Unsaved changes made"));
        QVERIFY(f.buttonsEnabled(true));
        // Removing a state that was never shown must not touch the label either.
        f.status.remove(QStringLiteral("saved"));
        QCOMPARE(f.label.text(), QStringLiteral("Unsaved changes made"));
    }

    void labelUntouchedBeforeFirstMessage()
    {
        Fixture f;
        f.status.remove(QStringLiteral("saved"));
        QCOMPARE(f.label.text(), QStringLiteral("No devices selected"));
        QCOMPARE(f.status.label, &f.label);
    }
};

QTEST_MAIN(TestStatusManager)
#include "test_status_manager.moc"
