#pragma once
// The ticket layout: our own XML template (file name "Accounts - Tickets -
// Default.fr3" in the program's Templates folder), and the built-in layout
// printed when that file is missing or unreadable.
//
// A template gives the page (A4 or a receipt roll), the size of one ticket
// and how many tickets go across the page, and text items placed inside the
// ticket box in millimetres. An item's text may hold fields written
// [Dataset."Field"] or [Dataset."Field":format] over the datasets
// "Reportdb_Accounts" (the account with its price plan) and
// "ReportDB_Invoice" (the invoice with its items), and [Date] / [Date:format]
// for the printing date. The items named "Memo43" and "Memo44" receive the
// ticket header and footer texts. Every field is checked when the template
// is loaded, so an unknown field fails at load, never at print.
//
// Format: "0.00" style patterns (only 0 # , .) format numbers with that many
// decimals; anything else is a date and time pattern of QLocale.

#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

namespace kiostar::tickets {

inline constexpr char kAccountsDataset[] = "Reportdb_Accounts";
inline constexpr char kInvoiceDataset[] = "ReportDB_Invoice";
inline constexpr char kHeaderItem[] = "Memo43";
inline constexpr char kFooterItem[] = "Memo44";
/// ProgramFolder-relative path of the shipped template.
inline constexpr char kTicketTemplateFile[] = "Templates/Accounts - Tickets - Default.fr3";

/// The field names each dataset offers (what the report queries select).
const QStringList& AccountFields();
const QStringList& InvoiceFields();

struct TextItem {
    QString name;
    QRectF box;            ///< millimetres, inside the ticket box
    QString text;          ///< may hold fields
    double fontSize = 9;   ///< points
    bool bold = false;
    Qt::Alignment align = Qt::AlignLeft | Qt::AlignTop;
};

struct TicketTemplate {
    QSizeF pageSize{210, 297};   ///< millimetres
    double margin = 10;          ///< millimetres, all sides
    QSizeF ticketSize{60, 85};   ///< millimetres
    int columns = 3;
    double gap = 3;              ///< millimetres between tickets
    bool frame = true;           ///< a thin box around each ticket
    QList<TextItem> items;

    /// The item named @p name, or null.
    TextItem* item(const QString& name);
};

struct TemplateLoad {
    TicketTemplate layout;
    /// Empty when the file was used; otherwise why the built-in layout is.
    QString problem;
};

/// Reads the template file; a missing, unreadable or invalid file gives the
/// built-in layout and says why in problem.
TemplateLoad LoadTicketTemplate(const QString& path);
/// Parses template text. False with @p error when it is not a valid template.
bool ParseTicketTemplate(const QByteArray& xml, TicketTemplate* out, QString* error);
/// Three tickets across an A4 page: header, code, plan, date, price, valid
/// until, footer.
TicketTemplate BuiltInTicketTemplate();

} // namespace kiostar::tickets
