/*
 * A throwaway certificate authority for tests, driven entirely by the openssl program. create()
 * writes a minimal openssl configuration, an EC P-256 key and a self-signed CA certificate into
 * the given folder. issueServer() and issueClient() check their input, then issue() writes a
 * per-certificate configuration holding the extensions, makes a key and a signing request, signs
 * it with the CA and removes the request and configuration. create() must succeed before issuing,
 * since issue() builds its paths from dir_. error_ holds the message of the latest failure.
 */
#include "kv/test/certs.h"

#include "kv/test/procscan.h"
#include "kv/test/support.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace kv::test {

namespace {

// Escapes a value for openssl's -subj "/CN=..." form, where '/', '+', '='
// and '\' have a meaning of their own.
std::string subjectValue(const std::string& v)
{
    std::string out;
    for (char c : v) {
        // For example "a/b=c" becomes "a\/b\=c".
        if (c == '/' || c == '+' || c == '=' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

bool hasControl(const std::string& v)
{
    // Bytes below 0x20 and DEL count as control characters.
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

bool isIpAddress(const std::string& v)
{
    // 16 bytes holds an IPv6 address, the larger of the two forms.
    unsigned char buf[16];
    return ::inet_pton(AF_INET, v.c_str(), buf) == 1 || ::inet_pton(AF_INET6, v.c_str(), buf) == 1;
}

bool isDnsName(const std::string& v)
{
    // Only the total length and the characters are checked; '*' allows wildcard names and '_'
    // underscores, with no check of label lengths.
    if (v.empty() || v.size() > 253)
        return false;
    for (char c : v)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '*' || c == '_'))
            return false;
    return true;
}

// A positive 64-bit serial number in hexadecimal, random so that no serial
// file has to be shared between issuers.
std::string randomSerial()
{
    static const char hex[] = "0123456789abcdef";
    std::string token = randomToken(16), out;
    for (size_t i = 0; i < token.size(); ++i)
        out.push_back(hex[static_cast<unsigned char>(token[i]) % (i == 0 ? 7 : 16) + (i == 0 ? 1 : 0)]);
    return out;
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
    // The stream state after writing tells whether opening and writing both worked.
    return static_cast<bool>(f);
}

} // namespace

bool TestCA::openssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // Runs openssl with at most 60 seconds; args must not be empty, since the error names
    // args.front() as the subcommand.
    int rc = runCommand(argv, &out, {}, std::chrono::seconds(60));
    if (rc != 0) {
        error_ = "openssl " + args.front() + " failed (exit " + std::to_string(rc) + "): " + out;
        return false;
    }
    return true;
}

bool TestCA::makeKey(const std::string& path)
{
    // The file exists with mode 0600 before openssl writes the key into it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    return openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
}

bool TestCA::create(const std::string& dir)
{
    error_.clear();
    // findProgram returning empty means openssl was not found.
    if (findProgram("openssl").empty()) {
        error_ = "the openssl program is not installed";
        return false;
    }
    if (::access(dir.c_str(), W_OK) != 0) {
        error_ = "cannot write to " + dir;
        return false;
    }
    dir_ = dir;
    // Our own configuration, so that the system's openssl.cnf adds nothing.
    const std::string conf = dir_ + "/openssl.cnf";
    // The empty [dn] section satisfies req, while the subject comes only from -subj; the [ca]
    // section marks the certificate as a CA allowed to sign certificates and revocation lists.
    if (!writeFile(conf,
                   "[req]\n"
                   "distinguished_name = dn\n"
                   "[dn]\n"
                   "[ca]\n"
                   "basicConstraints = critical,CA:TRUE\n"
                   "keyUsage = critical,keyCertSign,cRLSign\n"
                   "subjectKeyIdentifier = hash\n"
                   "authorityKeyIdentifier = keyid:always\n")) {
        error_ = "cannot write " + conf;
        return false;
    }
    if (!makeKey(caKeyPath()))
        return false;
    // The CA certificate is self-signed, valid 3650 days, and gets a random serial.
    return openssl({"req", "-x509", "-new", "-config", conf, "-extensions", "ca", "-key", caKeyPath(),
                    "-sha256", "-days", "3650", "-subj", "/O=Korvellin tests/CN=Korvellin Test CA",
                    "-set_serial", "0x" + randomSerial(), "-out", caCertPath()});
}

TestCA::Pair TestCA::issue(const std::string& kind, const std::string& commonName, const std::string& extensions)
{
    // The counter makes each issued pair's files unique, for example server-1 and then client-2.
    const std::string base = dir_ + "/" + kind + "-" + std::to_string(++counter_);
    const std::string conf = base + ".cnf", csr = base + ".csr";
    Pair pair{base + ".crt", base + ".key"};
    if (!writeFile(conf, "[req]\ndistinguished_name = dn\n[dn]\n[ext]\n" + extensions)) {
        error_ = "cannot write " + conf;
        return {};
    }
    // The steps run only while each one succeeds; the step that fails has already set error_.
    bool ok = makeKey(pair.keyPath)
        && openssl({"req", "-new", "-config", conf, "-key", pair.keyPath, "-subj",
                    "/CN=" + subjectValue(commonName), "-out", csr})
        && openssl({"x509", "-req", "-in", csr, "-CA", caCertPath(), "-CAkey", caKeyPath(),
                    "-set_serial", "0x" + randomSerial(), "-sha256", "-days", "825",
                    "-extfile", conf, "-extensions", "ext", "-out", pair.certPath});
    ::unlink(csr.c_str());
    ::unlink(conf.c_str());
    // A failed issue returns an empty Pair; the caller reads error_ for the reason.
    return ok ? pair : Pair{};
}

TestCA::Pair TestCA::issueServer(const std::string& hostOrIp)
{
    error_.clear();
    std::string san;
    if (isIpAddress(hostOrIp))
        san = "IP:" + hostOrIp;
    else if (isDnsName(hostOrIp))
        san = "DNS:" + hostOrIp;
    else {
        error_ = "not a host name or IP address: " + hostOrIp;
        return {};
    }
    return issue("server", hostOrIp,
                 "basicConstraints = critical,CA:FALSE\n"
                 "keyUsage = critical,digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage = serverAuth\n"
                 "subjectKeyIdentifier = hash\n"
                 "authorityKeyIdentifier = keyid\n"
                 "subjectAltName = " + san + "\n");
}

TestCA::Pair TestCA::issueClient(const std::string& commonName)
{
    error_.clear();
    // A common name must be 1 to 64 characters with no control characters.
    if (commonName.empty() || commonName.size() > 64 || hasControl(commonName)) {
        error_ = "unusable common name";
        return {};
    }
    return issue("client", commonName,
                 "basicConstraints = critical,CA:FALSE\n"
                 "keyUsage = critical,digitalSignature\n"
                 "extendedKeyUsage = clientAuth\n"
                 "subjectKeyIdentifier = hash\n"
                 "authorityKeyIdentifier = keyid\n");
}

} // namespace kv::test
