/*
 * Checks that xml_to_mapping turns an XML document into a nested Record, or returns no value when
 * the document is malformed, carries a DOCTYPE or exceeds a limit. The helpers rec, text, texts
 * and ABSENT build the expected trees from the kinds of value the conversion yields: record, text,
 * list and absent. Qt Test calls a _data slot first and then runs the slot of the same base name
 * once per row, which reads its columns with QFETCH. The other tests hold a single scenario in
 * their own body.
 */
#include "core/discovery/xml_mapping.h"

#include <QtTest>

namespace {

// Wraps the record in a QVariant, since a nested element is held as the value of its parent's
// entry. Entries are given in document order.
QVariant rec(std::initializer_list<Record::Entry> entries)
{
    return QVariant::fromValue(Record(entries));
}

// Decodes UTF-8, so the two bytes C3 A4 in a row below count as one character.
QVariant text(const char *value)
{
    return QString::fromUtf8(value);
}

// The list a repeated element name turns into, for the case that each occurrence has text.
QVariant texts(std::initializer_list<const char *> values)
{
    QVariantList list;
    for (const char *value : values)
        list << text(value);
    return list;
}

// An invalid QVariant: the value of an element without text. It differs from text(""), which holds
// an empty string.
const QVariant ABSENT;

} // namespace

class TestXmlMapping : public QObject {
    Q_OBJECT

private slots:
    void shape_data();
    void shape();
    void malformed_data();
    void malformed();
    void deepNesting();
    void doctypeRefused_data();
    void doctypeRefused();
    void bounds_data();
    void bounds();
    void manySiblings();
    void untrimmedNames();
};

void TestXmlMapping::shape_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<Record>("expected");

    // Only outer whitespace goes: "  x y \n" becomes "x y" with its inner space.
    QTest::newRow("leaf texts trimmed") << QByteArray("<r><a>1</a><b>  x y \n</b></r>")
                                        << Record { { "r", rec({ { "a", text("1") }, { "b", text("x y") } }) } };
    // Self-closed, empty and whitespace-only elements give the same result, and the key stays in
    // the record.
    QTest::newRow("no text is absent") << QByteArray("<r><a/><b></b><c>  \n </c></r>")
                                       << Record { { "r",
                                                     rec({ { "a", ABSENT }, { "b", ABSENT }, { "c", ABSENT } }) } };
    QTest::newRow("root leaf") << QByteArray("<r> 42 </r>") << Record { { "r", text("42") } };
    QTest::newRow("empty root") << QByteArray("<?xml version=\"1.0\"?>\n<r/>\n") << Record { { "r", ABSENT } };
    // The empty third <n/> keeps its slot as ABSENT, so list positions match the occurrences. The
    // key n stays where it first appeared, ahead of m, although more of its values follow later.
    QTest::newRow("repeated names become a list in order")
        << QByteArray("<r><n>1</n><m>x</m><n>2</n><n/><n>3</n></r>")
        << Record {
               { "r", rec({ { "n", QVariantList { text("1"), text("2"), ABSENT, text("3") } }, { "m", text("x") } }) }
           };
    // The second network has no rssi element, so its record has no such key at all, unlike an
    // empty element, which has the key with an absent value.
    QTest::newRow("repeated records")
        << QByteArray("<networks><network><ssid>A</ssid><rssi>-40</rssi></network>"
                      "<network><ssid>B</ssid></network></networks>")
        << Record { { "networks",
                      rec({ { "network",
                              QVariantList { rec({ { "ssid", text("A") }, { "rssi", text("-40") } }),
                                             rec({ { "ssid", text("B") } }) } } }) } };
    // A single network is the record itself, so code that reads a mapping has to handle both a
    // record and a list under the same name.
    QTest::newRow("one child is not a list")
        << QByteArray("<networks><network><ssid>A</ssid></network></networks>")
        << Record { { "networks", rec({ { "network", rec({ { "ssid", text("A") } }) } }) } };
    QTest::newRow("document order kept")
        << QByteArray("<r><z>1</z><a>2</a><m>3</m></r>")
        << Record { { "r", rec({ { "z", text("1") }, { "a", text("2") }, { "m", text("3") } }) } };
    QTest::newRow("attributes ignored") << QByteArray("<r v=\"1\"><a k=\"2\">x</a><b k=\"3\"/></r>")
                                        << Record { { "r", rec({ { "a", text("x") }, { "b", ABSENT } }) } };
    // Text next to child elements is dropped: "before", "between" and "after" leave no trace in
    // the record.
    QTest::newRow("mixed text ignored") << QByteArray("<r>before<a>x</a>between<a>y</a>after</r>")
                                        << Record { { "r", rec({ { "a", texts({ "x", "y" }) } }) } };
    // CDATA content is plain text, so <x> makes no child element.
    QTest::newRow("entities and CDATA") << QByteArray("<r><a>Barn &amp; Co &lt;1&gt;</a><b><![CDATA[<x>]]></b></r>")
                                        << Record { { "r",
                                                      rec({ { "a", text("Barn & Co <1>") }, { "b", text("<x>") } }) } };
    // The comment splits the text into two pieces, "1" and "2", which have to be joined to "12"
    // and not overwrite each other.
    QTest::newRow("comments and instructions skipped")
        << QByteArray("<?xml version=\"1.0\"?><!-- lamp --><r><a>1<!-- c -->2</a><?pi x?></r>")
        << Record { { "r", rec({ { "a", text("12") } }) } };
    QTest::newRow("UTF-8 text") << QByteArray("<r><n>V\xC3\xA4xthus</n></r>")
                                << Record { { "r", rec({ { "n", text("V\xC3\xA4xthus") } }) } };
    // E4 and C3 start multi-byte sequences that the next letter breaks off, and FF never occurs in
    // UTF-8. Just those bytes vanish, without a replacement character, and the letters after them
    // survive: V, xt and hus give "Vxthus".
    QTest::newRow("invalid UTF-8 dropped")
        << QByteArray("<r><n>V\xE4xt\xC3hus\xFF</n></r>") << Record { { "r", rec({ { "n", text("Vxthus") } }) } };
    QTest::newRow("nested") << QByteArray("<QuorvDevice><Net><IP>10.0.0.5</IP></Net><Name>L1</Name></QuorvDevice>")
                            << Record {
                                   { "QuorvDevice",
                                     rec({ { "Net", rec({ { "IP", text("10.0.0.5") } }) }, { "Name", text("L1") } }) }
                               };
}

void TestXmlMapping::shape()
{
    QFETCH(QByteArray, document);
    QFETCH(Record, expected);
    const std::optional<Record> actual = xml_to_mapping(document);
    // A failed QVERIFY returns from the test, so the dereferences below are not reached without a
    // value.
    QVERIFY(actual.has_value());
    // The text form quotes texts and writes absent values as None, so it tells
    // a text from a number and an absent value from an empty text.
    QCOMPARE(actual->toString(), expected.toString());
    QVERIFY(*actual == expected);
}

void TestXmlMapping::malformed_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("plain text") << QByteArray("hello");
    // The finished element <a> must not come back as a partial mapping when the end of the root is
    // missing.
    QTest::newRow("unclosed") << QByteArray("<r><a>1</a>");
    QTest::newRow("crossed") << QByteArray("<r><a></r></a>");
    QTest::newRow("two roots") << QByteArray("<a/><b/>");
    // Without a DTD just the five predefined entities exist, so &nope; is an error.
    QTest::newRow("bad entity") << QByteArray("<r>&nope;</r>");
    QTest::newRow("only invalid bytes") << QByteArray("\xFF\xFE\xFD");
}

void TestXmlMapping::malformed()
{
    QFETCH(QByteArray, document);
    QVERIFY(!xml_to_mapping(document).has_value());
}

void TestXmlMapping::deepNesting()
{
    // Builds depth elements inside each other around one "x"; nested(2) is <a><a>x</a></a>.
    const auto nested = [](int depth) {
        return QByteArray("<a>").repeated(depth) + "x" + QByteArray("</a>").repeated(depth);
    };
    const std::optional<Record> mapping = xml_to_mapping(nested(100));
    QVERIFY(mapping.has_value());
    // This step enters the outermost element, so 99 more reach the content of the 100th. The type
    // is checked at each level because value<Record>() on another type would quietly yield an
    // empty record.
    QVariant level = mapping->value("a");
    for (int i = 1; i < 100; ++i) {
        QCOMPARE(level.metaType(), QMetaType::fromType<Record>());
        level = level.value<Record>().value("a");
    }
    QCOMPARE(level, text("x"));

    // With 100 accepted above, this fixes the limit at exactly 100 levels. A deeper document is
    // refused whole, not cut off at the limit.
    QVERIFY(!xml_to_mapping(nested(101)).has_value());
    // As deep as a discovery datagram can nest, and far deeper.
    QVERIFY(!xml_to_mapping(nested(9000)).has_value());
    QVERIFY(!xml_to_mapping(nested(100000)).has_value());
}

void TestXmlMapping::doctypeRefused_data()
{
    QTest::addColumn<QByteArray>("document");
    // Declares no entity at all, so the DOCTYPE by itself is reason enough to refuse.
    QTest::newRow("plain DOCTYPE") << QByteArray("<!DOCTYPE r><r><a>1</a></r>");
    // Each reference would become 4000 characters: 60 KB of them, 64 MB.
    QTest::newRow("entity references") << "<!DOCTYPE r [<!ENTITY e \"" + QByteArray(4000, 'x')
            + "\">]><QuorvDevice><DNS1>" + QByteArray("&e;").repeated(20000) + "</DNS1></QuorvDevice>";
    QTest::newRow("external entity") << QByteArray(
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r><a>&e;</a></r>");
}

void TestXmlMapping::doctypeRefused()
{
    QFETCH(QByteArray, document);
    QVERIFY(!xml_to_mapping(document).has_value());
}

void TestXmlMapping::bounds_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("converts");
    // The root <r> counts as an element too: count children make count + 1 elements. That is why
    // the row at the budget passes XML_MAX_ELEMENTS - 1.
    const auto siblings = [](qsizetype count) { return "<r>" + QByteArray("<a/>").repeated(count) + "</r>"; };
    const auto textOf = [](qsizetype size) { return "<r><a>" + QByteArray(size, 'x') + "</a></r>"; };
    QTest::newRow("elements at the budget") << siblings(XML_MAX_ELEMENTS - 1) << true;
    QTest::newRow("one element over") << siblings(XML_MAX_ELEMENTS) << false;
    // 16000 times the 4 bytes of <a/> plus 7 for the root are 64007 bytes, which still fits one
    // UDP datagram.
    QTest::newRow("a maximum datagram of elements") << siblings(16000) << false;
    // The cap is inclusive: XML_MAX_TEXT characters convert, one more does not.
    QTest::newRow("text at the cap") << textOf(XML_MAX_TEXT) << true;
    QTest::newRow("text over the cap") << textOf(XML_MAX_TEXT + 1) << false;
    // Character references expand too: 20000 of them are 20000 characters.
    QTest::newRow("references over the cap") << "<r><a>" + QByteArray("&#65;").repeated(70000) + "</a></r>" << false;
}

void TestXmlMapping::bounds()
{
    QFETCH(QByteArray, document);
    QFETCH(bool, converts);
    QCOMPARE(xml_to_mapping(document).has_value(), converts);
}

// The names n0 to n499 come round twice, so element i and element i + 500 share a key: 1000
// children give 500 keys, and n7 holds 7 and 507. With the root these are 1001 elements, so
// XML_MAX_ELEMENTS must not drop below that.
void TestXmlMapping::manySiblings()
{
    // Repeats and distinct names keep document order, however many.
    QByteArray document = "<r>";
    for (int i = 0; i < 1000; ++i)
        document += "<n" + QByteArray::number(i % 500) + ">" + QByteArray::number(i) + "</n"
            + QByteArray::number(i % 500) + ">";
    document += "</r>";
    const std::optional<Record> mapping = xml_to_mapping(document);
    QVERIFY(mapping.has_value());
    const Record root = mapping->value("r").value<Record>();
    QCOMPARE(root.size(), 500);
    QCOMPARE(root.keys().first(), QStringLiteral("n0"));
    QCOMPARE(root.keys().last(), QStringLiteral("n499"));
    QCOMPARE(root.value("n7"), texts({ "7", "507" }));
}

// Names in the second argument keep the spaces around their text, which can be a real part of an
// SSID. Other elements are still trimmed, as rssi shows, and a listed element with nothing but
// spaces is still absent.
void TestXmlMapping::untrimmedNames()
{
    const QByteArray document("<networks><network><ssid> Barn 2 </ssid><rssi> -40 </rssi><ssid>  </ssid></network>"
                              "</networks>");
    const std::optional<Record> mapping = xml_to_mapping(document, { QStringLiteral("ssid") });
    QVERIFY(mapping);
    QCOMPARE(*mapping,
             (Record { { "networks",
                         rec({ { "network",
                                 rec({ { "ssid", QVariantList { text(" Barn 2 "), ABSENT } },
                                       { "rssi", text("-40") } }) } }) } }));
}

// The moc file is included below because the Q_OBJECT class is declared in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestXmlMapping)
#include "test_xml_mapping.moc"
