#pragma once
// The payload catalogue: which item each install writes, under which file
// name, into which folder, and under which condition. Each list is in the
// order its install writes it. File names are relative to their folder and
// use '/' as separator; folder values end with '/'.

#include "installer/resource_export.h"
#include "installer/unzip.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace installer {

enum class Folder { Cafe, Database, PointOfSale, System, RemoteSupport };

struct CatalogueRow {
    QString item;                 ///< payload item name, "FILE1"
    QString file;                 ///< target, relative to the folder
    Folder folder = Folder::Cafe;
    bool onlyWhenAbsent = false;  ///< skipped when the target already exists
    QString unpackInto;           ///< zip rows: destination relative to the folder; empty: not unpacked
    bool createUnpackFolder = false;
    bool unpackLate = false;      ///< unpacked by the install later, not right after writing
    bool secret = false;          ///< private key: written mode 0600
};

/// Packet-filter driver rows by Windows version, in the order they are tried.
enum class DriverVariant { Wow64, Nt6x86, Nt5, Nt4, Win9x };

std::vector<CatalogueRow> serverRows();
std::vector<CatalogueRow> driverRows(DriverVariant variant);
std::vector<CatalogueRow> autoUpdateRows();       ///< "-autoupdate": into Files/Updates/
std::vector<CatalogueRow> remoteSupportRows();
std::vector<CatalogueRow> clientRows();
std::vector<CatalogueRow> databaseServerRows();
std::vector<CatalogueRow> pointOfSaleRows();

/// The client skins (item, name) in item order.
struct NamedItem { QString item; QString name; };
const std::vector<NamedItem>& skins();
const std::vector<NamedItem>& cafeTemplates();
const std::vector<NamedItem>& pointOfSaleTemplates();

/// Every distinct item of the catalogue once, ordered by number, with the
/// file name it is written under (its first row).
struct CatalogueItem { QString item; QString file; };
std::vector<CatalogueItem> catalogueItems();

/// Items this project makes: @c file is where the build puts it, below its
/// program folder, and @c target the build target without which the build
/// does not carry it. The terminal's own ticket template is one of them, so
/// that the server install writes the same file as the client install.
struct Deliverable { QString item; QString file; QString target; };
const std::vector<Deliverable>& deliverables();

/// The root certificate, its text dump and its private key: made by the
/// build with openssl, or taken from the operator's own folder.
const QStringList& certificateItems();

/// Payload items of our publisher's two code-signing certificates (DER),
/// registered as trusted publishers by the installs.
inline const QStringList publisherCertificateItems = {QStringLiteral("PUBLISHER1"), QStringLiteral("PUBLISHER2")};
inline constexpr const char* publisherCertificateType = "CERTIFICATE";
/// The payment terminal's own files (customer pages, ticket templates): one
/// payload item each, named by its path below the terminal's folder
/// ("www/index.html"); the client install puts them beside Kiostar.exe.
inline constexpr const char* terminalFileType = "TERMINAL";

/// Items of the catalogue, and publisher certificates, that @p payload lacks.
std::vector<CatalogueItem> missingItems(const Payload& payload);

/// Whether a payload can serve the install flows: its index reads, every
/// catalogue item is present and every item's checksum matches.
struct PayloadCheck {
    QString error;                      ///< the index could not be read
    std::vector<CatalogueItem> missing;
    QStringList damaged;                ///< "FILE7: why"
    bool ok() const { return error.isEmpty() && missing.empty() && damaged.isEmpty(); }
};
PayloadCheck checkPayload(const Payload& payload);

/// Where each folder of the catalogue is.
struct Folders {
    QString cafe, database, pointOfSale, system, remoteSupport;
    QString path(Folder folder) const;
};

enum class RowOutcome { Written, KeptExisting, Missing, Damaged };

struct RowResult {
    RowOutcome outcome = RowOutcome::Missing;
    QString target;        ///< full path written (or kept)
    qint64 bytes = 0;
    UnzipResult unpacked;  ///< zip rows unpacked right away
};

/// The installer's own settings (an INI file).
struct InstallerSettings {
    /// "Certificates/Folder": the operator's own root certificate, key and
    /// text dump, installed in place of the carried ones; empty: none.
    QString certificateFolder;
    /// "Archives/MaxUnpackedBytes": the most one zip item may unpack to.
    quint64 maxUnpackedBytes = kDefaultMaxUnpackedBytes;
    /// "Gateway/Cards": the network cards the server install prepares for
    /// the gateway; empty: every card (networkCards()).
    QStringList gatewayCards;
    /// Why "Gateway/Cards" could not be read; the driver step then stops
    /// with it rather than prepare every card.
    QString gatewayCardsProblem;
};

/// Reads @p settingsFile; defaults when it does not exist. A limit that is
/// not a positive whole number is reported and the default kept.
InstallerSettings readInstallerSettings(const QString& settingsFile);

/// Writes one row through @p resource (its name, file name, overwrite flag
/// and file mode are set here), then unpacks it when the row says so and
/// unpackLate is off, within the settings' size limit. The root-certificate
/// rows come from the settings' certificate folder instead when one is set
/// (same file names). Throws ExportError and UnzipError as the writers do.
RowResult writeCatalogueRow(TResourceExport& resource, const CatalogueRow& row, const Folders& folders,
                            const InstallerSettings& settings = {});

} // namespace installer
