#pragma once
// Form and query decoding of the customer pages (a "+" is a blank, %XX a
// byte, UTF-8 text), and escaping of data before it enters a page.

#include <QByteArray>
#include <QHash>
#include <QString>

namespace kiostar::customer {

/// One name or value of a form: "+" -> blank, "%XX" -> the byte; a "%" not
/// followed by two hex digits stays as it is. The bytes are read as UTF-8.
QString DecodeFormComponent(const QByteArray& encoded);

/// "a=1&b=x+y" -> {a: "1", b: "x y"}. The first occurrence of a name wins;
/// empty names are skipped.
QHash<QString, QString> ParseForm(const QByteArray& encoded);

/// A path as the browser sent it, %XX decoded (a "+" stays a "+"); nothing
/// when it decodes to a NUL or to bytes that are not UTF-8.
bool DecodePath(const QByteArray& encoded, QString* path);

/// Text made safe inside HTML text and quoted attributes: & < > " ' and
/// also "%", so data can never form a placeholder of the page templates.
QString HtmlEscape(const QString& text);

/// An integer written in decimal with an optional sign and nothing else.
bool ParseInteger(const QString& text, int* value);

} // namespace kiostar::customer
