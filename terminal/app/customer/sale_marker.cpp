#include "kiostar/customer/sale_marker.h"

#include "kv/log.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kiostar::customer {

namespace {

constexpr qint64 kMaxMarkerSize = 4096;

bool parseNumber(const QByteArray& text, qint64* out)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < 0 || text.startsWith('+') || text.startsWith(' '))
        return false;
    *out = v;
    return true;
}

} // namespace

QString SaleMarkerPath(const QString& programFolder)
{
    return programFolder + QStringLiteral("Data/SaleInProgress");
}

kv::WriteResult SaleMarkerFile::write(const SaleMarker& marker) const
{
    QDir().mkpath(QFileInfo(path_).absolutePath());
    // The code is percent-encoded: whatever a prefix holds, it stays one line.
    const QByteArray text = "account " + QByteArray::number(marker.accountId) + "\ncode " +
                            marker.code.toUtf8().toPercentEncoding() + "\ninvoice " +
                            QByteArray::number(marker.invoiceId) + "\ncash " + (marker.cash ? "1" : "0") +
                            "\ncash-before " + QByteArray::number(qint64(marker.cashBefore)) + "\n" +
                            (marker.charge ? "charge " + QByteArray::number(quint64(marker.charge)) + "\n"
                                           : QByteArray());
    return kv::writeFileAtomic(path_.toStdString(), std::string_view(text.constData(), std::size_t(text.size())),
                               0600);
}

std::optional<SaleMarker> SaleMarkerFile::read() const
{
    QFile f(path_);
    if (!f.exists())
        return std::nullopt;
    SaleMarker m;
    bool ok = f.open(QIODevice::ReadOnly) && f.size() <= kMaxMarkerSize;
    int seen = 0;
    if (ok) {
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (const QByteArray& line : lines) {
            if (line.isEmpty())
                continue;
            const qsizetype space = line.indexOf(' ');
            const QByteArray key = line.left(space);
            const QByteArray value = space < 0 ? QByteArray() : line.mid(space + 1);
            qint64 n = 0;
            if (key == "account" && parseNumber(value, &n) && n > 0) {
                m.accountId = n;
                seen |= 1;
            } else if (key == "code" && !value.isEmpty()) {
                m.code = QString::fromUtf8(QByteArray::fromPercentEncoding(value));
                seen |= 2;
            } else if (key == "invoice" && parseNumber(value, &n)) {
                m.invoiceId = n;
                seen |= 4;
            } else if (key == "cash" && (value == "0" || value == "1")) {
                m.cash = value == "1";
                seen |= 8;
            } else if (key == "cash-before" && parseNumber(value, &n)) {
                m.cashBefore = n;
                seen |= 16;
            } else if (key == "charge" && parseNumber(value, &n) && n > 0) {
                // Card sales only; markers of cash sales have none.
                m.charge = uint64_t(n);
            } else {
                ok = false;
                break;
            }
        }
    }
    if (ok && seen == 31)
        return m;
    f.close();
    const std::string aside = kv::keepAside(path_.toStdString());
    kv::log::error("The record of an unfinished sale " + path_.toStdString() + " is damaged; kept aside as " + aside +
                   ": check the last sale of the sale log by hand");
    return std::nullopt;
}

bool SaleMarkerFile::remove() const
{
    if (QFile::remove(path_) || !QFile::exists(path_))
        return true;
    kv::log::error("The record of the sale in progress " + path_.toStdString() + " cannot be removed: " +
                   std::strerror(errno));
    return false;
}

SaleResolution ResolveSale(const SaleMarker& marker, bool committed, qint64 lastCashSale, int64_t cashNow,
                           bool ticketHeld)
{
    SaleResolution r;
    if (!committed)
        return r;   // rolled back: nothing was sold, the credit stays
    if (marker.cash && lastCashSale != marker.accountId) {
        // The credit the sale spent is taken off; it is never zeroed: coins
        // credited since the terminal stopped (the acceptors' buffer, the
        // customer inserting more while the database was away) stay. The
        // sale spends exactly the total it read before its marker (credits
        // booked while it ran stay), so that total is what it spent.
        r.cashTotal = std::max<int64_t>(0, cashNow - marker.cashBefore);
    }
    r.printAgain = !ticketHeld;
    return r;
}

} // namespace kiostar::customer
