#pragma once
// Unpacking of zip items after they are written. Entries are extracted in
// their stored order under their stored names, with '\' read as a folder
// separator as the archives were made for Windows.
//
// Unsafe entries are refused, reported with their reason and never written:
// absolute names, names with a ".." part, names and link targets holding a
// control byte (NUL included), and links that could point outside the
// destination. A link is created with exactly the target that was checked
// and read back to make sure.
//
// Sizes are bounded: before anything is written, the sizes the entries
// declare must fit under a limit (a setting, 1 GiB by default) and in the
// free space of the destination's file system. An entry that writes more
// than it declares (or less) is stopped, its half-written file removed, and
// the archive fails. Folders on the way are created (a link met on the way
// is not followed); files are written through a temporary file and renamed,
// replace an existing file, and keep the permission bits stored in the
// archive without group or world write and without set-id bits.

#include <QList>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace installer {

/// The archive cannot be opened or read, is too large, or an entry cannot
/// be written or writes more than it declares.
class UnzipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Default bound of the bytes one archive may unpack to.
inline constexpr quint64 kDefaultMaxUnpackedBytes = quint64(1) << 30;

struct RefusedEntry {
    QString name;    ///< as stored (control bytes shown as \xNN)
    QString reason;
};

struct UnzipResult {
    int entries = 0;                ///< entries in the archive
    QStringList written;            ///< names extracted (folders included), in order
    QList<RefusedEntry> refused;    ///< entries refused as unsafe, in order
    QStringList refusedNames() const;
};

/// Extracts @p zipFile into @p destination (which must exist unless
/// @p createDestination is set). At most @p maxUnpackedBytes are written.
/// Throws UnzipError.
UnzipResult unzipArchive(const QString& zipFile, const QString& destination, bool createDestination = false,
                         quint64 maxUnpackedBytes = kDefaultMaxUnpackedBytes);

} // namespace installer
