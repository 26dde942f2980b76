/*
 * Collects the version texts of Qt, curl, libzip, OpenSSL and the embedded font and fills them
 * into the label of the about box. The label's text from the form is itself the template, so the
 * constructor can fill it just once, after setupUi. The font version comes from fontVersion, which
 * loads the resource and lets nameTableEntry walk the font's binary tables. Input that is cut
 * short or unreadable gives an empty text, not an error.
 */
#include "gui/dialogs/about_window.h"

#include "core/logging.h"
#include "ui_about_window.h"

#include <QFile>
#include <QSslSocket>
#include <QtEndian>
#include <curl/curl.h>
#include <optional>
#include <zip.h>

namespace {

// One name of a TrueType/OpenType "name" table (nameID 5 is the version).
QString nameTableEntry(const QByteArray &font, quint16 wanted)
{
    // Font numbers are big-endian. Both readers check the range first, so an offset taken from a
    // damaged font yields nothing and does not read past the data.
    const auto u16 = [&font](qsizetype at) -> std::optional<quint16> {
        if (at < 0 || at + 2 > font.size())
            return std::nullopt;
        return qFromBigEndian<quint16>(font.constData() + at);
    };
    const auto u32 = [&font](qsizetype at) -> std::optional<quint32> {
        if (at < 0 || at + 4 > font.size())
            return std::nullopt;
        return qFromBigEndian<quint32>(font.constData() + at);
    };
    const std::optional<quint16> tables = u16(4);
    if (!tables)
        return {};
    qsizetype name = -1;
    for (int t = 0; t < *tables; ++t) {
        // The table directory starts at byte 12 with 16 bytes per entry, so entry 2 is at 44. The
        // check covers the whole entry, which is why the u32 below is dereferenced untested.
        const qsizetype record = 12 + 16 * t;
        if (record + 16 > font.size())
            return {};
        if (font.mid(record, 4) == "name")
            name = qsizetype(*u32(record + 8));
    }
    // Without a "name" table, name is still -1 and these reads hit the file header; the test for
    // name < 0 discards them.
    const std::optional<quint16> count = u16(name + 2);
    const std::optional<quint16> strings = u16(name + 4);
    if (name < 0 || !count || !strings)
        return {};
    for (int r = 0; r < *count; ++r) {
        const qsizetype record = name + 6 + 12 * r;
        const std::optional<quint16> platform = u16(record);
        const std::optional<quint16> id = u16(record + 6);
        const std::optional<quint16> length = u16(record + 8);
        const std::optional<quint16> offset = u16(record + 10);
        if (!platform || !id || !length || !offset)
            return {};
        if (*id != wanted)
            continue;
        const qsizetype at = name + *strings + *offset;
        if (at + *length > font.size())
            return {};
        const QByteArray raw = font.mid(at, *length);
        // Platform 1 stores one byte per character; the others are read as big-endian UTF-16, two
        // bytes at a time, and an odd last byte is dropped.
        if (*platform == 1)
            return QString::fromLatin1(raw);
        QString text;
        for (qsizetype i = 0; i + 1 < raw.size(); i += 2)
            text += QChar(qFromBigEndian<quint16>(raw.constData() + i));
        return text;
    }
    return {};
}

// Where the log goes, for the credits text.
QString logText()
{
    const QString path = Logging::logFilePath();
    if (path.isEmpty())
        return QStringLiteral("The log goes to the console only.");
    return QStringLiteral("The log goes to the console and to %1.").arg(path.toHtmlEscaped());
}

} // namespace

AboutWindow::AboutWindow(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::AboutWindow>())
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);

    const curl_version_info_data *curl = curl_version_info(CURLVERSION_NOW);
    QString font = fontVersion(QStringLiteral(":/font/Roboto.ttf"));
    font.remove(QStringLiteral("Version "));
    // One arg() call with all texts replaces the placeholders in a single pass, so a "%1" inside
    // the log path stays as it is. The font text is cut at the first semicolon: "Version 1.2;
    // build 3" shows as "1.2".
    ui->label->setText(ui->label->text().arg(QString::fromLatin1(qVersion()),
                                             QString::fromLatin1(curl ? curl->version : "?"),
                                             QString::fromLatin1(zip_libzip_version()),
                                             QSslSocket::sslLibraryVersionString().remove(QStringLiteral("OpenSSL ")),
                                             font.section(QLatin1Char(';'), 0, 0), logText()));
}

AboutWindow::~AboutWindow() = default;

QString AboutWindow::fontVersion(const QString &resource)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return nameTableEntry(file.readAll(), 5);
}
