#pragma once
// Unpacking of zip items after they are written. Entries are extracted in
// their stored order under their stored names, with '\' read as a folder
// separator as the archives were made for Windows. Unsafe entries are
// refused and reported, never written: absolute names, names with a ".."
// part, and links that point outside the destination. Folders on the way
// are created (a link met on the way is not followed); files are written
// through a temporary file and renamed, keep the permission bits stored in
// the archive (without set-id bits) and replace an existing file.

#include <QString>
#include <QStringList>

#include <stdexcept>

namespace installer {

/// The archive cannot be opened or read, or an entry cannot be written.
class UnzipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UnzipResult {
    int entries = 0;       ///< entries in the archive
    QStringList written;   ///< names extracted (folders included), in order
    QStringList refused;   ///< names refused as unsafe
};

/// Extracts @p zipFile into @p destination (which must exist unless
/// @p createDestination is set). Throws UnzipError.
UnzipResult unzipArchive(const QString& zipFile, const QString& destination, bool createDestination = false);

} // namespace installer
