#pragma once
// The registry store: the system's settings tree in place of the Windows
// registry. Two hives, the local machine's and the current user's, each a
// tree of keys holding typed values (string, 32-bit integer, binary). The
// class follows the model of the registry object the terminal and the
// installer were written against: pick a root, open a key (relative to the
// open key, or absolute with a leading backslash), read and write its values.
//
// Each hive is one text file (see below):
//   local machine  /var/lib/korvellin/registry/machine.reg, mode 0644: every
//                  account reads it, only root writes it (a write by another
//                  account fails with "only root may change the machine
//                  settings")
//   current user   $XDG_CONFIG_HOME/korvellin/registry/user.reg, mode 0600
//                  ($XDG_CONFIG_HOME unset or relative: ~/.config)
// KV_REGISTRY_ROOT, when set, moves both: $KV_REGISTRY_ROOT/machine/machine.reg
// and $KV_REGISTRY_ROOT/user/user.reg (tests). A program run as root for
// another account (the installer under sudo or pkexec) names that account
// (setUserAccount): the current user's hive is then that account's
// (<home>/.config/korvellin/registry/user.reg unless KV_REGISTRY_ROOT is
// set), read and written with its rights, so its files are the account's.
//
// Every change is written at once: the hive is read, changed and rewritten
// atomically while an exclusive flock is held on "<hive>.lock" beside it, so
// processes that write the same hive at the same time lose nothing. A read
// parses the current file, which is always whole because writes replace it by
// rename. A hive file that cannot be parsed is moved aside
// ("<hive>.bad-<time>"), reported through kv::log, and the hive starts empty;
// it is never overwritten in place.
//
// Key and value names are matched regardless of ASCII case and keep the
// spelling they were created with. A key name is any non-empty text without
// a backslash or control character; a value name is any text ("" is the
// key's default value).
//
// File format (readable, in the style of a .reg export):
//   Korvellin Registry Hive 1
//   [\Software\Korvellin\DBServer]
//   "DBServerIP"="127.0.0.1"
//   "DBServerPort"=dword:00002ee6
//   "Blob"=hex:01,ff,00
//   @="the key's default value"
// Quoted texts escape \\ \" \n \r \t and other control bytes as \xHH. Every
// key has its own section line; values follow the section of their key.
//
// A Registry object is not shared between threads; several objects (in one
// process or several) may use the same hive at once.

#include "kv/account.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class RootKey { LocalMachine, CurrentUser };

/// Type of a stored value; Unknown for a value that does not exist.
enum class RegDataType { Unknown, String, Integer, Binary };

/// Raised by reads of a missing or differently typed value (readInteger,
/// readBool, readBinary, a non-string readString) and by writes that fail.
class RegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Registry {
public:
    explicit Registry(RootKey root = RootKey::CurrentUser);

    /// Switches the hive; closes the open key.
    void setRootKey(RootKey root);
    RootKey rootKey() const { return root_; }

    /// The hive file of @p root (after KV_REGISTRY_ROOT, the user account
    /// and XDG_CONFIG_HOME).
    static std::string hiveFile(RootKey root);
    /// The account whose hive is the current user's hive in this process
    /// (see above); nullopt: the process's own. Set before other threads use
    /// the registry.
    static void setUserAccount(std::optional<Account> account);
    static const std::optional<Account>& userAccount();
    /// Why the hive of @p root cannot be read; empty when it can (or does
    /// not exist yet). Reads report such a hive as empty, so callers that
    /// must not mistake it for one ask here.
    static std::string hiveProblem(RootKey root);

    /// Opens @p path (relative to the open key, or absolute with a leading
    /// backslash) for reading and writing. When it does not exist it is
    /// created (with its parents) if @p canCreate, else false. An existing
    /// key opens without writing, so an account that may only read the hive
    /// opens it too (its writes then fail). False also when the path is
    /// invalid or the hive cannot be read (or, to create, written).
    bool openKey(std::string_view path, bool canCreate);
    /// Opens an existing key; writes through this object then raise
    /// RegistryError until another key is opened.
    bool openKeyReadOnly(std::string_view path);
    /// Back to the hive's root key (values may live there too).
    void closeKey();
    /// Path of the open key without a leading backslash ("" for the root),
    /// spelled as stored.
    const std::string& currentPath() const { return currentPath_; }
    bool hasCurrentKey() const { return keyOpen_; }

    /// True when @p path exists.
    bool keyExists(std::string_view path);
    /// Creates @p path and its missing parents; true when it exists afterwards.
    bool createKey(std::string_view path);
    /// Deletes @p path with all its subkeys and values. False when it did not
    /// exist, names the root, or the hive could not be written.
    bool deleteKey(std::string_view path);

    // Values of the open key.
    bool valueExists(std::string_view name);
    /// True when the value existed and was removed.
    bool deleteValue(std::string_view name);
    RegDataType valueType(std::string_view name);
    /// Subkey names and value names of the open key, in name order.
    std::vector<std::string> getKeyNames();
    std::vector<std::string> getValueNames();

    /// "" when the value does not exist; RegistryError when it is not a string.
    std::string readString(std::string_view name);
    void writeString(std::string_view name, std::string_view value);
    /// RegistryError when the value does not exist or is not an integer.
    int32_t readInteger(std::string_view name);
    void writeInteger(std::string_view name, int32_t value);
    /// An integer value, non-zero meaning true.
    bool readBool(std::string_view name);
    void writeBool(std::string_view name, bool value);
    /// RegistryError when the value does not exist or is not binary.
    std::string readBinary(std::string_view name);
    void writeBinary(std::string_view name, std::string_view bytes);

    /// Non-throwing reads: empty when absent or of another type.
    std::optional<std::string> tryReadString(std::string_view name);
    std::optional<int32_t> tryReadInteger(std::string_view name);
    std::optional<std::string> tryReadBinary(std::string_view name);

private:
    struct Value {
        RegDataType type = RegDataType::Unknown;
        std::string data; ///< text, 4 little-endian bytes, or raw bytes
    };
    std::optional<Value> readValue(std::string_view name);
    void writeValue(std::string_view name, RegDataType type, std::string data);
    bool resolve(std::string_view path, std::vector<std::string>& out) const;

    RootKey root_;
    bool keyOpen_ = false;
    bool readOnly_ = false;
    std::vector<std::string> current_; ///< components of the open key
    std::string currentPath_;
};

} // namespace kv
