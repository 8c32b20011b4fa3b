#pragma once
// Where the network watcher learns the host's addresses: the addresses of
// the host's own name and, for hosts whose name maps to a loopback address,
// the addresses of its network interfaces. The system's resolver by default;
// tests give their own.

#include <QString>
#include <QStringList>

#include <memory>

namespace kiostar {

class AddressSource {
public:
    virtual ~AddressSource() = default;
    /// IPv4 addresses of the host's own name in dotted decimal form, in the
    /// resolver's order; empty when the name does not resolve. May block
    /// (a name server that does not answer). Runs on a worker thread, and on
    /// several at once when the source is shared.
    virtual QStringList HostAddresses() = 0;
    /// IPv4 addresses of the interfaces that are up and running and are not
    /// loopback interfaces, in dotted decimal form, in the system's order.
    /// Same threads as HostAddresses.
    virtual QStringList InterfaceAddresses() = 0;
};

/// The system's: gethostname and gethostbyname_r (which keeps the order of
/// the hosts file and the name server; getaddrinfo would sort it again), and
/// getifaddrs for the interfaces.
std::shared_ptr<AddressSource> SystemAddressSource();

/// True for dotted decimal text of an address in 127.0.0.0/8.
bool IsLoopbackIP(const QString& ip);

/// The host's address in dotted decimal form: the last address of the host's
/// name that is not a loopback address. When the name resolves to loopback
/// addresses only (on Linux /etc/hosts usually maps the host name to
/// 127.0.1.1) or does not resolve at all (a hosts file without the name),
/// the last interface address takes its place, and with none the name's
/// last address stays (empty when it has none). Text that is no IPv4
/// address in dotted decimal form is skipped.
QString GetLocalIP(AddressSource& source);

} // namespace kiostar
