/*
 * Lays out one ticket per account on PDF pages, in the grid a TicketTemplate describes, and
 * returns the PDF bytes. All template sizes are millimetres. px turns them into device units at
 * kDpi, and rowsPerPage with TicketsPerPage decides how many tickets one page holds.
 * RenderTicketsPdf first writes the header and footer texts into their items. It then draws each
 * account's ticket in its slot and starts a new page once a page's slots are used up. Every item
 * other than the header and footer gets its fields expanded for that account.
 */
#include "kiostar/tickets/ticket_render.h"

#include <QBuffer>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <algorithm>
#include <cmath>

namespace kiostar::tickets {

namespace {

// Resolution given to the writer; every millimetre value passes through px with it, so the two
// must agree.
constexpr int kDpi = 300;

double px(double mm)
{
    // There are 25.4 mm per inch, so 10 mm at 300 dpi is 10 * 300 / 25.4 ≈ 118.1 device units.
    return mm * kDpi / 25.4;
}

int rowsPerPage(const TicketTemplate& t)
{
    const double usable = t.pageSize.height() - 2 * t.margin;
    // n tickets take n heights plus n - 1 gaps, so one extra gap is added before flooring. With
    // the built-in A4 layout, (297 - 20 + 5) / (85 + 5) = 3.13 gives 3 rows. The result is at
    // least 1, even for a ticket taller than the page.
    return std::max(1, int(std::floor((usable + t.gap) / (t.ticketSize.height() + t.gap))));
}

} // namespace

int TicketsPerPage(const TicketTemplate& layout)
{
    // The built-in layout gives 3 columns × 3 rows = 9 tickets per page.
    return layout.columns * rowsPerPage(layout);
}

// layout is a copy, so writing the header and footer texts into its items does not change the
// caller's template.
QByteArray RenderTicketsPdf(TicketTemplate layout, const QList<Row>& accounts, const Row& invoice,
                            const TicketTexts& texts, const QDateTime& now, const QLocale& locale)
{
    // No accounts yields an empty byte array rather than a PDF without pages.
    if (accounts.isEmpty())
        return {};
    // Header and footer go into their items when the layout has them; a
    // layout without them simply prints none.
    if (TextItem* header = layout.item(QString::fromLatin1(kHeaderItem)))
        header->text = texts.header.join(u'\n');
    if (TextItem* footer = layout.item(QString::fromLatin1(kFooterItem)))
        footer->text = texts.footer.join(u'\n');

    QBuffer out;
    out.open(QIODevice::WriteOnly);
    {
        // The writer and painter live in their own block: ending the painter there finishes the
        // PDF before out.data() is read.
        QPdfWriter writer(&out);
        writer.setResolution(kDpi);
        writer.setCreator(QStringLiteral("Kiostar"));
        writer.setTitle(QStringLiteral("Ticket"));
        // Page margins are zero because the template's margin is added in the slot arithmetic
        // below.
        writer.setPageLayout(QPageLayout(QPageSize(layout.pageSize, QPageSize::Millimeter), QPageLayout::Portrait,
                                         QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
        QPainter painter(&writer);
        const int perPage = TicketsPerPage(layout);
        QPen framePen(Qt::gray);
        framePen.setWidthF(px(0.2));
        for (qsizetype index = 0; index < accounts.size(); ++index) {
            // A page break comes before the first ticket of every later page: with 9 per page, at
            // index 9, 18 and so on.
            if (index > 0 && index % perPage == 0)
                writer.newPage();
            const int slot = int(index % perPage);
            // Slots fill row by row. With 3 columns, slot 4 is column 1, row 1, so left = 10 + 1 *
            // (60 + 5) = 75 mm in the built-in layout.
            const double left = layout.margin + (slot % layout.columns) * (layout.ticketSize.width() + layout.gap);
            const double top = layout.margin + (slot / layout.columns) * (layout.ticketSize.height() + layout.gap);
            if (layout.frame) {
                painter.setPen(framePen);
                painter.setBrush(Qt::NoBrush);
                // Frame of the ticket's full size, 0.2 mm wide in gray, unfilled.
                painter.drawRect(QRectF(px(left), px(top), px(layout.ticketSize.width()),
                                        px(layout.ticketSize.height())));
            }
            painter.setPen(Qt::black);
            for (const TextItem& item : layout.items) {
                QFont font(QStringLiteral("DejaVu Sans"));
                font.setPointSizeF(item.fontSize);
                font.setBold(item.bold);
                painter.setFont(font);
                // Item boxes are relative to the ticket's top-left corner, so the same item lands
                // in every slot.
                const QRectF box(px(left + item.box.x()), px(top + item.box.y()), px(item.box.width()),
                                 px(item.box.height()));
                // Header and footer already hold the joined texts and are drawn as they are; every
                // other item is expanded against this account's row, the invoice and the time
                // given.
                const QString text = item.name == QLatin1String(kHeaderItem) || item.name == QLatin1String(kFooterItem)
                                         ? item.text
                                         : ExpandFields(item.text, accounts[index], invoice, now, locale);
                // The item's alignment is combined with word wrap, so long text breaks into lines
                // within the box width.
                painter.drawText(box, int(item.align) | Qt::TextWordWrap, text);
            }
        }
    }
    return out.data();
}

} // namespace kiostar::tickets
