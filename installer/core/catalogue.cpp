/*
 * Lists, for each install flow, the payload items it writes: each row pairs an item name with a
 * file path relative to a target folder, plus flags for skipping existing files, keeping the file
 * private, or unzipping it. catalogueItems merges every flow's rows into one list with no repeats,
 * which missingItems and checkPayload compare against a payload. writeCatalogueRow writes one row
 * through a shared TResourceExport, or from the operator's certificate folder for the certificate
 * items, and may then unzip the written archive. readInstallerSettings supplies that certificate
 * folder, the gateway's cards and the unzip size limit from an INI file.
 */
#include "installer/catalogue.h"

#include "kv/atomic_file.h"
#include "kv/log.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>

namespace installer {
namespace {

// Rows land in the café folder unless told otherwise, and every other flag keeps CatalogueRow's
// default, so the helpers below only change the one field they are named for.
CatalogueRow row(const char* item, const QString& file, Folder folder = Folder::Cafe)
{
    CatalogueRow r;
    r.item = QString::fromLatin1(item);
    r.file = file;
    r.folder = folder;
    return r;
}

// writeCatalogueRow returns KeptExisting, without writing, when the target file already exists.
CatalogueRow absent(CatalogueRow r)
{
    r.onlyWhenAbsent = true;
    return r;
}

// into is relative to the row's folder, because writeCatalogueRow joins it to the same base as the
// file; create is passed on to unzipArchive.
CatalogueRow unpacked(CatalogueRow r, const QString& into, bool create)
{
    r.unpackInto = into;
    r.createUnpackFolder = create;
    return r;
}

// Item numbers follow the names' order from 50, so FILE50 is Language/English.txt and FILE52 is
// Language/Italiano.txt; the server and client flows share this set.
void addLanguages(std::vector<CatalogueRow>& rows)
{
    const char* names[] = {"English", "Arabic", "Italiano", "Farsi", "French"};
    for (int i = 0; i < 5; ++i)
        rows.push_back(row(QByteArray("FILE" + QByteArray::number(50 + i)).constData(),
                           QStringLiteral("Language/%1.txt").arg(QLatin1String(names[i]))));
}

// Each number n becomes the item name "FILE<n>", so {600, "Counter"} gives FILE600 named Counter.
std::vector<NamedItem> named(std::initializer_list<std::pair<int, const char*>> list)
{
    std::vector<NamedItem> out;
    for (const auto& [n, name] : list)
        out.push_back({QStringLiteral("FILE%1").arg(n), QString::fromUtf8(name)});
    return out;
}

} // namespace

const std::vector<NamedItem>& skins()
{
    // Built once on first call, so callers may keep the returned reference.
    static const auto list = named({{600, "Counter"}, {601, "Clean"}, {602, "Minimal"}, {603, "Small Black"},
                                    {604, "Small Win7"}, {605, "Small Gray"}, {606, "Small Green"}, {607, "Quad"},
                                    {610, "City"}, {611, "ThrillMe"}, {612, "Template"}, {613, "Stealth"}});
    return list;
}

const std::vector<NamedItem>& cafeTemplates()
{
    // 270 appears here and in the point-of-sale list too; catalogueItems keeps a single entry for
    // it.
    static const auto list = named({
        {150, "Accounts - Default"}, {151, "Accounts - Default Narrow"}, {152, "Accounts - Default With Bill"},
        {153, "Accounts - Orange Narrow"}, {154, "Accounts - Red Narrow"}, {155, "Accounts - Blue Wide"},
        {156, "Accounts - Clean Wide"}, {157, "Accounts - Counter Wide"}, {158, "Accounts - Classic"},
        {159, "Accounts - Classic With Bill"}, {160, "Accounts - Classic Small"},
        {161, "Accounts - Single Column - Classic With Bill"}, {162, "Accounts - Default Wide"},
        {163, "Accounts - Tiny 1"}, {164, "Accounts - Tiny 2"}, {165, "Accounts - Tickets - Blue Wide"},
        {166, "Accounts - Tickets - Default"}, {167, "Accounts - Tickets - Red Narrow"},
        {168, "Accounts - Tickets - Single Column"}, {170, "Accounts - Refilled - Default"},
        {175, "Accounts - PostPaid - Default"}, {180, "Receipt - Classic"}, {181, "Receipt - Clean"},
        {182, "Receipt - Default"}, {190, "Refill - Blue Wide"}, {191, "Refill - Clean"},
        {192, "Refill - Default"}, {193, "Refill - Single Column - Classic With Bill"},
        {200, "Statistics - Reports"}, {201, "Statistics - Stats"}, {202, "Print - Accounts"},
        {203, "Statistics - URL"}, {204, "Statistics - Log"}, {205, "Statistics - Connection Log"},
        {206, "Statistics - Bills"}, {207, "Statistics - Items"}, {208, "Print - Account"},
        {209, "Statistics - Application All Applications Hour"},
        {210, "Statistics - Application All Computers By Hour"}, {211, "Statistics - Application Log"},
        {212, "Statistics - Application Summary Per Account"}, {213, "Statistics - Application Summary Per IP"},
        {214, "Statistics - Application Summary Per MAC"},
        {215, "Statistics - Application Top Applications By Date"},
        {216, "Statistics - Application Top Applications Summary"},
        {217, "Statistics - Application Top Computers By Date"},
        {218, "Statistics - Application Top Computers Summary"}, {219, "Statistics - Phone Stats"},
        {220, "Statistics - Usage Report"}, {221, "Statistics - Computer Applications Daily"},
        {222, "Statistics - Computer Applications Date Range"}, {223, "Statistics - Computer Download Daily"},
        {224, "Statistics - Computer Download Date Range"}, {225, "Statistics - Computer Errors Daily"},
        {226, "Statistics - Computer Errors Date Range"}, {227, "Statistics - Computer Reboots Daily"},
        {228, "Statistics - Computer Reboots Date Range"}, {229, "Statistics - Computer Runtime Daily"},
        {230, "Statistics - Computer Runtime Date Range"}, {231, "Statistics - Computer Sales Daily"},
        {232, "Statistics - Computer Sales Date Range"}, {233, "Statistics - Computer Sessions Daily"},
        {234, "Statistics - Computer Sessions Date Range"}, {235, "Statistics - Computer Shutdowns Daily"},
        {236, "Statistics - Computer Shutdowns Date Range"}, {237, "Statistics - Computer Upload Daily"},
        {238, "Statistics - Computer Upload Date Range"}, {239, "Statistics - Computer Usage Daily"},
        {240, "Statistics - Computer Usage Date Range"}, {241, "Print - AccountsExport"},
        {242, "Print - Accounts Export"}, {270, "POS Shift Manager - Default"},
    });
    return list;
}

const std::vector<NamedItem>& pointOfSaleTemplates()
{
    static const auto list = named({
        {250, "POS Invoice - Default"}, {251, "POS Invoice - All"}, {252, "POS Invoice - Invoice"},
        {260, "POS Price List - Default"}, {270, "POS Shift Manager - Default"}, {280, "POS Stock - Default"},
        {281, "POS Top Item Categories - Default"}, {282, "POS Top Vendors - Default"},
        {283, "POS Top Payments - Default"}, {284, "POS Top Customers - Default"},
        {285, "POS Top Employees - Default"}, {286, "POS Top Products - Default"},
    });
    return list;
}

std::vector<CatalogueRow> serverRows()
{
    std::vector<CatalogueRow> rows{
        row("FILE1", "BRWServer.exe"),
        row("FILE2", "Quorlen.dll"),
        row("FILE29", "KDBConfigurator.exe"),
        row("FILE13", "ndisapi.dll"),
        row("FILE7", "libeay32.dll"),
        row("FILE8", "SSLeay32.dll"),
        absent(row("FILE9", "GdiPlus.dll")),
        row("FILE10", "Dellisor.dll"),
        absent(row("FILE33", "des.dll")),
        row("FILE24", "KQRoot.pem"),
        row("FILE25", "KQRootCert.pem"),
        row("FILE26", "KQRootKey.pem"),
    };
    // back() is FILE26, KQRootKey.pem, only while nothing has been appended yet: marking it secret
    // makes writeCatalogueRow write it with mode 0600, so this must stay before addLanguages.
    rows.back().secret = true;
    addLanguages(rows);
    rows.push_back(unpacked(row("FILE90", "www/Themes/Default.zip"), "www/Themes/Default/", true));
    rows.push_back(unpacked(row("FILE580", "Sounds/Sounds.zip"), "Sounds/", false));
    rows.push_back(row("FILE800", "Files/Calls.KSkype"));
    rows.push_back(row("FILE801", "Files/Detail.KSkype"));
    rows.push_back(row("FILE802", "Files/Master.KSkype"));
    // The server keeps each skin as its zip file; the client flow below unpacks the same items
    // into one folder per skin.
    for (const NamedItem& s : skins())
        rows.push_back(row(s.item.toLatin1().constData(), QStringLiteral("Skins/Skins/%1.zip").arg(s.name)));
    for (const NamedItem& t : cafeTemplates())
        rows.push_back(row(t.item.toLatin1().constData(), QStringLiteral("Templates/%1.fr3").arg(t.name)));
    return rows;
}

std::vector<CatalogueRow> driverRows(DriverVariant variant)
{
    switch (variant) {
    case DriverVariant::Wow64:
        // FILE11 and FILE12 are shared with Nt6x86; only the driver, catalogue and tool items
        // differ between the two variants.
        return {row("FILE16", "ndiskw.sys"), row("FILE11", "ndiskw.inf"), row("FILE12", "ndiskw_m.inf"),
                row("FILE18", "ndiskwX64.cat"), row("FILE20", "snetcfg.exe")};
    case DriverVariant::Nt6x86:
        return {row("FILE15", "ndiskw.sys"), row("FILE11", "ndiskw.inf"), row("FILE12", "ndiskw_m.inf"),
                row("FILE17", "ndiskwX86.cat"), row("FILE19", "snetcfg.exe")};
    // Nt5 and Nt4 get the same single row, written into the system folder only when absent.
    case DriverVariant::Nt5:
    case DriverVariant::Nt4:
        return {absent(row("FILE21", "Drivers/ndiskw.sys", Folder::System))};
    case DriverVariant::Win9x:
        return {row("FILE30", "ibizpay3.dll"), row("FILE31", "ipworks8.dll"), row("FILE32", "ibizpaypal2.dll"),
                absent(row("FILE14", "NDISKW.VxD", Folder::System))};
    }
    // Reached only for a value outside the enum; such a variant installs nothing.
    return {};
}

std::vector<CatalogueRow> autoUpdateRows()
{
    return {row("FILE3", "Files/Updates/BRWCore.exe"), row("FILE4", "Files/Updates/BRWLogin.exe"),
            row("FILE5", "Files/Updates/BRWMenu.exe"), row("FILE480", "Files/Updates/KPrintAgent.exe"),
            row("FILE500", "Files/Updates/KRemoteHost.exe")};
}

std::vector<CatalogueRow> remoteSupportRows()
{
    return {absent(row("FILE502", "KRemoteSupport.exe", Folder::RemoteSupport)),
            absent(row("FILE501", "VideoDriver.zip", Folder::RemoteSupport))};
}

std::vector<CatalogueRow> clientRows()
{
    std::vector<CatalogueRow> rows{
        row("FILE3", "BRWCore.exe"),
        row("FILE4", "BRWLogin.exe"),
        row("FILE5", "BRWMenu.exe"),
        row("FILE35", "DisableTaskMgr.exe"),
        absent(row("FILE9", "GdiPlus.dll")),
        absent(row("FILE33", "des.dll")),
        absent(row("FILE34", "KFlash.dll")),
    };
    addLanguages(rows);
    rows.push_back(row("FILE480", "KPrintAgent.exe"));
    rows.push_back(absent(row("FILE10", "Dellisor.dll")));
    rows.push_back(row("FILE500", "KRemoteHost.exe"));
    // unpackLate makes writeCatalogueRow write the zip but skip unzipping it, leaving the
    // unpacking to whoever calls it later.
    CatalogueRow video = unpacked(row("FILE501", "Files/VideoDriver.zip"), "Files/VideoDriver/", true);
    video.unpackLate = true;
    rows.push_back(video);
    rows.push_back(row("FILE540", "Kiostar.exe"));
    rows.push_back(unpacked(row("FILE49", "Skins/XML/MENU0000.zip"), "Skins/XML/", false));
    rows.push_back(unpacked(row("FILE580", "Sounds/Sounds.zip"), "Sounds/", false));
    rows.push_back(unpacked(row("FILE590", "Skins/Images/AppImages.zip"), "Skins/Images/", false));
    for (const NamedItem& s : skins())
        rows.push_back(unpacked(row(s.item.toLatin1().constData(), QStringLiteral("Skins/Skins/%1.zip").arg(s.name)),
                                QStringLiteral("Skins/Skins/%1/").arg(s.name), true));
    rows.push_back(unpacked(row("FILE680", "Skins/Browser/Black.zip"), "Skins/Browser/Black/", true));
    return rows;
}

std::vector<CatalogueRow> databaseServerRows()
{
    // KDBServer.exe is written only when no process of that name runs; the
    // install checks that, so the row itself carries no condition.
    return {row("FILE28", "KDBServer.exe", Folder::Database), row("FILE29", "KDBConfigurator.exe", Folder::Database)};
}

std::vector<CatalogueRow> pointOfSaleRows()
{
    std::vector<CatalogueRow> rows{
        row("FILE700", "KPOS.exe", Folder::PointOfSale),
        absent(row("FILE9", "GdiPlus.dll", Folder::PointOfSale)),
        absent(row("FILE33", "des.dll", Folder::PointOfSale)),
    };
    // Numbered from 710 in this order, so FILE711 is Language/Srpski.txt; this set differs from
    // the café one.
    const char* languages[] = {"English", "Srpski", "Arabic", "Italiano"};
    for (int i = 0; i < 4; ++i)
        rows.push_back(row(QByteArray("FILE" + QByteArray::number(710 + i)).constData(),
                           QStringLiteral("Language/%1.txt").arg(QLatin1String(languages[i])), Folder::PointOfSale));
    for (const NamedItem& t : pointOfSaleTemplates())
        rows.push_back(row(t.item.toLatin1().constData(), QStringLiteral("Templates/%1.fr3").arg(t.name),
                           Folder::PointOfSale));
    rows.push_back(unpacked(row("FILE580", "Sounds/Sounds.zip", Folder::PointOfSale), "Sounds/", false));
    return rows;
}

// Collects every item any flow can write, once, ordered by its number rather than by flow.
std::vector<CatalogueItem> catalogueItems()
{
    std::map<int, CatalogueItem> items;
    auto add = [&](const std::vector<CatalogueRow>& rows) {
        for (const CatalogueRow& r : rows) {
            // mid(4) drops the "FILE" prefix, so "FILE166" gives 166 as the key.
            const int n = r.item.mid(4).toInt();
            // try_emplace keeps the first row seen for an item, so FILE9 is reported with the
            // server's path GdiPlus.dll, not the point-of-sale one.
            items.try_emplace(n, CatalogueItem{r.item, r.file});
        }
    };
    add(serverRows());
    // Nt4 is left out because driverRows gives it exactly Nt5's rows.
    for (DriverVariant v : {DriverVariant::Wow64, DriverVariant::Nt6x86, DriverVariant::Nt5, DriverVariant::Win9x})
        add(driverRows(v));
    add(autoUpdateRows());
    add(remoteSupportRows());
    add(clientRows());
    add(databaseServerRows());
    add(pointOfSaleRows());
    std::vector<CatalogueItem> out;
    for (auto& [n, item] : items)
        out.push_back(item);
    return out;
}

const std::vector<Deliverable>& deliverables()
{
    auto d = [](const char* item, const char* file, const char* target) {
        return Deliverable{QString::fromLatin1(item), QString::fromLatin1(file), QString::fromLatin1(target)};
    };
    // Each entry is item, file, target; FILE19 and FILE20, the two variants' snetcfg items, both
    // map to quorlen-setup.
    static const std::vector<Deliverable> list{
        d("FILE2", "Quorlen.dll", "Quorlen"), d("FILE10", "Dellisor.dll", "Dellisor"),
        d("FILE540", "Kiostar.exe", "Kiostar"), d("FILE28", "kdb-server", "kdb-server"),
        // The gateway's set-up tool plays the driver tool.
        d("FILE19", "quorlen-setup", "quorlen-setup"), d("FILE20", "quorlen-setup", "quorlen-setup"),
        d("FILE29", "kdb-schema", "kdb-schema"),
        // The terminal prints its tickets from this file: the server install
        // writes it into the café folder too, where a client may run.
        d("FILE166", "Templates/Accounts - Tickets - Default.fr3", "Kiostar")};
    return list;
}

const QStringList& certificateItems()
{
    // writeCatalogueRow reads these three from the operator's certificate folder instead of the
    // payload when that folder is set.
    static const QStringList items{QStringLiteral("FILE24"), QStringLiteral("FILE25"), QStringLiteral("FILE26")};
    return items;
}

// Loads every item to find damaged ones, so the cost grows with the payload's size.
PayloadCheck checkPayload(const Payload& payload)
{
    PayloadCheck check;
    check.error = payload.error();
    check.missing = missingItems(payload);
    for (const PayloadItem& item : payload.items()) {
        QString why;
        if (!payload.load(item, &why))
            check.damaged << item.name + QStringLiteral(": ") + why;
    }
    // An empty payload is reported only when opening it gave no error of its own, so the first
    // cause is kept.
    if (check.error.isEmpty() && payload.items().empty())
        check.error = QStringLiteral("the payload holds no items");
    return check;
}

std::vector<CatalogueItem> missingItems(const Payload& payload)
{
    std::vector<CatalogueItem> missing;
    // Catalogue items are looked up under the EXECUTABLE type, as the exporter reads them.
    for (const CatalogueItem& item : catalogueItems())
        if (!payload.find(QStringLiteral("EXECUTABLE"), item.item))
            missing.push_back(item);
    // Publisher certificates are listed under their own type and reported with a made-up file name
    // from their index plus one, e.g. index 0 as Publisher1.cer.
    for (int i = 0; i < publisherCertificateItems.size(); ++i)
        if (!payload.find(QLatin1String(publisherCertificateType), publisherCertificateItems[i]))
            missing.push_back({publisherCertificateItems[i], QStringLiteral("Publisher%1.cer").arg(i + 1)});
    return missing;
}

QString Folders::path(Folder folder) const
{
    switch (folder) {
    case Folder::Cafe: return cafe;
    case Folder::Database: return database;
    case Folder::PointOfSale: return pointOfSale;
    case Folder::System: return system;
    case Folder::RemoteSupport: return remoteSupport;
    }
    // Reached only for a value outside the enum; the empty base then leaves the row's file as a
    // relative target.
    return {};
}

RowResult writeCatalogueRow(TResourceExport& resource, const CatalogueRow& row, const Folders& folders,
                            const InstallerSettings& settings)
{
    const QString& ownCertificateFolder = settings.certificateFolder;
    RowResult result;
    QString base = folders.path(row.folder);
    // Adds the separator only when missing, so a folder of /opt/cafe or /opt/cafe/ both give
    // /opt/cafe/Sounds/Sounds.zip.
    if (!base.isEmpty() && !base.endsWith(u'/'))
        base += u'/';
    result.target = base + row.file;
    if (row.onlyWhenAbsent && QFileInfo::exists(result.target)) {
        result.outcome = RowOutcome::KeptExisting;
        return result;
    }

    // 0 lets the exporter pick its usual mode; only secret rows ask for owner-only access.
    const mode_t mode = row.secret ? 0600 : 0;
    if (!ownCertificateFolder.isEmpty() && certificateItems().contains(row.item)) {
        // The operator's own certificate and key replace the carried ones.
        const QString source = ownCertificateFolder + u'/' + QFileInfo(row.file).fileName();
        std::string bytes;
        if (!kv::readFile(QFile::encodeName(source).toStdString(), bytes))
            throw ExportError("cannot read " + source.toStdString() + ": " + std::strerror(errno), errno);
        kv::WriteResult w = kv::writeFileAtomic(QFile::encodeName(result.target).toStdString(), bytes,
                                                mode ? mode : 0644);
        if (!w)
            throw ExportError(w.message, w.error);
        result.outcome = RowOutcome::Written;
        result.bytes = qint64(bytes.size());
        return result;
    }

    // The resource is shared across rows, so name, target, overwrite and mode are all set again
    // for each one.
    resource.setResourceName(row.item);
    resource.setExportFileName(result.target);
    resource.setOverwrite(true);
    resource.setFileMode(mode);
    qint64 written = 0;
    // The lambda captures the local written by reference, so it must be disconnected on every path
    // before this function returns.
    auto conn = QObject::connect(&resource, &TResourceExport::OnSuccess,
                                 [&written](QObject*, qint64 bytes) { written = bytes; });
    int code;
    try {
        code = resource.Execute();
    } catch (...) {
        QObject::disconnect(conn);
        // The mode is reset on the exception path as well, so a secret row's 0600 never carries
        // over to the next row written through the same resource.
        resource.setFileMode(0);
        throw;
    }
    QObject::disconnect(conn);
    resource.setFileMode(0);
    // Execute's 0 means written, 2 a damaged item, and any other code a missing one; only a
    // written row goes on to record its size and to unzip.
    switch (code) {
    case 0: result.outcome = RowOutcome::Written; break;
    case 2: result.outcome = RowOutcome::Damaged; return result;
    default: result.outcome = RowOutcome::Missing; return result;
    }
    result.bytes = written;
    // Unzips beside the file, under the same base, bounded by the configured limit, unless the row
    // is flagged for later unpacking.
    if (!row.unpackInto.isEmpty() && !row.unpackLate)
        result.unpacked = unzipArchive(result.target, base + row.unpackInto, row.createUnpackFolder,
                                       settings.maxUnpackedBytes);
    return result;
}

InstallerSettings readInstallerSettings(const QString& settingsFile)
{
    InstallerSettings out;
    // With no settings file every field keeps its default.
    if (!QFileInfo::exists(settingsFile))
        return out;
    QSettings settings(settingsFile, QSettings::IniFormat);
    out.certificateFolder = settings.value(QStringLiteral("Certificates/Folder")).toString();
    // One name or several, separated by commas or blanks. The INI reader
    // turns an unquoted "eth1, eth2" into a list of its own: every form is
    // read as the same text.
    const QVariant cards = settings.value(QStringLiteral("Gateway/Cards"));
    // A file that exists but cannot be parsed leaves the cards unknown instead of empty, and
    // records that as a problem.
    if (settings.status() != QSettings::NoError) {
        out.gatewayCardsProblem = settingsFile + QStringLiteral(" cannot be read: the gateway's cards are not known");
    } else if (cards.isValid() && cards.typeId() != QMetaType::QStringList && !cards.canConvert<QString>()) {
        out.gatewayCardsProblem = QStringLiteral("the setting Gateway/Cards of %1 is no list of network cards").arg(settingsFile);
    } else if (cards.isValid()) {
        // A list is joined with commas and then split on commas and blanks, so "eth1, eth2" in
        // either form gives eth1 and eth2; text like ", ," gives no card, and is reported as a
        // problem.
        const QString text = cards.typeId() == QMetaType::QStringList ? cards.toStringList().join(u',')
                                                                       : cards.toString();
        out.gatewayCards = text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
        if (out.gatewayCards.isEmpty() && !text.trimmed().isEmpty())
            out.gatewayCardsProblem = QStringLiteral("the setting Gateway/Cards of %1 (\"%2\") names no network card")
                                          .arg(settingsFile, text);
    }
    const QVariant limit = settings.value(QStringLiteral("Archives/MaxUnpackedBytes"));
    // Zero or text that is not a number keeps the default limit and only logs a warning.
    if (limit.isValid()) {
        bool ok = false;
        const quint64 bytes = limit.toString().trimmed().toULongLong(&ok);
        if (ok && bytes > 0)
            out.maxUnpackedBytes = bytes;
        else
            kv::log::warning(QStringLiteral("%1: Archives/MaxUnpackedBytes \"%2\" is not a positive number of bytes; "
                                            "using %3").arg(settingsFile, limit.toString()).arg(out.maxUnpackedBytes)
                                 .toStdString());
    }
    return out;
}

} // namespace installer
