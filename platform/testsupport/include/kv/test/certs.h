#pragma once
// A certificate authority made at test time with the openssl program, and
// server and client certificates issued by it (EC P-256 keys, SHA-256).

#include <string>
#include <vector>

namespace kv::test {

class TestCA {
public:
    struct Pair {
        std::string certPath, keyPath;
        bool ok() const { return !certPath.empty(); }
    };

    /// Makes the CA key and self-signed certificate in @p dir (which must
    /// exist; a TempDir's path, usually, with one TestCA per folder). False
    /// on failure; error() says why.
    bool create(const std::string& dir);
    std::string error() const { return error_; }

    std::string dir() const { return dir_; }
    std::string caCertPath() const { return dir_ + "/ca.crt"; }
    std::string caKeyPath() const { return dir_ + "/ca.key"; }

    /// A server certificate whose subjectAltName is the IP address or DNS
    /// name @p hostOrIp (also its common name). Empty paths on failure.
    Pair issueServer(const std::string& hostOrIp);
    /// A client certificate (TLS client authentication) for @p commonName.
    Pair issueClient(const std::string& commonName);

private:
    Pair issue(const std::string& kind, const std::string& commonName, const std::string& extensions);
    bool makeKey(const std::string& path);
    bool openssl(const std::vector<std::string>& args);

    std::string dir_;
    std::string error_;
    unsigned counter_ = 0;
};

} // namespace kv::test
