#pragma once
// The HTTPS transport of the payment protocols, over QNetworkAccessManager.
// Runs on the thread that owns it (the GUI thread in the terminal) and never
// blocks: a POST reports once, through its callback, from the event loop.
//
// Contract:
// - https only: any other scheme is refused before anything is sent.
// - The peer's certificate is always verified: against the system's CAs and,
//   when set, the CAs of an extra PEM file (for a gateway's own CA, or a
//   loopback test CA in tests). A name or chain that does not verify ends the
//   request before anything is sent.
// - A client certificate, when named, is read from a PEM file (certificate
//   and private key, the key possibly encrypted with the given password) or
//   a PKCS#12 file. A certificate that cannot be read fails the request
//   before contact.
// - Outcome of a request: Delivered (an HTTP answer came back), Failed
//   (nothing was sent: refused, name not found, TLS failure, bad URL,
//   unreadable client certificate) or Unknown (the request may have reached
//   the peer: time-out, reset or a broken answer after the connection was
//   secured). An Unknown charge may have taken money and must never be
//   retried elsewhere.
// - A whole request, connection to last byte, is limited by the transfer
//   time-out (30 s by default); an answer is limited to 1 MiB.
// - Each request is sent once: a connection that closes before the answer
//   is never followed by a second send (the body cannot be read twice), and
//   no connection or TLS session of an earlier request is reused.
// - Requests run side by side: each keeps its own connection to its end, so
//   a charge started while another waits for its answer leaves it alone.

#include <QObject>

#include <functional>
#include <memory>
#include <string>

namespace kv::payment {

struct TransportSettings {
    /// Extra CA certificates (PEM) trusted besides the system's; empty: none.
    std::string caFile;
    /// Whole-request limit in milliseconds.
    int timeoutMs = 30000;
};

struct ClientCertificate {
    std::string path;      ///< PEM (certificate + key) or PKCS#12; empty: none
    std::string password;  ///< of the key or the PKCS#12 store
};

struct HttpRequest {
    std::string url;
    std::string body;
    std::string contentType = "application/x-www-form-urlencoded";
    ClientCertificate clientCertificate;
};

struct HttpReply {
    enum class Outcome { Delivered, Failed, Unknown };
    Outcome outcome = Outcome::Failed;
    int status = 0;          ///< HTTP status when Delivered
    std::string body;        ///< answer body when Delivered
    std::string error;       ///< why, when not Delivered (no secrets)
    bool ok() const { return outcome == Outcome::Delivered && status >= 200 && status < 300; }
};

class HttpsTransport : public QObject {
    Q_OBJECT
public:
    explicit HttpsTransport(TransportSettings settings = {}, QObject* parent = nullptr);
    ~HttpsTransport() override;

    const TransportSettings& settings() const { return settings_; }
    void setSettings(TransportSettings settings) { settings_ = std::move(settings); }

    /// Sends @p request as a POST; @p done is called exactly once, later,
    /// from the event loop (also for requests refused before contact).
    void post(const HttpRequest& request, std::function<void(const HttpReply&)> done);

    /// Requests still running.
    int pending() const { return pending_; }

private:
    TransportSettings settings_;
    int pending_ = 0;
};

} // namespace kv::payment
