// The field rules, driven as an operator drives them: key clicks and pastes
// on the real widgets.
#include "gui/fields/boolean_edit.h"
#include "gui/fields/encryption_selector.h"
#include "gui/fields/file_selector.h"
#include "gui/fields/group_edit.h"
#include "gui/fields/integer_edit.h"
#include "gui/fields/intensity_edit.h"
#include "gui/fields/ip_edit.h"
#include "gui/fields/min_max_buttons.h"
#include "gui/fields/name_edit.h"
#include "gui/fields/network_selector.h"
#include "gui/fields/static_text.h"
#include "gui/fields/text_box_edit.h"
#include "gui/fields/wifi_adder.h"
#include "stdout_capture.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <memory>
#include <type_traits>

namespace {

// A field on a shown host window, with its row label. An intensity row is
// given the snap switch `snap`, on at first as in the window.
template<typename Field> struct Row {
    // The host is sized and the label made before the field, because the field takes both pointers
    // in its constructor. The null first argument is the same for every field type.
    Row()
    {
        host.resize(400, 100);
        label = new QLabel(QStringLiteral("Row"), &host);
        // Only IntensityEdit takes the fourth argument. With `if constexpr` the branch not chosen
        // is never instantiated, so the other field types need no such constructor.
        if constexpr (std::is_same_v<Field, IntensityEdit>)
            field = std::make_unique<Field>(nullptr, label, &host, &snap);
        else
            field = std::make_unique<Field>(nullptr, label, &host);
        // There is no layout on the host, so the input widget gets its place by hand.
        field->getField()->setGeometry(0, 20, 380, 30);
        // A hidden window would not take the keyboard focus that typeInto() and pasteInto() ask
        // for.
        host.show();
    }
    QWidget host;
    // The field is given the address of this switch, not its value, so a test can flip it after
    // construction and the field follows.
    bool snap = true;
    // Owned by the host as its child widget, so nothing here deletes it.
    QLabel *label = nullptr;
    // Declared last and so destroyed first, while the host, the label and the switch it points to
    // still exist.
    std::unique_ptr<Field> field;
};

// Sends one key at a time at the present cursor position, so the field's rule sees every
// intermediate text. Text already in the edit is kept, which intensityAnnouncesEveryChange()
// relies on.
void typeInto(QLineEdit *edit, const QString &keys)
{
    edit->setFocus();
    QTest::keyClicks(edit, keys);
}

// Replaces the whole text in a single edit, so the field's rule judges the result once and not key
// by key. The selection also matters for an empty clipboard text: the paste then still removes
// what was selected and leaves the edit empty. The application's clipboard is overwritten.
void pasteInto(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    edit->selectAll();
    QApplication::clipboard()->setText(text);
    QTest::keySequence(edit, QKeySequence::Paste);
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row, with a fresh Row and so no state left from the row
// before.
class TestFields : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each key that would break the address is dropped and the rest of the keys go on from there.
    // So a refused key can change where later ones land.
    void ipTyping_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a letter into an empty field") << "a"
                                                      << "";
        // 30 is accepted, but the last 0 would make 300, above 255, and is dropped.
        QTest::newRow("a 0 behind 30") << "300"
                                       << "30";
        // The fourth dot is dropped, so the 5 behind it joins the last part and turns 4 into 45.
        QTest::newRow("a fifth part: its dot is refused") << "1.2.3.4.5"
                                                          << "1.2.3.45";
        // Typing has to pass through unfinished texts, so an empty part is let through here, while
        // ipComplete() counts it as not complete.
        QTest::newRow("an empty part while typing") << "10..5"
                                                    << "10..5";
        QTest::newRow("a partial address") << "192.168."
                                           << "192.168.";
        QTest::newRow("a full address") << "192.168.1.20"
                                        << "192.168.1.20";
        QTest::newRow("a sign") << "-1"
                                << "1";
        QTest::newRow("a blank inside") << "10 .1"
                                        << "10.1";
        QTest::newRow("letters inside") << "10.a1.b"
                                        << "10.1.";
        // The limit is on digits as well as on the number: 0255 would be 255 in value, yet the
        // fourth digit is refused and 025 stays.
        QTest::newRow("four digits in a part") << "0255"
                                               << "025";
    }
    void ipTyping()
    {
        QFETCH(QString, keys);
        QFETCH(QString, shown);
        Row<IPEdit> row;
        typeInto(row.field->lineEdit(), keys);
        QCOMPARE(row.field->lineEdit()->text(), shown);
        // The value is the text as shown, also while the address is still partial.
        QCOMPARE(row.field->getValue().toString(), shown);
    }

    void ipPaste_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("five parts") << "1.2.3.4.5"
                                    << "10.0.0.1";
        QTest::newRow("a part above 255") << "10.0.0.256"
                                          << "10.0.0.1";
        QTest::newRow("a signed part") << "10.+1.0.1"
                                       << "10.0.0.1";
        QTest::newRow("a blank") << "10.0.0.1 "
                                 << "10.0.0.1";
        QTest::newRow("an address") << "192.168.7.9"
                                    << "192.168.7.9";
    }
    void ipPaste()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        Row<IPEdit> row;
        // The old address that a refused paste must leave in place.
        row.field->setValue(QStringLiteral("10.0.0.1"));
        pasteInto(row.field->lineEdit(), text);
        QCOMPARE(row.field->lineEdit()->text(), shown);
    }

    // isComplete() is the strict check, a static function that works on a plain text without a
    // widget: four parts, none empty and none above 255.
    void ipComplete_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("complete");
        QTest::newRow("full") << "10.0.0.1" << true;
        QTest::newRow("partial") << "192.168." << false;
        QTest::newRow("an empty part") << "10..0.1" << false;
        QTest::newRow("too large") << "10.0.0.300" << false;
        QTest::newRow("empty") << "" << false;
    }
    void ipComplete()
    {
        QFETCH(QString, text);
        QFETCH(bool, complete);
        QCOMPARE(IPEdit::isComplete(text), complete);
    }

    // The characters <, > and | are dropped wherever they are typed; blanks inside a name stay.
    void nameTyping_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a bracket in the middle") << "Lamp>1"
                                                 << "Lamp1";
        QTest::newRow("a bar") << "|North|"
                               << "North";
        QTest::newRow("both brackets") << "<a>"
                                       << "a";
        QTest::newRow("plain") << "Bench A"
                               << "Bench A";
    }
    void nameTyping()
    {
        QFETCH(QString, keys);
        QFETCH(QString, shown);
        Row<NameEdit> row;
        typeInto(row.field->lineEdit(), keys);
        QCOMPARE(row.field->lineEdit()->text(), shown);
    }

    // Dropping a character must not move the cursor. From position 2 in Lamp1 the bar is refused
    // and the cursor stays at 2, so X goes in there and leaves it at 3. Had the cursor jumped to
    // the end, the text would be Lamp1X.
    void nameKeepsTheCursor()
    {
        Row<NameEdit> row;
        QLineEdit *edit = row.field->lineEdit();
        typeInto(edit, QStringLiteral("Lamp1"));
        edit->setCursorPosition(2);
        QTest::keyClicks(edit, QStringLiteral("|X"));
        QCOMPARE(edit->text(), QStringLiteral("LaXmp1"));
        QCOMPARE(edit->cursorPosition(), 3);
    }

    // Leading zeros disappear from the shown text, and a letter is dropped without ending the
    // input: 12a3 gives 123.
    void integerTyping_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("shown");
        QTest::newRow("leading zeros") << "007"
                                       << "7";
        QTest::newRow("a letter") << "12a3"
                                  << "123";
    }
    void integerTyping()
    {
        QFETCH(QString, keys);
        QFETCH(QString, shown);
        Row<IntegerEdit> row;
        typeInto(row.field->lineEdit(), keys);
        QCOMPARE(row.field->lineEdit()->text(), shown);
    }

    // A typed change is announced, while loading the value already shown is silent.
    void textRuleAnnounces()
    {
        Row<NameEdit> row;
        QSignalSpy changed(row.field.get(), &FormField::valueChanged);
        typeInto(row.field->lineEdit(), QStringLiteral("ab"));
        // A lower bound, one signal for each of the two keys, so that a field may announce a key
        // more than once.
        QVERIFY(changed.count() >= 2);
        // Forgets the signals of the typing, so the next count covers setValue() alone.
        changed.clear();
        row.field->setValue(QStringLiteral("ab"));
        QCOMPARE(changed.count(), 0);
    }

    // The column `how` picks the way the input reaches the field, and `shown` is what text, slider
    // and value must all agree on afterwards. Refused input leaves the start value: 100 for
    // "append", 500 for the others.
    void intensity_data()
    {
        QTest::addColumn<bool>("snap");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("shown");
        QTest::newRow("149 pasted, snap on") << true << "paste"
                                             << "149" << 100;
        // Snapping happens after every key. The 1 snaps to 0 at once, then 4 and 9 are each put
        // behind a 0 and snap back to 0, so 149 is never reached. Pasted in one go, the same
        // digits give 100.
        QTest::newRow("149 typed, snap on: 1 is 0 already") << true << "keys"
                                                            << "149" << 0;
        QTest::newRow("149 typed, snap off") << false << "keys"
                                             << "149" << 149;
        // Halves go to the even hundred: 150 is 1.5 hundreds and becomes 2, and 250 is 2.5
        // hundreds and becomes 2 as well.
        QTest::newRow("150 pasted, snap on: even") << true << "paste"
                                                   << "150" << 200;
        QTest::newRow("250 pasted, snap on: even") << true << "paste"
                                                   << "250" << 200;
        QTest::newRow("350 pasted, snap on") << true << "paste"
                                             << "350" << 400;
        QTest::newRow("950 pasted, snap on") << true << "paste"
                                             << "950" << 1000;
        QTest::newRow("50 pasted, snap on") << true << "paste"
                                            << "50" << 0;
        QTest::newRow("51 pasted, snap on") << true << "paste"
                                            << "51" << 100;
        // 1000 is the upper limit. The text is refused and not cut down to 1000, so the 500 from
        // before stays.
        QTest::newRow("1001 pasted: refused") << false << "paste"
                                              << "1001" << 500;
        // The start value here is 100, and a 1 behind it would make 1001.
        QTest::newRow("1001 typed behind: refused") << false << "append"
                                                    << "1" << 100;
        QTest::newRow("a word pasted: refused") << false << "paste"
                                                << "bright" << 500;
        QTest::newRow("a negative number: refused") << false << "paste"
                                                    << "-5" << 500;
        // An emptied field does not stay empty: it shows 0 and counts as 0.
        QTest::newRow("empty text is 0") << false << "paste"
                                         << "" << 0;
        // The slider itself is moved back too, so its handle ends at 100 together with the text.
        QTest::newRow("slider to 149, snap on") << true << "slider"
                                                << "149" << 100;
        QTest::newRow("slider to 149, snap off") << false << "slider"
                                                 << "149" << 149;
        QTest::newRow("150 loaded, snap off") << false << "set"
                                              << "150" << 150;
    }
    void intensity()
    {
        QFETCH(bool, snap);
        QFETCH(QString, how);
        QFETCH(QString, input);
        QFETCH(int, shown);
        Row<IntensityEdit> row;
        // The start value is loaded with snapping off, and only then is the switch set to what the
        // row asks for.
        row.snap = false;
        row.field->setValue(how == u"append" ? QStringLiteral("100") : QStringLiteral("500"));
        row.snap = snap;
        QLineEdit *edit = row.field->lineEdit();
        // Created after the start value is loaded, so only output caused by the input under test
        // is captured.
        StdoutCapture console;
        if (how == u"paste") {
            pasteInto(edit, input);
        } else if (how == u"keys") {
            edit->setFocus();
            edit->selectAll();
            // Removes the selected 500 first, as an operator would before typing a new number.
            QTest::keyClick(edit, Qt::Key_Backspace);
            QTest::keyClicks(edit, input);
        } else if (how == u"append") {
            edit->setFocus();
            // Moves to the end without selecting, so the key is added behind 100 and does not
            // replace it.
            edit->end(false);
            QTest::keyClicks(edit, input);
        } else if (how == u"slider") {
            row.field->slider()->setValue(input.toInt());
        } else {
            row.field->setValue(input);
        }
        // The three views of the number are compared separately, since an edit through one of them
        // has to reach the others.
        QCOMPARE(edit->text(), QString::number(shown));
        QCOMPARE(row.field->slider()->value(), shown);
        QCOMPARE(row.field->getValue().toString(), QString::number(shown));
        // The message is checked for this row only; the other refused rows are judged by the
        // number that stays.
        if (QTest::currentDataTag() == QByteArray("1001 pasted: refused"))
            QVERIFY(console.contains(QStringLiteral("IntensityEdit ValueError!")));
    }

    // The rounding rule by itself, without a widget: to the nearest hundred, halves to the even
    // one. 50 is 0.5 hundreds and gives 0, while 51 already gives 100.
    void intensitySnapRule_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("snapped");
        // The first entry spells out its pair type, which lets the compiler work out the type of
        // the bare braces after it.
        for (const auto &[value, snapped] : { std::pair { 49, 0 },
                                              { 50, 0 },
                                              { 51, 100 },
                                              { 150, 200 },
                                              { 250, 200 },
                                              { 350, 400 },
                                              { 950, 1000 },
                                              { 1000, 1000 },
                                              { 0, 0 } })
            QTest::addRow("%d", value) << value << snapped;
    }
    void intensitySnapRule()
    {
        QFETCH(int, value);
        QFETCH(int, snapped);
        QCOMPARE(IntensityEdit::snapped(value), snapped);
    }

    // Text and slider follow each other, and a change through either one is announced.
    void intensityAnnouncesEveryChange()
    {
        Row<IntensityEdit> row;
        // With snapping on, the 30 set below would become 0.
        row.snap = false;
        QSignalSpy changed(row.field.get(), &FormField::valueChanged);
        row.field->slider()->setValue(30);
        QVERIFY(changed.count() >= 1);
        QCOMPARE(row.field->lineEdit()->text(), QStringLiteral("30"));
        changed.clear();
        typeInto(row.field->lineEdit(), QStringLiteral("1"));
        QVERIFY(changed.count() >= 1);
        // The 1 was typed behind the 30, so the text reads 301. The cursor at 3 shows that the
        // update between text and slider did not throw it back.
        QCOMPARE(row.field->slider()->value(), 301);
        QCOMPARE(row.field->lineEdit()->cursorPosition(), 3);
        changed.clear();
        row.field->setValue(301);
        QCOMPARE(changed.count(), 0);
    }

    // Text is true unless it is empty or exactly "False", so even "0" checks the box. Numbers are
    // true unless 0, and an absent value counts as unchecked.
    void checkBoxRule_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("checked");
        QTest::newRow("\"False\"") << QVariant(QStringLiteral("False")) << false;
        QTest::newRow("\"True\"") << QVariant(QStringLiteral("True")) << true;
        QTest::newRow("\"0\": non-empty text") << QVariant(QStringLiteral("0")) << true;
        QTest::newRow("0") << QVariant(0) << false;
        QTest::newRow("2") << QVariant(2) << true;
        QTest::newRow("empty text") << QVariant(QString()) << false;
        QTest::newRow("true") << QVariant(true) << true;
        QTest::newRow("false") << QVariant(false) << false;
        QTest::newRow("absent") << QVariant() << false;
    }
    void checkBoxRule()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, checked);
        Row<BooleanEdit> row;
        // Starts from the opposite state, so a setValue() that did nothing could not pass.
        row.field->setValue(!checked);
        row.field->setValue(value);
        QCOMPARE(row.field->checkBox()->isChecked(), checked);
        QCOMPARE(row.field->getValue().toBool(), checked);
    }

    // Repeats are treated differently for the two states: setting true on a checked box is silent,
    // setting false on an unchecked one sends exactly one signal.
    void checkBoxRepeats()
    {
        Row<BooleanEdit> row;
        QSignalSpy changed(row.field.get(), &FormField::valueChanged);
        row.field->checkBox()->setFocus();
        QTest::keyClick(row.field->checkBox(), Qt::Key_Space);
        QVERIFY(row.field->checkBox()->isChecked());
        QVERIFY(changed.count() >= 1);
        changed.clear();
        row.field->setValue(true);
        QCOMPARE(changed.count(), 0);
        row.field->setValue(false);
        QVERIFY(!row.field->checkBox()->isChecked());
        changed.clear();
        // A repeated unchecked state is announced again.
        row.field->setValue(false);
        QCOMPARE(changed.count(), 1);
    }

    // An option is a key with a text. The item shows "key - text", or the key alone when the text
    // is empty.
    void selectionOptions()
    {
        Row<SelectionEdit> row;
        QComboBox *box = row.field->comboBox();
        row.field->setOptions({ { 1, QStringLiteral("one") }, { 2, QString() } });
        QCOMPARE(box->itemText(0), QStringLiteral("1 - one"));
        QCOMPARE(box->itemText(1), QStringLiteral("2"));
        row.field->setValue(2);
        QCOMPARE(box->currentIndex(), 1);
        // The key is matched as text too, so "1" finds the option with the number 1.
        row.field->setValue(QStringLiteral("1"));
        QCOMPARE(box->currentIndex(), 0);
        // No option has the key 7, so the choice made before stays and getValue() still gives 1.
        row.field->setValue(7);
        QCOMPARE(box->currentIndex(), 0);
        QCOMPARE(row.field->getValue(), QVariant(1));
    }

    // The box can also be typed into. Only digits are kept, and the number counts as the value
    // even if no option carries it: 12 is returned though 1 is the sole option.
    void selectionTyping()
    {
        Row<SelectionEdit> row;
        row.field->setOptions({ { 1, QStringLiteral("one") } });
        QComboBox *box = row.field->comboBox();
        box->lineEdit()->setFocus();
        box->lineEdit()->selectAll();
        QTest::keyClicks(box->lineEdit(), QStringLiteral("12x"));
        QCOMPARE(box->currentText(), QStringLiteral("12"));
        QCOMPARE(row.field->getValue().toLongLong(), 12);
    }

    // An empty Id stands for lamps without a group. A group with no name is shown by its number,
    // as 200 is here.
    void groupEdit()
    {
        Row<GroupEdit> row;
        QComboBox *box = row.field->comboBox();
        QVERIFY(!box->isEditable());
        QVERIFY(box->minimumWidth() >= GroupEdit::MIN_WIDTH);
        row.field->setGroups({ { GroupEdit::Id {}, QStringLiteral("Independent lamps") },
                               { GroupEdit::Id { 100 }, QStringLiteral("North") },
                               { GroupEdit::Id { 200 }, std::nullopt } });
        QCOMPARE(box->itemText(0), QStringLiteral("Independent lamps"));
        QCOMPARE(box->itemText(1), QStringLiteral("North"));
        QCOMPARE(box->itemText(2), QStringLiteral("200"));
        // The value is a text, with a marker in place of a number for the independent lamps.
        // groupOf() turns it back into an Id, and groupText() goes the other way.
        QCOMPARE(row.field->getValue().toString(), GroupEdit::INDEPENDENT_MARKER);
        QCOMPARE(GroupEdit::groupOf(row.field->getValue()), GroupEdit::Id {});
        row.field->setValue(GroupEdit::groupText(200));
        QCOMPARE(GroupEdit::groupOf(row.field->getValue()), GroupEdit::Id { 200 });
        // No item carries 300: the choice stays.
        row.field->setValue(QStringLiteral("300"));
        QCOMPARE(box->currentIndex(), 2);
    }

    // Values go in and come out in different forms: setValue() looks for a row by its text, while
    // getValue() gives the row number, or -1 when there is no row. What getValue() returns
    // therefore cannot be fed back into setValue().
    void networkSelector()
    {
        Row<NetworkSelector> row;
        QCOMPARE(row.field->getValue().toInt(), -1);
        row.field->setOptions({ { QStringLiteral("A (-40) - WPA2"), QString() }, { QStringLiteral("B"), QString() } });
        row.field->setValue(QStringLiteral("B"));
        QCOMPARE(row.field->getValue().toInt(), 1);
        // The row number is no row's value.
        row.field->setValue(0);
        QCOMPARE(row.field->getValue().toInt(), 1);
    }

    void encryptionSelector()
    {
        Row<EncryptionSelector> row;
        QComboBox *box = row.field->comboBox();
        QCOMPARE(box->count(), 4);
        // WPA2 is the choice before anything is set.
        QCOMPARE(row.field->getValue().toString(), QStringLiteral("WPA2"));
        row.field->setValue(QStringLiteral("None"));
        QCOMPARE(row.field->getValue().toString(), QStringLiteral("None"));
    }

    // The value is a map with ssid, security and rssi. Blanks around the name are cut off and the
    // one inside is kept; rssi holds the fixed text "new", as nothing was measured.
    void wifiAdder()
    {
        Row<WifiAdder> row;
        QSignalSpy changed(row.field.get(), &FormField::valueChanged);
        typeInto(row.field->ssidEdit(), QStringLiteral("  Glasshouse 2 "));
        QVERIFY(changed.count() >= 1);
        changed.clear();
        row.field->encryption()->setValue(QStringLiteral("WEP"));
        // Only typing in the name is announced. A listener does not hear of a new encryption and
        // finds it when it next reads the value.
        QCOMPARE(changed.count(), 0);
        const QVariantMap entry = row.field->getValue().toMap();
        QCOMPARE(entry.value(QStringLiteral("ssid")).toString(), QStringLiteral("Glasshouse 2"));
        QCOMPARE(entry.value(QStringLiteral("security")).toString(), QStringLiteral("WEP"));
        QCOMPARE(entry.value(QStringLiteral("rssi")).toString(), QStringLiteral("new"));
        row.field->resetValue();
        QVERIFY(row.field->ssidEdit()->text().isEmpty());
    }

    // getValue() puts a backslash before each double quote and setValue() takes it away again, so
    // a value read from the field can be loaded back unchanged.
    void textBoxQuotes()
    {
        Row<TextBoxEdit> row;
        QSignalSpy changed(row.field.get(), &FormField::valueChanged);
        row.field->textEdit()->setPlainText(QStringLiteral("say \"hi\""));
        const QVariant value = row.field->getValue();
        QCOMPARE(value.toString(), QStringLiteral("say \\\"hi\\\""));
        // An absent value leaves the text alone instead of clearing it.
        row.field->setValue(QVariant());
        QCOMPARE(row.field->textEdit()->toPlainText(), QStringLiteral("say \"hi\""));
        row.field->textEdit()->clear();
        row.field->setValue(value);
        QCOMPARE(row.field->textEdit()->toPlainText(), QStringLiteral("say \"hi\""));
        // The spy was never cleared, so this covers the whole test: neither edits in the text box
        // nor setValue() are announced.
        QCOMPARE(changed.count(), 0);
    }

    // Graying is done through the label's style sheet, and turning it off empties the sheet, so no
    // other style can be kept there.
    void staticTextGray()
    {
        Row<StaticText> row;
        row.field->setValue(QStringLiteral("10.0.0.5"));
        QCOMPARE(row.field->getValue().toString(), QStringLiteral("10.0.0.5"));
        QCOMPARE(row.field->textLabel()->font().pointSize(), StaticText::FONT_POINTS);
        row.field->toggleGray(true);
        QCOMPARE(row.field->textLabel()->styleSheet(), QStringLiteral("QLabel { color : gray; }"));
        row.field->toggleGray(false);
        QVERIFY(row.field->textLabel()->styleSheet().isEmpty());
    }

    // Cancelling the dialog does not keep the earlier path: the value is empty afterwards.
    void fileSelectorCancel()
    {
        Row<FileSelector> row;
        row.field->setValue(QStringLiteral("/tmp/old.csv"));
        // Has to be queued before the click, because the click does not return until the dialog is
        // closed. The timer fires inside the dialog's own event loop, where the dialog is the
        // active modal widget.
        QTimer::singleShot(0, [] {
            if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                dialog->reject();
        });
        QTest::mouseClick(row.field->browseButton(), Qt::LeftButton);
        QVERIFY(row.field->getValue().toString().isEmpty());
    }

    // The field clears the row label it was given, which Row had set to "Row". Its value is 0; the
    // buttons speak through allPressed() instead.
    void minMaxButtonsEmptyTheLabel()
    {
        Row<MinMaxButtons> row;
        QVERIFY(row.label->text().isEmpty());
        QCOMPARE(row.field->allOff()->objectName(), QStringLiteral("allTo0"));
        QCOMPARE(row.field->allOn()->objectName(), QStringLiteral("allTo0"));
        QCOMPARE(row.field->getValue().toInt(), 0);
        // The buttons say which value they stand for; the light-settings form listens.
        QSignalSpy pressed(row.field.get(), &MinMaxButtons::allPressed);
        QTest::mouseClick(row.field->allOn(), Qt::LeftButton);
        QTest::mouseClick(row.field->allOff(), Qt::LeftButton);
        // The signals are recorded in the order of the clicks, so the first carries 1000 from
        // allOn() and the second 0 from allOff().
        QCOMPARE(pressed.count(), 2);
        QCOMPARE(pressed.at(0).at(0).toInt(), 1000);
        QCOMPARE(pressed.at(1).at(0).toInt(), 0);
    }
};

int main(int argc, char *argv[])
{
    // Widgets and the clipboard need the application object, so it comes before the tests.
    QApplication app(argc, argv);
    // The standard dialogs of Qt, not a desktop's: the test closes them itself.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    TestFields test;
    // The result is the number of failed tests, so the process ends with 0 only when all have
    // passed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_fields.moc"
