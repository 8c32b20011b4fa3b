#pragma once
// Small path and folder helpers shared by the platform layers.

#include <string>
#include <sys/types.h>

namespace kv {

/// The folder part of @p path: "." for a bare name, "/" for a name at the root.
std::string folderOf(const std::string& path);

/// $HOME, else the home folder of the real user, else "/".
std::string homeFolder();

/// Creates @p folder and its missing parents: parents with @p parentMode, the
/// folder itself with @p leafMode. True when the folder exists afterwards.
bool makeFolders(const std::string& folder, mode_t parentMode, mode_t leafMode);

/// Syncs a folder so that renames and new names in it survive a power cut.
/// Returns false when the folder cannot be opened or synced.
bool syncFolder(const std::string& folder);

} // namespace kv
