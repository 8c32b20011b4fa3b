#pragma once
// File access as another account. A program that runs as root on behalf of
// an ordinary user (started through sudo or pkexec) writes that user's own
// files (settings, autostart and menu entries) with the user's rights, so
// the files and folders it makes belong to the user and a link the user
// planted cannot lead root's writes elsewhere.
//
// Only the calling thread's file-system identity changes (setfsuid and
// setfsgid); the process keeps its other rights, and programs it starts get
// their usual identity back when they execute.

#include <optional>
#include <string>
#include <sys/types.h>

namespace kv {

/// An account: its user and group id and home folder.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

/// While it lives, file operations of this thread run with @p account's
/// rights. Does nothing when this process is not root or the account is
/// root.
class AsAccount {
public:
    explicit AsAccount(const std::optional<Account>& account);
    ~AsAccount();
    AsAccount(const AsAccount&) = delete;
    AsAccount& operator=(const AsAccount&) = delete;
    /// True when the rights were switched.
    bool active() const { return active_; }

private:
    bool active_ = false;
    uid_t oldUid_ = 0;
    gid_t oldGid_ = 0;
};

} // namespace kv
