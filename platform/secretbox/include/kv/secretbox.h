#pragma once
// The secret box: how the system keeps passwords at rest (database password,
// gateway passwords) in place of the Windows data-protection calls. A value
// is sealed with libsodium's crypto_secretbox (XSalsa20-Poly1305) under a
// 32-byte key kept in a key file readable by its owner only, and stored as
//   "kvsb1:" + base64(24-byte nonce + authenticated cipher text)
// so that it can live in any text setting. Texts without the marker are plain
// values from before protection was used and pass through unprotect
// unchanged; a marked value that does not decrypt is an error and never
// yields text. (A plain value that itself begins with "kvsb1:" is therefore
// read as a damaged secret; protect such values before storing them.)
//
// Two kinds of key, like the two registry hives:
// - the user's key, for values under the user hive: KV_SECRETBOX_KEY when
//   set, else $XDG_CONFIG_HOME/korvellin/secretbox.key (~/.config when
//   XDG_CONFIG_HOME is unset or not absolute). The first protect creates it
//   with 32 random bytes, mode 0600. A key file that grants any access to
//   group or others is refused.
// - the machine key, for values under the machine hive: KV_SECRETBOX_MACHINE_KEY
//   when set, else /var/lib/korvellin/machine.key. Readable by root and the
//   group korvellin (mode 0640 root:korvellin), the group of the accounts
//   that run the venue's programs; only root creates it (0600 when the group
//   does not exist yet). A key file that others may read, that the group may
//   write, that another group may read, or that root does not own is refused.
//   An account that cannot read it gets an error that names the group.
// - an account's key, for a program that runs as root on that account's
//   behalf (as the registry's user hive does, see kv::Registry::
//   setUserAccount): KV_SECRETBOX_KEY when set, else
//   <home>/.config/korvellin/secretbox.key, read and created with that
//   account's file rights, so the key is the account's and a link the
//   account planted leads nowhere it could not reach itself.
// Either key is created atomically: two processes that create it at the same
// time end up with the same key. A key file that is not exactly 32 bytes or
// is not a regular file is refused.

#include "kv/account.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv {

class SecretBoxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Outcome of SecretBox::unprotect: the plain text, or why there is none.
/// Reads like std::optional<std::string>, with error() for the reason.
class SecretResult {
public:
    static SecretResult success(std::string value);
    static SecretResult failure(std::string error);

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    /// The plain text; SecretBoxError with error() when there is none.
    const std::string& value() const;
    const std::string& operator*() const { return value(); }
    const std::string* operator->() const { return &value(); }
    /// Why unprotect failed; empty on success. Never holds secret text.
    const std::string& error() const { return error_; }

private:
    bool ok_ = false;
    std::string value_;
    std::string error_;
};

class SecretBox {
public:
    /// Marker that starts every protected value.
    static constexpr std::string_view kMarker = "kvsb1:";
    /// Group whose members may read the machine key.
    static constexpr char kMachineGroup[] = "korvellin";

    enum class Scope { User, Machine };

    explicit SecretBox(std::string keyFile = defaultKeyFile(), Scope scope = Scope::User);
    /// The box of the machine key (machineKeyFile()).
    static SecretBox forMachine() { return SecretBox(machineKeyFile(), Scope::Machine); }
    /// The box of @p account's own key (see above).
    static SecretBox forAccount(const Account& account);
    ~SecretBox();
    SecretBox(const SecretBox&) = delete;
    SecretBox& operator=(const SecretBox&) = delete;
    SecretBox(SecretBox&&) = default;

    /// The key file used when none is named (see above).
    static std::string defaultKeyFile();
    /// The machine key file (see above).
    static std::string machineKeyFile();
    const std::string& keyFile() const { return keyFile_; }
    Scope scope() const { return scope_; }

    /// Seals @p plain; creates the key file when there is none. Throws
    /// SecretBoxError when the key file cannot be read or created.
    std::string protect(std::string_view plain);
    /// Opens a value made by protect; an unmarked value is returned as it is.
    SecretResult unprotect(std::string_view stored);
    /// True when @p stored carries the marker.
    static bool isProtected(std::string_view stored);

private:
    bool loadKey(bool create, std::string& error);

    std::string keyFile_;
    Scope scope_;
    std::optional<Account> account_; ///< whose file rights the key is used with
    std::array<unsigned char, 32> key_{};
    bool haveKey_ = false;
};

} // namespace kv
