#include "core/lamp_input.h"

using namespace Qt::StringLiterals;

QString LampInput::withoutForbidden(const QString &text)
{
    QString clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        if (!isForbiddenNameChar(c))
            clean.append(c);
    }
    return clean;
}

std::optional<QString> LampInput::nameProblem(const QString &name)
{
    for (const QChar c : name) {
        if (isForbiddenNameChar(c))
            return u"'<', '>' and '|' cannot be part of a lamp name"_s;
    }
    return std::nullopt;
}

QString LampInput::cleanGroupName(const QString &typed)
{
    return withoutForbidden(typed).trimmed();
}

std::optional<qlonglong> LampInput::parseWhole(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    qsizetype start = 0;
    if (trimmed.front() == u'+' || trimmed.front() == u'-')
        start = 1;
    if (start == trimmed.size() || trimmed.size() - start > 18)
        return std::nullopt;
    for (qsizetype i = start; i < trimmed.size(); ++i) {
        if (trimmed.at(i) < u'0' || trimmed.at(i) > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const qlonglong number = trimmed.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return number;
}

std::optional<int> LampInput::intensity(const QString &text)
{
    const std::optional<qlonglong> number = parseWhole(text);
    if (!number || *number < 0 || *number > INTENSITY_MAX)
        return std::nullopt;
    return int(*number);
}
