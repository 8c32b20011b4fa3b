/*
 * Stores a hierarchical key/value registry in plain-text hive files, one per root key, and backs
 * the Registry operations with them. Each key or value operation reads the whole hive into an HKey
 * tree with parse and finds the key path by case-folded names. Changes go through modifyHive: it
 * holds an flock on a sibling .lock file, rereads the tree, applies the change, and replaces the
 * file atomically only when the tree changed. Registry keeps just the open key's path and flags
 * between calls, never a tree, so each read sees the file as it is now. A damaged hive is moved
 * aside and treated as empty, and the process-wide g_userAccount chooses where the user hive lives
 * and whose rights are used to reach it.
 */
#include "kv/registry.h"

#include "kv/atomic_file.h"
#include "kv/hex.h"
#include "kv/log.h"
#include "kv/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {
namespace {

// Must be the exact first line of a non-empty hive: parse rejects any other first line, and
// serialize always writes it first.
constexpr std::string_view kHeader = "Korvellin Registry Hive 1";

// Lower-cases only ASCII A-Z and leaves every other byte unchanged, so name matching ignores case
// only for ASCII letters; e.g. "Software" and "SOFTWARE" both fold to "software".
std::string fold(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// ---------------------------------------------------------------- the tree

struct HValue {
    // Spelling as first stored; writeValue never changes it later, so listings and the file keep
    // the original case.
    std::string name;
    // Unknown marks a slot freshly made by map operator[] in writeValue; serialize writes Unknown
    // data in hex form.
    RegDataType type = RegDataType::Unknown;
    // Raw bytes; for Integer, exactly four bytes, least significant first.
    std::string data;
};

// One node of the tree; the root node has no name and stands for the top key written as [\].
struct HKey {
    std::string name;
    // std::map keeps entries sorted by folded name, so serialize always writes values and subkeys
    // in that order.
    std::map<std::string, HValue> values;               // by folded name
    std::map<std::string, std::unique_ptr<HKey>> keys;  // by folded name
};

/// Walks @p path from @p root; fills @p names with the stored spellings.
HKey* findKey(HKey& root, const std::vector<std::string>& path, std::vector<std::string>* names = nullptr)
{
    // An empty path yields &root; a missing part yields null at once, leaving @p names filled only
    // up to that point.
    HKey* k = &root;
    if (names)
        names->clear();
    for (const auto& part : path) {
        auto it = k->keys.find(fold(part));
        if (it == k->keys.end())
            return nullptr;
        k = it->second.get();
        if (names)
            names->push_back(k->name);
    }
    return k;
}

/// Finds or creates @p path; @p created tells whether anything was added.
HKey* makeKey(HKey& root, const std::vector<std::string>& path, bool& created, std::vector<std::string>* names = nullptr)
{
    HKey* k = &root;
    if (names)
        names->clear();
    for (const auto& part : path) {
        // operator[] inserts an empty unique_ptr for a missing part, which is then filled. An
        // existing key keeps its stored spelling, so a key stored as "Foo" and reached as "FOO"
        // stays "Foo".
        auto& slot = k->keys[fold(part)];
        if (!slot) {
            slot = std::make_unique<HKey>();
            slot->name = part;
            // created is only ever set here, never cleared, so callers start it at false.
            created = true;
        }
        k = slot.get();
        if (names)
            names->push_back(k->name);
    }
    return k;
}

// Rejects empty names, control bytes, DEL and the backslash that separates path parts; bytes at or
// above 0x80 are accepted.
bool validKeyName(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '\\')
            return false;
    return true;
}

// -------------------------------------------------------------- text form

void appendQuoted(std::string& out, std::string_view s)
{
    // Escapes backslash, quote, newline, CR and tab by name and other control bytes as \x with two
    // lowercase hex digits (byte 0x01 becomes \x01). All other bytes pass unchanged, so a value
    // never spans more than one line.
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

/// Reads a quoted text starting at line[pos] == '"'; leaves pos after the
/// closing quote.
bool parseQuoted(std::string_view line, size_t& pos, std::string& out)
{
    // Fails on any escape other than the ones appendQuoted writes, on a bad or short \x sequence,
    // and on a line that ends before the closing quote.
    out.clear();
    if (pos >= line.size() || line[pos] != '"')
        return false;
    ++pos;
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"')
            return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= line.size())
            return false;
        char e = line[pos++];
        switch (e) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
            if (pos + 2 > line.size())
                return false;
            int hi = kv::hexValue(line[pos]), lo = kv::hexValue(line[pos + 1]);
            if (hi < 0 || lo < 0)
                return false;
            // E.g. \x1f gives hi 1 and lo 15, the byte 31.
            out += static_cast<char>(hi * 16 + lo);
            pos += 2;
            break;
        }
        default:
            return false;
        }
    }
    return false;
}

// Writes a [\path] header, one name=data line per value, then recurses into each subkey with the
// path extended by its stored spelling. The root's header is left out when the root has no values,
// but every subkey gets one even when empty, so empty keys survive a rewrite.
void serializeKey(const HKey& k, const std::string& path, bool isRoot, std::string& out)
{
    if (!isRoot || !k.values.empty()) {
        out += '[';
        out += path.empty() ? "\\" : path;
        out += "]\n";
    }
    for (const auto& [folded, v] : k.values) {
        // An empty name is the key's default value, written as @, the form parse reads back.
        if (v.name.empty())
            out += '@';
        else
            appendQuoted(out, v.name);
        out += '=';
        switch (v.type) {
        case RegDataType::String:
            appendQuoted(out, v.data);
            break;
        case RegDataType::Integer: {
            // Rebuilds the number from little-endian bytes: data 78 56 34 12 gives n = 0x12345678,
            // written as dword:12345678.
            uint32_t n = 0;
            for (int i = 3; i >= 0; --i)
                n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
            char buf[16];
            std::snprintf(buf, sizeof buf, "dword:%08x", n);
            out += buf;
            break;
        }
        case RegDataType::Binary:
        // Unknown data is written as hex, so parse later reads it back as Binary.
        case RegDataType::Unknown: {
            static const char hex[] = "0123456789abcdef";
            out += "hex:";
            for (size_t i = 0; i < v.data.size(); ++i) {
                auto c = static_cast<unsigned char>(v.data[i]);
                if (i)
                    out += ',';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            break;
        }
        }
        out += '\n';
    }
    for (const auto& [folded, sub] : k.keys)
        serializeKey(*sub, path + "\\" + sub->name, false, out);
}

std::string serialize(const HKey& root)
{
    std::string out(kHeader);
    out += '\n';
    serializeKey(root, "", true, out);
    return out;
}

// Picks the form by prefix: a leading quote means String, "dword:" Integer and "hex:" Binary;
// anything else fails. A String must end exactly at its closing quote, with nothing after it.
bool parseValueData(std::string_view data, HValue& v)
{
    if (!data.empty() && data[0] == '"') {
        size_t pos = 0;
        v.type = RegDataType::String;
        return parseQuoted(data, pos, v.data) && pos == data.size();
    }
    if (data.substr(0, 6) == "dword:") {
        std::string_view digits = data.substr(6);
        // Exactly eight hex digits: dword:0000002a gives n = 42, stored as bytes 2a 00 00 00.
        if (digits.size() != 8)
            return false;
        uint32_t n = 0;
        for (char c : digits) {
            int d = kv::hexValue(c);
            if (d < 0)
                return false;
            n = (n << 4) | static_cast<uint32_t>(d);
        }
        v.type = RegDataType::Integer;
        v.data.resize(4);
        for (size_t i = 0; i < 4; ++i)
            v.data[i] = static_cast<char>((n >> (8 * i)) & 0xff);
        return true;
    }
    if (data.substr(0, 4) == "hex:") {
        std::string_view bytes = data.substr(4);
        v.type = RegDataType::Binary;
        v.data.clear();
        size_t pos = 0;
        // Pairs of hex digits separated by single commas. "hex:" alone gives empty data and
        // "0a,ff" gives two bytes, while a lone digit or a trailing comma fails.
        while (pos < bytes.size()) {
            if (pos + 2 > bytes.size())
                return false;
            int hi = kv::hexValue(bytes[pos]), lo = kv::hexValue(bytes[pos + 1]);
            if (hi < 0 || lo < 0)
                return false;
            v.data += static_cast<char>(hi * 16 + lo);
            pos += 2;
            if (pos < bytes.size()) {
                if (bytes[pos] != ',' || pos + 1 == bytes.size())
                    return false;
                ++pos;
            }
        }
        return true;
    }
    return false;
}

/// Parses a whole hive file; @p error says which line failed.
bool parse(std::string_view text, HKey& root, std::string& error)
{
    // Starts from an empty tree so earlier contents never mix in; on failure root keeps what was
    // parsed before the bad line. Empty text counts as a valid empty hive, with no header needed.
    root = HKey{};
    if (text.empty())
        return true;
    HKey* current = nullptr;
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        // Accepts CRLF line endings as well as LF.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto fail = [&](const char* what) {
            error = "line " + std::to_string(lineNo) + ": " + what;
            return false;
        };
        // Only the first line is checked against the header, even when it is blank.
        if (lineNo == 1) {
            if (line != kHeader)
                return fail("not a registry hive");
            continue;
        }
        // Blank lines and lines starting with ';' carry nothing and are skipped.
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            // A key line must read [\...]. "[\]" passes with an empty path and selects the root.
            if (line.size() < 3 || line.back() != ']' || line[1] != '\\')
                return fail("bad key line");
            std::string_view path = line.substr(2, line.size() - 3);
            std::vector<std::string> parts;
            // Splits on backslashes; an empty part, as in [\a\\b] or [\a\], fails.
            while (!path.empty()) {
                size_t slash = path.find('\\');
                std::string_view part = path.substr(0, slash);
                if (!validKeyName(part))
                    return fail("bad key name");
                parts.emplace_back(part);
                if (slash == std::string_view::npos)
                    break;
                path.remove_prefix(slash + 1);
                if (path.empty())
                    return fail("bad key name");
            }
            bool created = false;
            // A repeated header reopens the same key, so its values merge. makeKey also creates
            // any missing parent keys.
            current = makeKey(root, parts, created);
            continue;
        }
        // A value line before the first key line has no key to go to.
        if (!current)
            return fail("value outside a key");
        HValue v;
        size_t p = 0;
        if (line[0] == '@') {
            p = 1;
        } else if (!parseQuoted(line, p, v.name)) {
            return fail("bad value name");
        }
        if (p >= line.size() || line[p] != '=')
            return fail("missing '='");
        if (!parseValueData(line.substr(p + 1), v))
            return fail("bad value data");
        // A later line whose name folds to the same text replaces the earlier value.
        current->values[fold(v.name)] = std::move(v);
    }
    return true;
}

// ------------------------------------------------------------- hive files

/// An flock on "<hive>.lock", released when the object goes.
class HiveLock {
public:
    // Opens "<hive>.lock", created with mode 0600 when asked, and blocks in flock(LOCK_EX) until
    // the lock is granted, retrying after signal interruptions. On failure locked() is false and
    // error() and errorNumber() report why. The lock belongs to this descriptor, so closing it in
    // the destructor releases it.
    HiveLock(const std::string& hive, bool create)
    {
        std::string lockPath = hive + ".lock";
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
        if (fd_ < 0) {
            err_ = errno;
            error_ = "cannot open " + lockPath + ": " + std::strerror(err_);
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR)
                continue;
            err_ = errno;
            error_ = "cannot lock " + lockPath + ": " + std::strerror(err_);
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~HiveLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;
    bool locked() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    /// The errno of the failure.
    int errorNumber() const { return err_; }

private:
    int fd_ = -1;
    int err_ = 0;
    std::string error_;
};

// Ok includes a missing file, read as an empty hive; Corrupt means read but not parsed; Unreadable
// covers every other read failure.
enum class Load { Ok, Corrupt, Unreadable };

// Uses errno after a failed readFile to tell a missing file (ENOENT) from other errors.
Load loadHive(const std::string& file, HKey& root, std::string& error)
{
    std::string text;
    if (!readFile(file, text)) {
        if (errno == ENOENT) {
            root = HKey{};
            return Load::Ok;
        }
        error = "cannot read " + file + ": " + std::strerror(errno);
        return Load::Unreadable;
    }
    return parse(text, root, error) ? Load::Ok : Load::Corrupt;
}

/// Moves a corrupt hive aside under the lock the caller holds. False when
/// it could not be moved (the caller must then not write over it).
bool setAside(const std::string& file, const std::string& why)
{
    // keepAside gives the new name, or an empty string when the file could not be moved.
    std::string moved = keepAside(file);
    if (moved.empty()) {
        log::error("registry: hive " + file + " is damaged (" + why + ") and could not be moved aside");
        return false;
    }
    log::error("registry: hive " + file + " is damaged (" + why + "); kept as " + moved +
               ", the hive starts empty");
    return true;
}

/// Loads the hive for reading. Returns false when it cannot be read at all.
std::optional<Account> g_userAccount;

/// The rights a hive file is used with: the user account's for its hive.
std::optional<Account> accountOf(const std::string& file)
{
    // Only the current-user hive is reached with g_userAccount's rights; the machine hive, and
    // every hive when no account is set, use the process's own.
    if (g_userAccount && file == Registry::hiveFile(RootKey::CurrentUser))
        return g_userAccount;
    return std::nullopt;
}

// Returns true with an empty tree for a missing or damaged hive; false only when the file cannot
// be read.
bool readHive(const std::string& file, HKey& root)
{
    // The rights stay in force for the whole function, so the lock file is also opened and created
    // under them.
    AsAccount rights(accountOf(file));
    std::string error;
    switch (loadHive(file, root, error)) {
    case Load::Ok:
        return true;
    case Load::Unreadable:
        log::warning("registry: " + error);
        return false;
    case Load::Corrupt:
        break;
    }
    // Look again under the writers' lock so that a damaged file is moved aside
    // once, and only while nobody is replacing it.
    HiveLock lock(file, true);
    // Without the lock the damaged file stays in place and this caller sees an empty hive.
    if (!lock.locked()) {
        log::error("registry: hive " + file + " is damaged (" + error + "); " + lock.error());
        root = HKey{};
        return true;
    }
    // Reads again because a writer may have replaced the file between the first read and getting
    // the lock.
    switch (loadHive(file, root, error)) {
    case Load::Ok:
        return true;
    case Load::Unreadable:
        log::warning("registry: " + error);
        return false;
    case Load::Corrupt:
        setAside(file, error);
        root = HKey{};
        return true;
    }
    return false;
}

// EROFS, a read-only file system, is treated as a refusal just like missing rights.
bool isPermissionError(int err)
{
    return err == EACCES || err == EPERM || err == EROFS;
}

/// A write refused for want of rights: for the machine hive, say who may.
RegistryError writeRefused(const std::string& detail, bool machine)
{
    if (machine)
        return RegistryError("only root may change the machine settings (" + detail + ")");
    return RegistryError(detail);
}

/// Read-modify-write of the hive under its exclusive lock. @p change returns
/// whether it changed anything; only then is the file rewritten. The machine
/// hive is written readable by everyone (0644), the user hive for its owner
/// only (0600).
void modifyHive(const std::string& file, bool machine, const std::function<bool(HKey&)>& change)
{
    // The rights hold through folder creation, locking, reading and the atomic write below.
    AsAccount rights(accountOf(file));
    if (!makeFolders(folderOf(file), 0755, machine ? 0755 : 0700)) {
        const int err = errno;
        const std::string detail = "cannot create the folder of " + file + ": " + std::strerror(err);
        if (isPermissionError(err))
            throw writeRefused(detail, machine);
        throw RegistryError(detail);
    }
    // The lock is held until return, across read, change and write, so writers run one at a time
    // and none loses another's change.
    HiveLock lock(file, true);
    if (!lock.locked()) {
        if (isPermissionError(lock.errorNumber()))
            throw writeRefused(lock.error(), machine);
        throw RegistryError(lock.error());
    }
    HKey root;
    std::string error;
    switch (loadHive(file, root, error)) {
    case Load::Ok:
        break;
    case Load::Unreadable:
        throw RegistryError(error);
    case Load::Corrupt:
        // A damaged hive is replaced by an empty tree only once it has been moved aside; otherwise
        // writing would destroy it.
        if (!setAside(file, error))
            throw RegistryError("damaged hive " + file + " could not be moved aside");
        root = HKey{};
        break;
    }
    // An unchanged tree leaves the file untouched.
    if (!change(root))
        return;
    WriteResult w = writeFileAtomic(file, serialize(root), machine ? 0644 : 0600);
    if (!w)
        throw RegistryError(w.message);
}

} // namespace

// ------------------------------------------------------------------ Registry

Registry::Registry(RootKey root) : root_(root) {}

void Registry::setRootKey(RootKey root)
{
    // Closing the key stops a path opened under one root from being used in the other hive.
    root_ = root;
    closeKey();
}

// KV_REGISTRY_ROOT, when set and non-empty, puts both hives beneath it. Otherwise the machine hive
// has a fixed system path, and the user hive lives under the set account's home, else under
// XDG_CONFIG_HOME when that is an absolute path, else under homeFolder()/.config.
std::string Registry::hiveFile(RootKey root)
{
    const bool machine = root == RootKey::LocalMachine;
    if (const char* r = std::getenv("KV_REGISTRY_ROOT"); r && *r)
        return std::string(r) + (machine ? "/machine/machine.reg" : "/user/user.reg");
    if (machine)
        return "/var/lib/korvellin/registry/machine.reg";
    if (g_userAccount)
        return g_userAccount->home + "/.config/korvellin/registry/user.reg";
    std::string config;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
        config = x;
    else
        config = homeFolder() + "/.config";
    return config + "/korvellin/registry/user.reg";
}

void Registry::setUserAccount(std::optional<Account> account)
{
    g_userAccount = std::move(account);
}

const std::optional<Account>& Registry::userAccount()
{
    return g_userAccount;
}

// Returns an empty string when the hive can be read or does not exist yet. It only reads and does
// not parse, so a damaged hive is not reported here.
std::string Registry::hiveProblem(RootKey root)
{
    const std::string file = hiveFile(root);
    std::string text;
    AsAccount rights(accountOf(file));
    if (readFile(file, text))
        return {};
    const int err = errno;
    if (err == ENOENT)
        return {};
    std::string problem = "cannot read " + file + ": " + std::strerror(err);
    if (root == RootKey::LocalMachine && isPermissionError(err))
        problem += " (the machine settings must be readable by every account: mode 0644, in folders that every account may enter)";
    return problem;
}

// A leading backslash makes the path absolute; otherwise it is relative to the open key, or to the
// root when none is open. One trailing backslash is dropped: with key A\B open, "C\" gives A, B, C
// and "\C" gives C alone. Empty parts fail.
bool Registry::resolve(std::string_view path, std::vector<std::string>& out) const
{
    out.clear();
    if (!path.empty() && path.front() == '\\')
        path.remove_prefix(1);
    else if (keyOpen_)
        out = current_;
    if (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    while (!path.empty()) {
        size_t slash = path.find('\\');
        std::string_view part = path.substr(0, slash);
        if (!validKeyName(part))
            return false;
        out.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
        if (path.empty())
            return false;
    }
    return true;
}

namespace {
std::string joinPath(const std::vector<std::string>& parts)
{
    std::string r;
    for (const auto& p : parts) {
        if (!r.empty())
            r += '\\';
        r += p;
    }
    return r;
}
} // namespace

// On success the open key becomes the hive's stored spellings of the path, so currentPath_ shows
// the hive's case rather than the caller's. On failure the key opened before stays open.
bool Registry::openKey(std::string_view path, bool canCreate)
{
    std::vector<std::string> parts, names;
    if (!resolve(path, parts))
        return false;
    const std::string file = hiveFile(root_);
    HKey existing;
    // An existing key opens without the writers' lock: an account that may
    // read the hive but not write it (the machine hive for everyone but
    // root) still opens it "with the right to create".
    if (canCreate && readHive(file, existing) && findKey(existing, parts, &names)) {
        canCreate = false;
    } else if (canCreate) {
        // The failed findKey above may have left part of the path in names.
        names.clear();
        try {
            // A missing key, or a hive that could not be read, goes through the locked write,
            // where the key is created if needed and names is filled.
            modifyHive(file, root_ == RootKey::LocalMachine, [&](HKey& root) {
                bool created = false;
                makeKey(root, parts, created, &names);
                return created;
            });
        } catch (const RegistryError& e) {
            log::warning(std::string("registry: ") + e.what());
            return false;
        }
    } else {
        HKey root;
        if (!readHive(file, root) || !findKey(root, parts, &names))
            return false;
    }
    current_ = std::move(names);
    currentPath_ = joinPath(current_);
    keyOpen_ = true;
    // Every successful open clears the read-only flag; openKeyReadOnly sets it again afterwards.
    readOnly_ = false;
    return true;
}

bool Registry::openKeyReadOnly(std::string_view path)
{
    if (!openKey(path, false))
        return false;
    readOnly_ = true;
    return true;
}

void Registry::closeKey()
{
    keyOpen_ = false;
    readOnly_ = false;
    current_.clear();
    currentPath_.clear();
}

bool Registry::keyExists(std::string_view path)
{
    std::vector<std::string> parts;
    HKey root;
    // Reads the hive fresh, so a key deleted since it was opened is reported missing.
    return resolve(path, parts) && readHive(hiveFile(root_), root) && findKey(root, parts);
}

// Returns true whether or not the key already existed; false only for a bad path or a failed
// write, which is logged.
bool Registry::createKey(std::string_view path)
{
    std::vector<std::string> parts;
    if (!resolve(path, parts))
        return false;
    try {
        modifyHive(hiveFile(root_), root_ == RootKey::LocalMachine, [&](HKey& root) {
            bool created = false;
            makeKey(root, parts, created);
            return created;
        });
        return true;
    } catch (const RegistryError& e) {
        log::warning(std::string("registry: ") + e.what());
        return false;
    }
}

bool Registry::deleteKey(std::string_view path)
{
    std::vector<std::string> parts;
    // An empty path would name the root, which cannot be deleted.
    if (!resolve(path, parts) || parts.empty())
        return false;
    bool removed = false;
    try {
        modifyHive(hiveFile(root_), root_ == RootKey::LocalMachine, [&](HKey& root) {
            std::vector<std::string> parent(parts.begin(), parts.end() - 1);
            HKey* k = findKey(root, parent);
            // Erasing the unique_ptr drops the whole subtree with all its values.
            removed = k && k->keys.erase(fold(parts.back())) > 0;
            return removed;
        });
    } catch (const RegistryError& e) {
        log::warning(std::string("registry: ") + e.what());
        return false;
    }
    return removed;
}

// Looks in the open key, or in the root when none is open, since current_ is then empty. Nullopt
// means an unreadable hive, a key gone since it was opened, or no such value.
std::optional<Registry::Value> Registry::readValue(std::string_view name)
{
    HKey root;
    if (!readHive(hiveFile(root_), root))
        return std::nullopt;
    HKey* k = findKey(root, current_);
    if (!k)
        return std::nullopt;
    auto it = k->values.find(fold(name));
    if (it == k->values.end())
        return std::nullopt;
    // The tree is local to this call, so its data can be moved out.
    return Value{it->second.type, std::move(it->second.data)};
}

// Unlike most writers here, it throws RegistryError instead of returning false, including when the
// open key has since been deleted.
void Registry::writeValue(std::string_view name, RegDataType type, std::string data)
{
    if (readOnly_)
        throw RegistryError("Failed to set data for '" + std::string(name) + "': the key is open read-only");
    modifyHive(hiveFile(root_), root_ == RootKey::LocalMachine, [&](HKey& root) {
        HKey* k = findKey(root, current_);
        if (!k)
            throw RegistryError("Failed to set data for '" + std::string(name) + "': the key \\" +
                                currentPath_ + " no longer exists");
        auto& slot = k->values[fold(name)];
        // A fresh slot from operator[] has Unknown type and takes the caller's spelling. An
        // existing value keeps its first spelling, and the same type with the same data returns
        // false so the file is not rewritten.
        if (slot.name.empty() && slot.type == RegDataType::Unknown)
            slot.name = std::string(name);
        else if (slot.type == type && slot.data == data)
            return false;
        slot.type = type;
        slot.data = std::move(data);
        return true;
    });
}

bool Registry::valueExists(std::string_view name)
{
    return readValue(name).has_value();
}

bool Registry::deleteValue(std::string_view name)
{
    // A read-only key refuses the delete without touching the hive.
    if (readOnly_)
        return false;
    bool removed = false;
    try {
        modifyHive(hiveFile(root_), root_ == RootKey::LocalMachine, [&](HKey& root) {
            HKey* k = findKey(root, current_);
            removed = k && k->values.erase(fold(name)) > 0;
            return removed;
        });
    } catch (const RegistryError& e) {
        log::warning(std::string("registry: ") + e.what());
        return false;
    }
    return removed;
}

RegDataType Registry::valueType(std::string_view name)
{
    auto v = readValue(name);
    return v ? v->type : RegDataType::Unknown;
}

std::vector<std::string> Registry::getKeyNames()
{
    std::vector<std::string> names;
    HKey root;
    if (!readHive(hiveFile(root_), root))
        return names;
    // Names come in folded-name order with their stored spellings; the list is empty when the hive
    // cannot be read or the open key is gone.
    if (HKey* k = findKey(root, current_))
        for (const auto& [folded, sub] : k->keys)
            names.push_back(sub->name);
    return names;
}

std::vector<std::string> Registry::getValueNames()
{
    std::vector<std::string> names;
    HKey root;
    if (!readHive(hiveFile(root_), root))
        return names;
    if (HKey* k = findKey(root, current_))
        for (const auto& [folded, v] : k->values)
            names.push_back(v.name);
    return names;
}

namespace {
[[noreturn]] void badType(std::string_view name)
{
    throw RegistryError("Invalid data type for '" + std::string(name) + "'");
}

// Little-endian: bytes 01 00 00 80 give 0x80000001, which becomes -2147483647 as int32_t.
int32_t toInt(const std::string& data)
{
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i)
        n = (n << 8) | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
    return static_cast<int32_t>(n);
}
} // namespace

// A missing value gives an empty string, but a value of another type throws; readInteger and
// readBinary throw in both cases.
std::string Registry::readString(std::string_view name)
{
    auto v = readValue(name);
    if (!v)
        return {};
    if (v->type != RegDataType::String)
        badType(name);
    return std::move(v->data);
}

void Registry::writeString(std::string_view name, std::string_view value)
{
    writeValue(name, RegDataType::String, std::string(value));
}

int32_t Registry::readInteger(std::string_view name)
{
    auto v = readValue(name);
    if (!v || v->type != RegDataType::Integer)
        badType(name);
    return toInt(v->data);
}

void Registry::writeInteger(std::string_view name, int32_t value)
{
    // Stores the two's complement bytes, least significant first: -1 becomes ff ff ff ff.
    auto n = static_cast<uint32_t>(value);
    std::string data(4, '\0');
    for (size_t i = 0; i < 4; ++i)
        data[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    writeValue(name, RegDataType::Integer, std::move(data));
}

bool Registry::readBool(std::string_view name)
{
    // Any non-zero integer reads as true; a missing or non-integer value throws through
    // readInteger.
    return readInteger(name) != 0;
}

void Registry::writeBool(std::string_view name, bool value)
{
    writeInteger(name, value ? 1 : 0);
}

std::string Registry::readBinary(std::string_view name)
{
    auto v = readValue(name);
    if (!v || v->type != RegDataType::Binary)
        badType(name);
    return std::move(v->data);
}

void Registry::writeBinary(std::string_view name, std::string_view bytes)
{
    writeValue(name, RegDataType::Binary, std::string(bytes));
}

// The try forms return nullopt instead of throwing when the value is missing or of another type.
std::optional<std::string> Registry::tryReadString(std::string_view name)
{
    auto v = readValue(name);
    if (!v || v->type != RegDataType::String)
        return std::nullopt;
    return std::move(v->data);
}

std::optional<int32_t> Registry::tryReadInteger(std::string_view name)
{
    auto v = readValue(name);
    if (!v || v->type != RegDataType::Integer)
        return std::nullopt;
    return toInt(v->data);
}

std::optional<std::string> Registry::tryReadBinary(std::string_view name)
{
    auto v = readValue(name);
    if (!v || v->type != RegDataType::Binary)
        return std::nullopt;
    return std::move(v->data);
}

} // namespace kv
