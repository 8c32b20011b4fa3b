#include "device_gate.h"

#include <cctype>

namespace dellisor {

namespace {

const char kPrefix[] = "dellisor:/";

bool isTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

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

std::string gateDeviceUri(const GatedAddress& a)
{
    return kPrefix + a.token + "/" + encode(a.holdDefault) + "/" + a.original;
}

bool parseGatedUri(const std::string& uri, GatedAddress& out)
{
    const std::string prefix = kPrefix;
    if (uri.compare(0, prefix.size(), prefix) != 0)
        return false;
    const size_t tokenEnd = uri.find('/', prefix.size());
    if (tokenEnd == std::string::npos)
        return false;
    const size_t holdEnd = uri.find('/', tokenEnd + 1);
    if (holdEnd == std::string::npos)
        return false;
    GatedAddress a;
    a.token = uri.substr(prefix.size(), tokenEnd - prefix.size());
    if (a.token.empty() || a.token.size() > 64)
        return false;
    for (char c : a.token)
        if (!isTokenChar(c))
            return false;
    if (!decode(uri.substr(tokenEnd + 1, holdEnd - tokenEnd - 1), a.holdDefault))
        return false;
    a.original = uri.substr(holdEnd + 1);
    if (a.original.empty() || a.original.compare(0, prefix.size(), prefix) == 0 ||
        a.original.find(':') == std::string::npos)
        return false;
    out = a;
    return true;
}

std::string gateSocketName(const std::string& token)
{
    return "dellisor-gate-" + token;
}

std::string gateRequest(uint32_t jobId)
{
    return "job " + std::to_string(jobId) + "\n";
}

bool uriHasCredentials(const std::string& uri)
{
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos)
        return false;
    const size_t start = scheme + 3;
    const size_t end = uri.find_first_of("/?#", start);
    const std::string authority = uri.substr(start, end == std::string::npos ? end : end - start);
    return authority.find('@') != std::string::npos;
}

} // namespace dellisor
