#pragma once

#include <QString>
#include <optional>

// Checks of the names and light values an operator gives a lamp, shared by the
// forms and by commissioning plans, so both refuse the same input.
class LampInput final {
public:
    static constexpr int INTENSITY_MAX = 1000;

    // The lamp's tag documents cannot hold these; the name fields drop them while typing.
    static bool isForbiddenNameChar(QChar c) { return c == u'<' || c == u'>' || c == u'|'; }
    static QString withoutForbidden(const QString &text);
    // Why a name cannot go to a lamp as it stands, or nothing.
    static std::optional<QString> nameProblem(const QString &name);

    // A typed group name as a lamp tag can carry it: trimmed, without the forbidden characters.
    static QString cleanGroupName(const QString &typed);

    // A whole number in decimal with an optional sign and blanks around it; nothing otherwise.
    static std::optional<qlonglong> parseWhole(const QString &text);
    // One channel value, 0 to INTENSITY_MAX; nothing for anything else.
    static std::optional<int> intensity(const QString &text);
};
