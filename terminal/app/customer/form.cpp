/*
 * Decodes URL-encoded form data and request paths into Unicode text, escapes text for HTML, and
 * checks integer fields. Form fields and paths both go through the local percentDecode, which
 * treats '+' as a blank only in form data.
 */
#include "kiostar/customer/form.h"

#include "kv/hex.h"

#include <QStringDecoder>

namespace kiostar::customer {

namespace {

// A '%' is decoded only when two hex digits follow it; otherwise it is copied as is, so "%4" or
// "%zz" stay literal.
QByteArray percentDecode(const QByteArray& in, bool plusIsBlank)
{
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+' && plusIsBlank) {
            out += ' ';
        } else if (c == '%' && i + 2 < in.size() + 0 && kv::hexValue(in[i + 1]) >= 0 && kv::hexValue(in[i + 2]) >= 0) {
            out += char(kv::hexValue(in[i + 1]) * 16 + kv::hexValue(in[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

QString DecodeFormComponent(const QByteArray& encoded)
{
    return QString::fromUtf8(percentDecode(encoded, true));
}

QHash<QString, QString> ParseForm(const QByteArray& encoded)
{
    QHash<QString, QString> values;
    for (const QByteArray& pair : encoded.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        const QString name = DecodeFormComponent(eq < 0 ? pair : pair.left(eq));
        // Empty names are skipped, and a repeated name keeps its first value: "a=1&a=2" gives a=1.
        if (name.isEmpty() || values.contains(name))
            continue;
        // A pair without '=' is stored with a null QString value.
        values.insert(name, eq < 0 ? QString() : DecodeFormComponent(pair.mid(eq + 1)));
    }
    return values;
}

// Fails on an embedded NUL or invalid UTF-8, and leaves *path unchanged in that case.
bool DecodePath(const QByteArray& encoded, QString* path)
{
    const QByteArray bytes = percentDecode(encoded, false);
    if (bytes.contains('\0'))
        return false;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(bytes);
    if (utf8.hasError())
        return false;
    *path = text;
    return true;
}

QString HtmlEscape(const QString& text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&#39;"); break;
        // '%' is escaped too, so escaped text never contains a raw '%'.
        case '%': out += QLatin1String("&#37;"); break;
        default: out += c;
        }
    }
    return out;
}

bool ParseInteger(const QString& text, int* value)
{
    // At most 12 characters, with an optional leading sign. toInt still rejects values outside
    // int's range, such as "99999999999".
    if (text.isEmpty() || text.size() > 12)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (!text[i].isDigit() && !(i == 0 && (text[i] == u'-' || text[i] == u'+')) )
            return false;
    bool ok = false;
    const int v = text.toInt(&ok);
    if (ok)
        *value = v;
    return ok;
}

} // namespace kiostar::customer
