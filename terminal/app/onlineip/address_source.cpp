#include "kiostar/address_source.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <vector>

namespace kiostar {

namespace {

// Dotted decimal text of an IPv4 address, or nothing when @p text is not one
// (inet_pton accepts exactly four decimal parts, no octal or hexadecimal).
bool parseIPv4(const QString& text, in_addr* out)
{
    const QByteArray latin = text.toLatin1();
    if (latin.isEmpty() || latin.size() > INET_ADDRSTRLEN || text.size() != latin.size())
        return false;
    return ::inet_pton(AF_INET, latin.constData(), out) == 1;
}

QString dotted(const void* address)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, address, text, sizeof text))
        return {};
    return QString::fromLatin1(text);
}

class SystemSource : public AddressSource {
public:
    QStringList HostAddresses() override
    {
        char name[HOST_NAME_MAX + 2] = {};
        if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
            return {};
        hostent entry{};
        hostent* result = nullptr;
        int hostError = 0;
        std::vector<char> buffer(2048);
        for (;;) {
            const int rc = ::gethostbyname_r(name, &entry, buffer.data(), buffer.size(), &result, &hostError);
            if (rc == ERANGE && buffer.size() < (1u << 20)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (rc != 0)
                result = nullptr;
            break;
        }
        QStringList addresses;
        if (!result || result->h_addrtype != AF_INET || result->h_length != 4 || !result->h_addr_list)
            return addresses;
        for (char** a = result->h_addr_list; *a; ++a) {
            const QString text = dotted(*a);
            if (!text.isEmpty())
                addresses << text;
        }
        return addresses;
    }

    QStringList InterfaceAddresses() override
    {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0)
            return {};
        QStringList addresses;
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
                continue;
            const unsigned flags = i->ifa_flags;
            if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK))
                continue;
            const QString text = dotted(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
            if (!text.isEmpty())
                addresses << text;
        }
        ::freeifaddrs(list);
        return addresses;
    }
};

// The last entry of @p list that is an IPv4 address and, when
// @p skipLoopback, not a loopback address.
QString lastAddress(const QStringList& list, bool skipLoopback)
{
    for (auto i = list.crbegin(); i != list.crend(); ++i) {
        in_addr a{};
        if (!parseIPv4(*i, &a))
            continue;
        if (skipLoopback && IsLoopbackIP(*i))
            continue;
        return *i;
    }
    return {};
}

} // namespace

std::shared_ptr<AddressSource> SystemAddressSource()
{
    return std::make_shared<SystemSource>();
}

bool IsLoopbackIP(const QString& ip)
{
    in_addr a{};
    return parseIPv4(ip, &a) && (ntohl(a.s_addr) >> 24) == 127;
}

QString GetLocalIP(AddressSource& source)
{
    const QStringList names = source.HostAddresses();
    const QString usable = lastAddress(names, true);
    if (!usable.isEmpty())
        return usable;
    // The name maps to loopback only, or does not resolve at all (a host
    // whose hosts file lacks its name): the interfaces say how the host is
    // reached from outside.
    const QString external = lastAddress(source.InterfaceAddresses(), true);
    return external.isEmpty() ? lastAddress(names, false) : external;
}

} // namespace kiostar
