/*
 * Loads or creates a 32-byte key file, checks its type, size, owner and mode for the box's scope,
 * and seals and opens values with libsodium's crypto_secretbox. protect loads the key with
 * creation allowed and encrypts under a fresh random nonce; it returns the marker followed by
 * base64 of the nonce plus the cipher text. unprotect passes unmarked text through, validates the
 * encoding and length, then loads the key without creating it and decrypts. A key is read at most
 * once per object, under the account's file rights when one is set, and wiped in the destructor. A
 * new key is staged under a private name and hard-linked into place, so concurrent creators agree
 * on a single key.
 */
#include "kv/secretbox.h"

#include "kv/atomic_file.h"
#include "kv/paths.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kv {

// The key array and the file-size check assume 32 bytes; the build fails if libsodium's key size
// differs.
static_assert(crypto_secretbox_KEYBYTES == 32, "key size");

namespace {

void initSodium()
{
    // sodium_init runs once per process through this static; a failure is remembered and thrown on
    // every later call.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw SecretBoxError("libsodium could not be initialised");
}

// Missing is kept apart from Bad so that only an absent file leads to creating a key.
enum class KeyRead { Ok, Missing, Bad };

/// The group that may read the machine key, when it exists.
bool machineGroup(gid_t& gid)
{
    group g {};
    group* found = nullptr;
    std::vector<char> buf(16384);
    // A lookup error, a buffer too small for the entry, and an unknown group all return false.
    if (::getgrnam_r(SecretBox::kMachineGroup, &g, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    gid = found->gr_gid;
    return true;
}

// The effective user's name for error messages, or its numeric uid when there is no password
// entry.
std::string accountName()
{
    passwd p {};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &p, buf.data(), buf.size(), &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(::geteuid());
}

std::string modeText(mode_t mode)
{
    char text[8];
    // Permission bits as four octal digits, e.g. 0640.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

/// Why the key file's owner and mode are not acceptable; empty when they are.
std::string permissionProblem(const std::string& file, const struct stat& st, SecretBox::Scope scope)
{
    if (scope == SecretBox::Scope::User) {
        // A user key is refused for any group or other bit, e.g. 0640 & 077 = 040 fails.
        if ((st.st_mode & 077) != 0)
            return "the key file " + file + " has mode " + modeText(st.st_mode) +
                   "; it must be readable by its owner only (0600)";
        return {};
    }
    const std::string rule = std::string("; the machine key must be 0640 root:") + SecretBox::kMachineGroup;
    if (st.st_uid != 0)
        return "the machine key " + file + " is not owned by root" + rule;
    // 027 covers group write and every other bit: 0644 & 027 = 04 fails, while 0640 & 027 = 0
    // passes.
    if ((st.st_mode & 027) != 0)
        return "the machine key " + file + " has mode " + modeText(st.st_mode) + rule;
    gid_t gid = 0;
    // Group read is accepted only when the machine group exists and owns the file; a root-only
    // 0600 key skips this check.
    if ((st.st_mode & 040) != 0 && (!machineGroup(gid) || st.st_gid != gid))
        return "the machine key " + file + " is readable by a group other than " + SecretBox::kMachineGroup + rule;
    return {};
}

/// Reads and checks the key file.
KeyRead readKey(const std::string& file, SecretBox::Scope scope, unsigned char* key, std::string& error)
{
    // Non-blocking so that a pipe in the key file's place is refused below
    // instead of waiting for a writer; reads of a regular file are unaffected.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // An absent file is not an error here; the caller decides whether to create one.
        if (errno == ENOENT)
            return KeyRead::Missing;
        // For the machine key, a permission failure names the account and the group it must join.
        if (scope == SecretBox::Scope::Machine && (errno == EACCES || errno == EPERM))
            error = "the account " + accountName() + " cannot open the machine key " + file + " (" +
                    std::strerror(errno) + "): it must be a member of the group " + SecretBox::kMachineGroup +
                    ", which may read it";
        else
            error = "cannot open the key file " + file + ": " + std::strerror(errno);
        return KeyRead::Bad;
    }
    struct stat st {};
    // Starts as Bad, so each failed check below only has to set error.
    KeyRead result = KeyRead::Bad;
    if (::fstat(fd, &st) != 0) {
        error = "cannot examine the key file " + file + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "the key file " + file + " is not a regular file";
    } else if (std::string problem = permissionProblem(file, st, scope); !problem.empty()) {
        error = std::move(problem);
    } else if (st.st_size != crypto_secretbox_KEYBYTES) {
        error = "the key file " + file + " holds " + std::to_string(st.st_size) + " bytes instead of " +
                std::to_string(crypto_secretbox_KEYBYTES);
    } else {
        size_t got = 0;
        // read may return fewer bytes than asked, so it loops; EINTR retries, and an error or
        // early EOF stops with got short.
        while (got < crypto_secretbox_KEYBYTES) {
            ssize_t n = ::read(fd, key + got, crypto_secretbox_KEYBYTES - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got == crypto_secretbox_KEYBYTES)
            result = KeyRead::Ok;
        else
            error = "cannot read the key file " + file;
    }
    ::close(fd);
    // The descriptor is closed on every path that got past open.
    return result;
}

} // namespace

// --------------------------------------------------------------- SecretResult

SecretResult SecretResult::success(std::string value)
{
    SecretResult r;
    r.ok_ = true;
    // On success error_ stays empty; on failure value_ stays empty.
    r.value_ = std::move(value);
    return r;
}

SecretResult SecretResult::failure(std::string error)
{
    SecretResult r;
    r.error_ = std::move(error);
    return r;
}

const std::string& SecretResult::value() const
{
    // Asking for the value of a failed result throws with the stored reason.
    if (!ok_)
        throw SecretBoxError(error_);
    return value_;
}

// ------------------------------------------------------------------ SecretBox

SecretBox::SecretBox(std::string keyFile, Scope scope) : keyFile_(std::move(keyFile)), scope_(scope) {}

SecretBox::~SecretBox()
{
    // Also runs when no key was loaded, clearing the all-zero array.
    sodium_memzero(key_.data(), key_.size());
}

std::string SecretBox::defaultKeyFile()
{
    // A set, non-empty KV_SECRETBOX_KEY wins; an empty one counts as unset.
    if (const char* k = std::getenv("KV_SECRETBOX_KEY"); k && *k)
        return k;
    std::string config;
    // Only an absolute XDG_CONFIG_HOME is used; otherwise the home folder's .config is the base.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
        config = x;
    else
        config = homeFolder() + "/.config";
    return config + "/korvellin/secretbox.key";
}

SecretBox SecretBox::forAccount(const Account& account)
{
    const char* k = std::getenv("KV_SECRETBOX_KEY");
    // The environment override still applies; otherwise the path comes from the account's home,
    // not from this process's HOME.
    SecretBox box(k && *k ? std::string(k) : account.home + "/.config/korvellin/secretbox.key", Scope::User);
    // Kept so that loadKey reads and creates the key with this account's rights.
    box.account_ = account;
    return box;
}

std::string SecretBox::machineKeyFile()
{
    if (const char* k = std::getenv("KV_SECRETBOX_MACHINE_KEY"); k && *k)
        return k;
    return "/var/lib/korvellin/machine.key";
}

bool SecretBox::isProtected(std::string_view stored)
{
    // substr clamps to the text's length, so shorter input simply compares unequal.
    return stored.substr(0, kMarker.size()) == kMarker;
}

bool SecretBox::loadKey(bool create, std::string& error)
{
    // Once loaded, key_ is reused by every later call on this object.
    if (haveKey_)
        return true;
    initSodium();
    // rights lives until loadKey returns, so the read and any creation below both happen under it.
    AsAccount rights(account_);
    switch (readKey(keyFile_, scope_, key_.data(), error)) {
    case KeyRead::Ok:
        haveKey_ = true;
        return true;
    case KeyRead::Bad:
        return false;
    case KeyRead::Missing:
        break;
    }
    // unprotect passes create false, so opening a value never creates a key.
    if (!create) {
        error = "the key file " + keyFile_ + " does not exist";
        return false;
    }
    // The machine key: root only; readable by the group when it exists.
    mode_t mode = 0600;
    gid_t gid = 0;
    if (scope_ == Scope::Machine) {
        // Only root creates the machine key: 0640 with the group when the group exists, otherwise
        // 0600 with gid 0.
        if (::geteuid() != 0) {
            error = "the machine key " + keyFile_ + " does not exist, and only root can create it";
            return false;
        }
        if (machineGroup(gid))
            mode = 0640;
        else
            gid = 0;
    }

    // Write the new key completely under a private name, then link it to the
    // key file's name: the link fails when another process got there first,
    // and then its key is the one to use.
    const std::string folder = folderOf(keyFile_);
    // Machine folders are created 0755 and user folders 0700.
    if (!makeFolders(folder, scope_ == Scope::Machine ? 0755 : 0700, scope_ == Scope::Machine ? 0755 : 0700)) {
        error = "cannot create the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    std::array<unsigned char, crypto_secretbox_KEYBYTES> fresh{};
    randombytes_buf(fresh.data(), fresh.size());
    char tag[32];
    // The staging name is the key file plus .new-<pid>-<random hex>, so concurrent creators never
    // write the same staging file.
    std::snprintf(tag, sizeof tag, ".new-%ld-%08x", static_cast<long>(::getpid()), randombytes_random());
    const std::string staged = keyFile_ + tag;
    WriteResult w = writeFileAtomic(
        staged, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()), 0600);
    // The fresh copy is wiped whether or not the write worked; the key used is the one read back
    // from disk below.
    sodium_memzero(fresh.data(), fresh.size());
    if (!w) {
        error = "cannot create the key file: " + w.message;
        return false;
    }
    // Group and mode are set before the key gets its name, so nobody sees
    // it with other rights.
    if (mode != 0600 && (::chown(staged.c_str(), 0, gid) != 0 || ::chmod(staged.c_str(), mode) != 0)) {
        error = "cannot give the machine key to the group " + std::string(kMachineGroup) + ": " + std::strerror(errno);
        ::unlink(staged.c_str());
        return false;
    }
    // link fails with EEXIST when the name is taken, so the first creator's key stays in place and
    // later staged files are only removed.
    int linked = ::link(staged.c_str(), keyFile_.c_str());
    // errno is saved before unlink can change it.
    int linkErr = errno;
    ::unlink(staged.c_str());
    // EEXIST counts as success: another process created the key, and that key is read below.
    if (linked != 0 && linkErr != EEXIST) {
        error = "cannot create the key file " + keyFile_ + ": " + std::strerror(linkErr);
        return false;
    }
    syncFolder(folder);
    // Reading back loads whichever key won and checks its type, size and rights again.
    if (readKey(keyFile_, scope_, key_.data(), error) != KeyRead::Ok) {
        if (error.empty())
            error = "the key file " + keyFile_ + " vanished while it was created";
        return false;
    }
    haveKey_ = true;
    return true;
}

std::string SecretBox::protect(std::string_view plain)
{
    std::string error;
    if (!loadKey(true, error))
        throw SecretBoxError(error);

    // Layout: 24-byte nonce, then the 16-byte MAC and the cipher text as crypto_secretbox_easy
    // writes them; a 5-byte plain text gives 45 bytes.
    std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    unsigned char* nonce = sealed.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    static const char none = 0;
    // An empty view may carry a null data pointer, so a static byte gives libsodium a valid
    // address from which to read zero bytes.
    const char* text = plain.empty() ? &none : plain.data();
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(text),
                          plain.size(), nonce, key_.data());

    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(kMarker);
    // The encoded length includes a terminating NUL, so the text is cut at that NUL after
    // encoding; 45 bytes give 60 characters.
    std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), variant), '\0');
    sodium_bin2base64(b64.data(), b64.size(), sealed.data(), sealed.size(), variant);
    b64.resize(std::strlen(b64.c_str()));
    out += b64;
    return out;
}

SecretResult SecretBox::unprotect(std::string_view stored)
{
    // Unmarked text is returned as it is, without loading the key.
    if (!isProtected(stored))
        return SecretResult::success(std::string(stored));
    initSodium();

    std::string_view b64 = stored.substr(kMarker.size());
    // Room for the decoded bytes: every 4 base64 characters give at most 3 bytes, with 3 to spare.
    std::vector<unsigned char> sealed(b64.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    // Empty text, a decoding error, or decoding that stops before the end (end points at the first
    // character not consumed) all count as damage.
    if (b64.empty() ||
        sodium_base642bin(sealed.data(), sealed.size(), b64.data(), b64.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != b64.data() + b64.size())
        return SecretResult::failure("the protected value is damaged (not valid base64)");
    // At least the nonce and the MAC, 40 bytes, must be present; an empty plain text seals to
    // exactly that.
    if (len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return SecretResult::failure("the protected value is damaged (too short)");

    std::string error;
    // The key is loaded only after the format checks pass, so a malformed value is reported
    // without touching the key file.
    if (!loadKey(false, error))
        return SecretResult::failure("cannot open the protected value: " + error);

    const unsigned char* nonce = sealed.data();
    const size_t cipherLen = len - crypto_secretbox_NONCEBYTES;
    // The text is the cipher text minus the MAC: 45 decoded bytes give 21 bytes of cipher text and
    // 5 bytes of text.
    std::string plain(cipherLen - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   nonce + crypto_secretbox_NONCEBYTES, cipherLen, nonce, key_.data()) != 0) {
        // The buffer is cleared before a failed result drops it.
        sodium_memzero(plain.data(), plain.size());
        return SecretResult::failure(
            "the protected value does not match the key in " + keyFile_ + " (damaged, or sealed with another key)");
    }
    return SecretResult::success(std::move(plain));
}

} // namespace kv
