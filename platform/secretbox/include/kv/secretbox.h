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
// Key file: KV_SECRETBOX_KEY when set, else
// $XDG_CONFIG_HOME/korvellin/secretbox.key (~/.config when XDG_CONFIG_HOME is
// unset or not absolute): one key per user, like the user's own settings.
// The first protect creates it with 32 random bytes, mode 0600, atomically:
// two processes that create it at the same time end up with the same key.
// A key file that is not exactly 32 bytes, is not a regular file, or grants
// any access to group or others is refused.

#include <array>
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

    explicit SecretBox(std::string keyFile = defaultKeyFile());
    ~SecretBox();
    SecretBox(const SecretBox&) = delete;
    SecretBox& operator=(const SecretBox&) = delete;

    /// The key file used when none is named (see above).
    static std::string defaultKeyFile();
    const std::string& keyFile() const { return keyFile_; }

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
    std::array<unsigned char, 32> key_{};
    bool haveKey_ = false;
};

} // namespace kv
