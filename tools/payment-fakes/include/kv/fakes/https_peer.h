#pragma once
// Scripted HTTPS peers standing for the payment services in tests: a card
// gateway and PayPal's name/value-pair API. Each listens on 127.0.0.1 with a
// certificate made at test time, answers each request as its script says and
// records every request it read, so that tests count charges exactly.
// Everything runs on the thread that owns the peer (the test's event loop).

#include <QObject>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QSslServer;
class QSslSocket;
class QTcpServer;
class QTcpSocket;

namespace kv::fakes {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;   ///< names in lower case
    std::string body;
    bool clientCertificate = false;   ///< the client showed a certificate
    /// The body read as form fields ('+' a blank, %XX a byte).
    std::vector<std::pair<std::string, std::string>> form() const;
    /// The first form field named @p name, or empty.
    std::string field(const std::string& name) const;
};

/// What the peer does with one request.
struct Behaviour {
    enum class Kind {
        Reply,              ///< an HTTP answer with status and body
        Hang,               ///< reads the request, never answers
        CloseAfterRequest,  ///< reads the request, closes the connection
        Garbage,            ///< answers bytes that are not HTTP
    };
    Kind kind = Kind::Reply;
    int status = 200;
    std::string body;
    std::string contentType = "text/plain";
    /// A Reply is held back until the peer has read this many requests in
    /// all (0: answered at once), e.g. to keep one answer on the way while a
    /// second request is sent.
    size_t holdUntilRequests = 0;
    /// A Reply is sent this many milliseconds after the request was read.
    int delayMs = 0;

    static Behaviour reply(std::string body, int status = 200, std::string contentType = "text/plain");
    static Behaviour hang() { return {Kind::Hang, 0, {}, {}}; }
    static Behaviour closeAfterRequest() { return {Kind::CloseAfterRequest, 0, {}, {}}; }
    static Behaviour garbage() { return {Kind::Garbage, 0, {}, {}}; }
    /// This reply, held until @p requests requests were read.
    Behaviour heldUntil(size_t requests) const
    {
        Behaviour b = *this;
        b.holdUntilRequests = requests;
        return b;
    }
    /// This reply, sent @p ms after the request (trying a slow peer by hand).
    Behaviour delayed(int ms) const
    {
        Behaviour b = *this;
        b.delayMs = ms;
        return b;
    }
};

class HttpsPeer : public QObject {
    Q_OBJECT
public:
    explicit HttpsPeer(QObject* parent = nullptr);
    ~HttpsPeer() override;

    /// Listens on 127.0.0.1 (port 0: any free port) with @p certPath and
    /// @p keyPath (PEM). With @p clientCaPath, a client certificate issued by
    /// that CA is required. False when it cannot (error() says why).
    bool start(const std::string& certPath, const std::string& keyPath, const std::string& clientCaPath = {},
               int port = 0);
    void stop();
    int port() const { return port_; }
    /// "https://127.0.0.1:<port>" + @p path
    std::string url(const std::string& path = "/") const;
    std::string error() const { return error_; }

    /// Answers for the next requests, in order; once used up, the handler.
    void script(std::vector<Behaviour> behaviours);
    /// Answers every request the script does not (default: 404).
    void setHandler(std::function<Behaviour(const RecordedRequest&)> handler) { handler_ = std::move(handler); }

    const std::vector<RecordedRequest>& requests() const { return requests_; }
    /// TLS handshakes that failed (untrusted or missing client certificate).
    int failedHandshakes() const { return failedHandshakes_; }
    /// Connections open now (a hung request keeps its own).
    int openConnections() const { return static_cast<int>(sockets_.size()); }

    /// Called after each request is recorded (for peers printing a log).
    std::function<void(const RecordedRequest&)> onRequest;

private:
    void accept();
    void readFrom(QSslSocket* socket);
    void answer(QSslSocket* socket, const RecordedRequest& request);
    void send(QSslSocket* socket, const Behaviour& behaviour);
    void releaseHeld();

    QSslServer* server_ = nullptr;
    int port_ = 0;
    std::string error_;
    std::deque<Behaviour> script_;
    std::function<Behaviour(const RecordedRequest&)> handler_;
    std::vector<RecordedRequest> requests_;
    std::map<QSslSocket*, std::string> buffers_;
    std::set<QSslSocket*> sockets_;
    std::vector<std::pair<QSslSocket*, Behaviour>> held_;
    int failedHandshakes_ = 0;
    bool requireClientCertificate_ = false;
};

// --- Card gateways ---------------------------------------------------------

/// List entry 2's answer: "<code>|1|<reason code>|<text>|<auth>|Y|<txid>|..."
/// with @p code '1' approved, '2' declined, '3' error, '4' held.
Behaviour nvpGatewayAnswer(char code, const std::string& text, const std::string& transactionId = "2000000001");
/// List entry 73's answer with authrx's sdesc (e.g. "Approved", "Not Approved").
Behaviour xmlGatewayAnswer(const std::string& sdesc, const std::string& transactionId = "70001");
/// List entry 73's error answer.
Behaviour xmlGatewayError(const std::string& code, const std::string& text);

// --- PayPal -----------------------------------------------------------------

/// A handler that plays PayPal's NVP API: checks USER and PWD, answers
/// SetExpressCheckout with a fresh TOKEN, GetExpressCheckoutDetails with a
/// PAYERID, DoExpressCheckoutPayment once per token (a second gives 10415)
/// and DoDirectPayment with Success unless the card number is declined.
class PayPalScript {
public:
    PayPalScript(std::string user, std::string password);
    Behaviour operator()(const RecordedRequest& request);

    std::set<std::string> declinedCards;
    std::string payerId = "PAYER0001";

    /// The RETURNURL that SetExpressCheckout gave with @p token (empty for a
    /// token never issued).
    std::string returnAddress(const std::string& token) const;

private:
    std::string user_, password_;
    int tokens_ = 0;
    std::set<std::string> issued_, paid_;
    std::map<std::string, std::string> returns_;
};

/// PayPal's web payment page for Express Checkout, over plain HTTP on
/// 127.0.0.1 (a browser under test trusts no test certificate), where the
/// customer approves at once: GET /cgi-bin/webscr?cmd=_express-checkout&
/// token=T for a token that @p script issued is answered with a redirect to
/// that checkout's RETURNURL with "token" and "PayerID" appended, as PayPal
/// sends the customer back. Any other request gets a page saying so.
class PayPalWebPage : public QObject {
    Q_OBJECT
public:
    explicit PayPalWebPage(const PayPalScript& script, QObject* parent = nullptr);
    ~PayPalWebPage() override;

    /// Listens on 127.0.0.1 (port 0: any free port); false when it cannot.
    bool start(int port = 0);
    int port() const;
    /// "http://127.0.0.1:<port>" + @p path
    std::string url(const std::string& path = "/cgi-bin/webscr") const;
    /// Paths of the requests read, in order (no query: it holds the token).
    const std::vector<std::string>& requests() const { return requests_; }
    /// Called after each request (for peers printing a log).
    std::function<void(const std::string& path, bool redirected)> onRequest;

private:
    void serve(QTcpSocket* socket);

    const PayPalScript& script_;
    QTcpServer* server_ = nullptr;
    std::map<QTcpSocket*, std::string> buffers_;
    std::vector<std::string> requests_;
};

} // namespace kv::fakes
