#include "core/discovery/xml_mapping.h"

#include "core/discovery/utf8_text.h"

#include <QHash>
#include <QVariantList>
#include <QXmlStreamReader>
#include <vector>

namespace {

// The lamps' documents nest three or four levels. Far deeper input is refused:
// the nested Records it would build are freed recursively, and a hostile
// datagram or reply must not be able to exhaust a worker thread's stack.
constexpr std::size_t MAX_DEPTH = 100;

// One open element while the document is read. An explicit stack instead of
// recursion: the payloads come from the network and may nest arbitrarily deep.
// Children are gathered per distinct name, with an index, so that a document
// of many siblings converts in linear time.
struct OpenElement {
    struct Child {
        QString name;
        QVariant first;
        QVariantList repeats; // every content in order, once the name repeats
    };

    QString name;
    std::vector<Child> children;
    QHash<QString, std::size_t> index;
    bool hasChildren = false;
    QString text;
};

QVariant contentOf(OpenElement &element, bool trim)
{
    if (element.hasChildren) {
        std::vector<Record::Entry> entries;
        entries.reserve(element.children.size());
        for (OpenElement::Child &child : element.children) {
            if (child.repeats.isEmpty())
                entries.emplace_back(std::move(child.name), std::move(child.first));
            else
                entries.emplace_back(std::move(child.name), QVariant(std::move(child.repeats)));
        }
        return QVariant::fromValue(Record::fromDistinctEntries(std::move(entries)));
    }
    const QString text = element.text.trimmed();
    if (text.isEmpty())
        return {};
    return trim ? text : element.text;
}

void addChild(OpenElement &parent, QString name, QVariant content)
{
    parent.hasChildren = true;
    const auto found = parent.index.constFind(name);
    if (found == parent.index.constEnd()) {
        parent.index.insert(name, parent.children.size());
        parent.children.push_back(OpenElement::Child { std::move(name), std::move(content), {} });
        return;
    }
    OpenElement::Child &child = parent.children[*found];
    if (child.repeats.isEmpty())
        child.repeats.append(std::move(child.first));
    child.repeats.append(std::move(content));
}

} // namespace

std::optional<Record> xml_to_mapping(const QByteArray &document, const QSet<QString> &untrimmed)
{
    QXmlStreamReader reader(decode_utf8_dropping_invalid(document));
    // Names are taken as written; the lamps' documents declare no namespaces.
    reader.setNamespaceProcessing(false);

    std::vector<OpenElement> stack;
    std::optional<Record> result;
    std::size_t elements = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            // Lamps send no DOCTYPE; its entities could expand a small
            // document into gigabytes.
            return std::nullopt;
        case QXmlStreamReader::StartElement:
            if (stack.size() >= MAX_DEPTH || ++elements > XML_MAX_ELEMENTS)
                return std::nullopt;
            if (!stack.empty())
                stack.back().hasChildren = true;
            stack.push_back(OpenElement { reader.qualifiedName().toString(), {}, {}, false, {} });
            break;
        case QXmlStreamReader::Characters:
            // Text between child elements (mixed content) is dropped in contentOf.
            if (!stack.empty() && !stack.back().hasChildren) {
                if (stack.back().text.size() + reader.text().size() > XML_MAX_TEXT)
                    return std::nullopt;
                stack.back().text += reader.text();
            }
            break;
        case QXmlStreamReader::EndElement: {
            if (stack.empty())
                break;
            OpenElement element = std::move(stack.back());
            stack.pop_back();
            QVariant content = contentOf(element, !untrimmed.contains(element.name));
            if (stack.empty())
                result = Record { { element.name, content } };
            else
                addChild(stack.back(), std::move(element.name), std::move(content));
            break;
        }
        default:
            // Attributes, comments and processing instructions carry nothing we read.
            break;
        }
    }
    if (reader.hasError() || !result)
        return std::nullopt;
    return result;
}
