/*
 * Reads a ticket layout, with sizes in millimetres, from XML into a TicketTemplate, and falls back
 * to a built-in layout when the file is missing, unreadable or invalid. ParseTicketTemplate checks
 * the root, page and ticket elements and every item. It fills a local template and copies it to
 * out only after all checks pass, so out is left untouched on failure. LoadTicketTemplate always
 * returns a usable layout and puts the reason for any fallback into problem. item finds a text
 * item by name, which the renderer uses to place the header and footer texts.
 */
#include "kiostar/tickets/ticket_template.h"
#include "kiostar/tickets/ticket_fields.h"
#include "kiostar/tickets/ticket_data.h"

#include <QFile>

#include <pugixml.hpp>

#include <cmath>

namespace kiostar::tickets {

TextItem* TicketTemplate::item(const QString& name)
{
    // Returns the first item with that name; later duplicates are never found. The pointer points
    // into items and becomes invalid once items grows.
    for (TextItem& i : items)
        if (i.name == name)
            return &i;
    return nullptr;
}

namespace {

// Reads a millimetre attribute, trimmed, from 0 to 5000: "12.5 " passes, while "-1", "abc" and
// non-finite values fail with a message in *error. A missing optional attribute returns true and
// leaves *out as it was, so the caller's default stays.
bool number(const pugi::xml_node& node, const char* name, double* out, QString* error, bool required = true)
{
    const pugi::xml_attribute a = node.attribute(name);
    if (!a) {
        if (required)
            *error = QStringLiteral("<%1> has no %2").arg(QString::fromUtf8(node.name()), QString::fromLatin1(name));
        return !required;
    }
    bool ok = false;
    const double v = QString::fromUtf8(a.value()).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < 0 || v > 5000) {
        *error = QStringLiteral("<%1 %2=\"%3\"> is not a size in millimetres")
                     .arg(QString::fromUtf8(node.name()), QString::fromLatin1(name), QString::fromUtf8(a.value()));
        return false;
    }
    *out = v;
    return true;
}

Qt::Alignment alignmentOf(const QString& text)
{
    // Any other value, including a missing attribute, gives left; the vertical alignment is always
    // top.
    Qt::Alignment h = Qt::AlignLeft;
    if (text == QLatin1String("center"))
        h = Qt::AlignHCenter;
    else if (text == QLatin1String("right"))
        h = Qt::AlignRight;
    return h | Qt::AlignTop;
}

} // namespace

bool ParseTicketTemplate(const QByteArray& xml, TicketTemplate* out, QString* error)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(xml.constData(), std::size_t(xml.size()));
    if (!parsed) {
        *error = QStringLiteral("not XML (%1 at byte %2)").arg(QString::fromUtf8(parsed.description())).arg(parsed.offset);
        return false;
    }
    // The element must be a top-level child of the document named ticket-template.
    const pugi::xml_node root = doc.child("ticket-template");
    if (!root) {
        *error = QStringLiteral("no <ticket-template> element");
        return false;
    }
    TicketTemplate t;
    // Any default items TicketTemplate may start with are cleared, so only the file's items are
    // drawn.
    t.items.clear();
    // A missing <page> is an empty node: its attributes read as missing, so a required width then
    // fails with an empty element name in the message.
    const pugi::xml_node page = root.child("page");
    // size="A4", in any letter case, sets 210 × 297 mm and ignores width and height.
    if (QString::fromUtf8(page.attribute("size").value()).compare(QLatin1String("A4"), Qt::CaseInsensitive) == 0) {
        t.pageSize = QSizeF(210, 297);
    } else {
        double w = 0, h = 0;
        if (!number(page, "width", &w, error) || !number(page, "height", &h, error))
            return false;
        t.pageSize = QSizeF(w, h);
    }
    // A missing margin keeps TicketTemplate's default.
    if (!number(page, "margin", &t.margin, error, false))
        return false;

    const pugi::xml_node ticket = root.child("ticket");
    double w = 0, h = 0;
    if (!number(ticket, "width", &w, error) || !number(ticket, "height", &h, error) ||
        !number(ticket, "gap", &t.gap, error, false))
        return false;
    t.ticketSize = QSizeF(w, h);
    // A missing columns attribute gives 1, and a missing frame attribute gives true.
    t.columns = ticket.attribute("columns").as_int(1);
    t.frame = ticket.attribute("frame").as_bool(true);
    if (t.columns < 1 || t.columns > 10) {
        *error = QStringLiteral("<ticket columns> must be 1 to 10");
        return false;
    }
    // The 0.01 mm slack lets a ticket fill the page exactly: on A4 with a 10 mm margin, a 190 mm
    // wide ticket passes. Only one ticket has to fit; rowsPerPage and the column count then decide
    // how many are placed.
    if (w < 1 || h < 1 || t.margin * 2 + w > t.pageSize.width() + 0.01 ||
        t.margin * 2 + h > t.pageSize.height() + 0.01) {
        *error = QStringLiteral("the ticket does not fit on the page");
        return false;
    }

    // Items are kept in document order, which is also the order they are drawn in.
    for (pugi::xml_node n = ticket.child("item"); n; n = n.next_sibling("item")) {
        TextItem item;
        item.name = QString::fromUtf8(n.attribute("name").value());
        double x = 0, y = 0, iw = 0, ih = 0;
        if (!number(n, "x", &x, error) || !number(n, "y", &y, error) || !number(n, "width", &iw, error) ||
            !number(n, "height", &ih, error) || !number(n, "font-size", &item.fontSize, error, false))
            return false;
        item.box = QRectF(x, y, iw, ih);
        item.bold = n.attribute("bold").as_bool(false);
        item.align = alignmentOf(QString::fromUtf8(n.attribute("align").value()));
        // child_value is the text directly inside <item>.
        item.text = QString::fromUtf8(n.child_value());
        QString fieldError;
        // Field references are checked at load time, so one bad reference rejects the whole
        // template.
        if (!CheckFields(item.text, &fieldError)) {
            *error = QStringLiteral("item %1: %2").arg(item.name, fieldError);
            return false;
        }
        t.items.push_back(item);
    }
    *out = t;
    return true;
}

TemplateLoad LoadTicketTemplate(const QString& path)
{
    TemplateLoad result;
    QFile f(path);
    if (!f.exists()) {
        result.layout = BuiltInTicketTemplate();
        result.problem = QStringLiteral("no ticket template %1: the built-in layout is printed").arg(path);
        return result;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        result.layout = BuiltInTicketTemplate();
        result.problem = QStringLiteral("ticket template %1 cannot be read (%2): the built-in layout is printed")
                             .arg(path, f.errorString());
        return result;
    }
    // A template is a few kilobytes; a huge file is not one.
    const QByteArray xml = f.read(1 << 20);
    QString error;
    if (!ParseTicketTemplate(xml, &result.layout, &error)) {
        // Any parse error replaces the layout with the built-in one; the reason is kept in
        // problem.
        result.layout = BuiltInTicketTemplate();
        result.problem =
            QStringLiteral("ticket template %1 is not valid (%2): the built-in layout is printed").arg(path, error);
    }
    return result;
}

TicketTemplate BuiltInTicketTemplate()
{
    // A4 with 3 columns of 60 × 85 mm tickets, a 10 mm margin and a 5 mm gap: 10 + 3 * 60 + 2 * 5
    // = 200 mm fits within 210.
    TicketTemplate t;
    t.pageSize = QSizeF(210, 297);
    t.margin = 10;
    t.ticketSize = QSizeF(60, 85);
    t.columns = 3;
    t.gap = 5;
    // Every item is 54 mm wide at x = 3 mm, centred horizontally unless align is given. The brace
    // initialiser follows TextItem's member order: name, box, text, font size, bold, align.
    auto add = [&](const char* name, double y, double h, const char* text, double size, bool bold,
                   Qt::Alignment align = Qt::AlignHCenter | Qt::AlignTop) {
        t.items.push_back({QString::fromLatin1(name), QRectF(3, y, 54, h), QString::fromUtf8(text), size, bold, align});
    };
    // Items with empty text draw nothing unless their text is filled in before rendering.
    add("Memo43", 3, 14, "", 8, false);
    add("LabelTicket", 18, 5, "Ticket", 8, false);
    // Bracketed references are expanded by ExpandFields for each account when the ticket is drawn.
    add("MemoTicket", 23, 8, "[Reportdb_Accounts.\"Account\"]", 14, true);
    add("MemoPlan", 33, 9, "[Reportdb_Accounts.\"Description\"]", 9, false);
    add("MemoDate", 43, 5, "Printed: [Date]", 8, false, Qt::AlignLeft | Qt::AlignTop);
    add("MemoPrice", 48, 5, "Price: [Reportdb_Accounts.\"Price\":0.00]", 8, false, Qt::AlignLeft | Qt::AlignTop);
    add("MemoExpire", 53, 5, "Valid until: [Reportdb_Accounts.\"Expire\"]", 8, false,
        Qt::AlignLeft | Qt::AlignTop);
    add("Memo44", 62, 20, "", 8, false);
    return t;
}

} // namespace kiostar::tickets
