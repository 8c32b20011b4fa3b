#pragma once
// Lays tickets out on pages and writes them as PDF (QPainter onto
// QPdfWriter, in memory): one ticket per account row, across the page,
// then down, then onto the next page. Needs a QGuiApplication (fonts).

#include "kiostar/tickets/ticket_fields.h"
#include "kiostar/tickets/ticket_template.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

namespace kiostar::tickets {

struct TicketTexts {
    QStringList header;  ///< Memo43
    QStringList footer;  ///< Memo44
};

/// The PDF of the tickets of @p accounts; empty (no pages) without accounts.
QByteArray RenderTicketsPdf(TicketTemplate layout, const QList<Row>& accounts, const Row& invoice,
                            const TicketTexts& texts, const QDateTime& now, const QLocale& locale);

/// How many tickets one page holds.
int TicketsPerPage(const TicketTemplate& layout);

} // namespace kiostar::tickets
