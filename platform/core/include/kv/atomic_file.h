#pragma once
// Whole-file writes that never leave a half-written file behind: the data go
// to a temporary file in the target's folder, are synced, and the temporary
// file is renamed over the target. A reader sees either the old or the new
// contents, and a failed write leaves the old file as it was.

#include <string>
#include <string_view>
#include <sys/types.h>

namespace kv {

struct WriteResult {
    bool ok = false;
    int error = 0;       ///< errno of the step that failed, 0 on success
    std::string message; ///< what failed, with the path; empty on success
    explicit operator bool() const { return ok; }
};

/// Writes @p data to @p path atomically with file mode @p mode (applied
/// exactly, not masked by the umask). The containing folder is synced after
/// the rename so the new name survives a power cut.
WriteResult writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

struct FileOwner {
    uid_t uid;
    gid_t gid;
};
/// The same, and the new file belongs to @p owner from the start (root
/// writing a file that an unprivileged account must go on reading).
WriteResult writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, const FileOwner& owner);

/// Writes all of @p size bytes to @p fd, looping over partial writes and
/// EINTR. Returns false with errno set on failure.
bool writeAll(int fd, const void* data, size_t size);

/// Reads a whole file. Returns false (errno set) when it cannot be read.
bool readFile(const std::string& path, std::string& out);

/// Moves a file that could not be read aside as "<path>.bad-<YYYYmmddTHHMMSS>"
/// so it is kept for the operator and never silently overwritten. Returns the
/// new name, or an empty string when the rename failed.
std::string keepAside(const std::string& path);

} // namespace kv
