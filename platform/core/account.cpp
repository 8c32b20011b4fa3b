/*
 * Swaps this thread's file-system group, then user, id to the account's for the object's lifetime;
 * the destructor restores user, then group.
 */
#include "kv/account.h"

#include <sys/fsuid.h>
#include <unistd.h>

namespace kv {

AsAccount::AsAccount(const std::optional<Account>& account)
{
    if (!account || account->uid == 0 || ::geteuid() != 0)
        return;
    oldGid_ = gid_t(::setfsgid(account->gid));
    oldUid_ = uid_t(::setfsuid(account->uid));
    active_ = true;
}

AsAccount::~AsAccount()
{
    if (!active_)
        return;
    ::setfsuid(oldUid_);
    ::setfsgid(oldGid_);
}

} // namespace kv
