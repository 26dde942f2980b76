#include "generic/xml_mapping.h"

#include "generic/utf8_text.h"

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
struct OpenElement {
    QString name;
    Record children;
    bool hasChildren = false;
    QString text;
};

QVariant contentOf(OpenElement &element)
{
    if (element.hasChildren)
        return QVariant::fromValue(element.children);
    const QString text = element.text.trimmed();
    if (text.isEmpty())
        return {};
    return text;
}

void addChild(OpenElement &parent, const QString &name, const QVariant &content)
{
    parent.hasChildren = true;
    if (!parent.children.contains(name)) {
        parent.children.set(name, content);
        return;
    }
    // Element contents are Records, texts or absent, never lists: a list here
    // can only be an earlier repetition of the same name.
    QVariant existing = parent.children.value(name);
    QVariantList list;
    if (existing.metaType() == QMetaType::fromType<QVariantList>())
        list = existing.toList();
    else
        list.append(existing);
    list.append(content);
    parent.children.set(name, list);
}

} // namespace

std::optional<Record> xml_to_mapping(const QByteArray &document)
{
    QXmlStreamReader reader(decode_utf8_dropping_invalid(document));
    // Names are taken as written; the lamps' documents declare no namespaces.
    reader.setNamespaceProcessing(false);

    std::vector<OpenElement> stack;
    std::optional<Record> result;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (stack.size() >= MAX_DEPTH)
                return std::nullopt;
            if (!stack.empty())
                stack.back().hasChildren = true;
            stack.push_back(OpenElement { reader.qualifiedName().toString(), {}, false, {} });
            break;
        case QXmlStreamReader::Characters:
            // Text between child elements (mixed content) is dropped in contentOf.
            if (!stack.empty() && !stack.back().hasChildren)
                stack.back().text += reader.text();
            break;
        case QXmlStreamReader::EndElement: {
            if (stack.empty())
                break;
            OpenElement element = std::move(stack.back());
            stack.pop_back();
            const QVariant content = contentOf(element);
            if (stack.empty())
                result = Record { { element.name, content } };
            else
                addChild(stack.back(), element.name, content);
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
