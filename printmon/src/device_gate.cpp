/*
 * Builds and parses the gated device addresses that wrap a queue's original address together with
 * a token and its hold default, and strips or restores the credentials in an address's authority.
 * gateDeviceUri and parseGatedUri are inverses: an original with a user part keeps it in front of
 * the token, so withoutCredentials on the gated form removes exactly the original's credentials.
 * storedDeviceUris and wholeDeviceUri recover a whole address from the printer file when the shown
 * one may have lost its user part.
 */
#include "device_gate.h"

#include <cctype>
#include <fstream>

namespace dellisor {

namespace {

const char kPrefix[] = "dellisor:/";

bool isTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Keeps only unreserved characters and ':', so an encoded hold default never holds '/' and
// parseGatedUri can split on the next slash; "10 pm" becomes "10%20pm".
std::string encode(const std::string& s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fails on a cut-off escape or on "%00", so a decoded value never holds a NUL; both hex cases are
// accepted.
bool decode(const std::string& s, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

} // namespace

namespace {

// The user part of @p uri's authority and where it starts: "scheme://" then
// userinfo up to the last '@' before the path. As for libcups, which cupsd
// splits device addresses with, the authority ends only at the first '/'.
bool userPart(const std::string& uri, size_t& start, size_t& at)
{
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos || uri.find_first_of("/?#") < scheme)
        return false;
    start = scheme + 3;
    const size_t end = uri.find('/', start);
    at = uri.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    return at != std::string::npos && at >= start;
}

} // namespace

std::string gateDeviceUri(const GatedAddress& a)
{
    size_t start = 0, at = 0;
    if (userPart(a.original, start, at))
        return std::string(kGateScheme) + "://" + a.original.substr(start, at - start) + "@" +
               a.token + "/" + encode(a.holdDefault) + "/" + withoutCredentials(a.original);
    return kPrefix + a.token + "/" + encode(a.holdDefault) + "/" + a.original;
}

bool parseGatedUri(const std::string& whole, GatedAddress& out)
{
    const std::string prefix = kPrefix;
    if (whole.compare(0, prefix.size(), prefix) != 0)
        return false;
    // The form with a user part: move it back into the original address.
    // It was cut from the original at the last '@' of its authority (a
    // password may hold '@'; the user part may be empty), and the token
    // holds none, so it ends at the last '@' before the token's '/'.
    std::string uri = whole, userInfo;
    bool hasUserInfo = false;
    // A second slash after the prefix marks the form with a user part; the authority is cut out
    // and the rest is parsed like the plain form.
    if (whole.compare(prefix.size(), 1, "/") == 0) {
        const size_t start = prefix.size() + 1;
        const size_t slash = whole.find('/', start);
        if (slash == std::string::npos || slash == start)
            return false;
        const size_t at = whole.rfind('@', slash - 1);
        if (at == std::string::npos || at < start)
            return false;
        userInfo = whole.substr(start, at - start);
        hasUserInfo = true;
        uri = prefix + whole.substr(at + 1);
    }
    const size_t tokenEnd = uri.find('/', prefix.size());
    if (tokenEnd == std::string::npos)
        return false;
    const size_t holdEnd = uri.find('/', tokenEnd + 1);
    if (holdEnd == std::string::npos)
        return false;
    GatedAddress a;
    a.token = uri.substr(prefix.size(), tokenEnd - prefix.size());
    // A token is 1 to 64 lowercase hex digits, matching isTokenChar.
    if (a.token.empty() || a.token.size() > 64)
        return false;
    for (char c : a.token)
        if (!isTokenChar(c))
            return false;
    if (!decode(uri.substr(tokenEnd + 1, holdEnd - tokenEnd - 1), a.holdDefault))
        return false;
    a.original = uri.substr(holdEnd + 1);
    // An original that is itself gated, or has no scheme, is refused, so nested gating cannot be
    // taken for a queue's own address.
    if (a.original.empty() || a.original.compare(0, prefix.size(), prefix) == 0 ||
        a.original.find(':') == std::string::npos)
        return false;
    if (hasUserInfo) {
        size_t start = 0, at = 0;
        const size_t scheme = a.original.find("://");
        // The inner address must not carry a user part of its own, since the one moved back would
        // then make two.
        if (scheme == std::string::npos || userPart(a.original, start, at))
            return false;
        a.original.insert(scheme + 3, userInfo + "@");
    }
    out = a;
    return true;
}

std::string gateSocketName(const std::string& token)
{
    return "dellisor-gate-" + token;
}

std::string gateRequest(uint32_t jobId)
{
    // One newline-ended line per request, for example "job 42\n".
    return "job " + std::to_string(jobId) + "\n";
}

bool uriHasCredentials(const std::string& uri)
{
    size_t start = 0, at = 0;
    return userPart(uri, start, at);
}

std::string withoutCredentials(const std::string& uri)
{
    size_t start = 0, at = 0;
    if (!userPart(uri, start, at))
        return uri;
    return uri.substr(0, start) + uri.substr(at + 1);
}

bool mayHoldCredentials(const std::string& uri)
{
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos || uri.find_first_of("/?#") < scheme)
        return false;
    const size_t end = uri.find('/', scheme + 3);
    return (end == std::string::npos ? uri.size() : end) > scheme + 3;
}

// A missing file gives an empty map; a DeviceURI line outside a Printer or DefaultPrinter section
// is ignored.
std::map<std::string, std::string> storedDeviceUris(const std::string& printersConf)
{
    std::map<std::string, std::string> uris;
    std::ifstream in(printersConf);
    std::string line, queue;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, 9, "<Printer ") == 0 || line.compare(0, 16, "<DefaultPrinter ") == 0) {
            const size_t space = line.find(' ');
            // "<Printer office>" gives the queue "office"; a header not ending in '>' leaves the
            // previous name in place.
            if (line.back() == '>')
                queue = line.substr(space + 1, line.size() - space - 2);
        } else if (line == "</Printer>" || line == "</DefaultPrinter>") {
            queue.clear();
        } else if (!queue.empty() && line.compare(0, 10, "DeviceURI ") == 0) {
            uris[queue] = line.substr(10);
        }
    }
    return uris;
}

// A stored address is taken only when removing its credentials gives exactly the shown one, so a
// stale file entry is refused.
bool wholeDeviceUri(const std::string& shown, const std::string& stored, std::string& out)
{
    if (!mayHoldCredentials(shown)) {
        out = shown;
        return true;
    }
    if (stored.empty() || withoutCredentials(stored) != shown)
        return false;
    out = stored;
    return true;
}

bool fileAddressAllowed(const std::string& uri, bool fileDevice)
{
    if (fileDevice)
        return true;
    std::string path = uri.substr(uri.find(':') + 1);
    if (path.compare(0, 2, "//") == 0)
        path = path.substr(2);
    return path == "/dev/null";
}

} // namespace dellisor
