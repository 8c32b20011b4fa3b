/*
 * Runs scripted HTTPS peers that record each complete request and answer it, builds canned
 * card-gateway replies, plays a PayPal NVP handler and serves a plain-HTTP approval page.
 * HttpsPeer buffers each socket's bytes until the head and the Content-Length body are in, records
 * the request, then takes a Behaviour from the script queue, the handler or a 404 default. send
 * writes one response and closes. Replies can wait in held_ until enough requests are recorded, or
 * on a timer. PayPalScript keeps token state across calls, and PayPalWebPage reads that state by
 * reference to redirect approved checkouts.
 */
#include "kv/fakes/https_peer.h"

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdlib>

namespace kv::fakes {

namespace {

// Plus signs become blanks before percent-decoding, so "%2B" still decodes to a literal '+' rather
// than a blank.
std::string decode(std::string_view text)
{
    QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    bytes.replace('+', ' ');
    return QByteArray::fromPercentEncoding(bytes).toStdString();
}

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Only the statuses used here get a real phrase; any other code, such as 302, gets the generic
// word "Status".
std::string reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

// Builds a plain Reply with no hold and no delay; the other factories set kind and leave body and
// type empty.
Behaviour Behaviour::reply(std::string body, int status, std::string contentType)
{
    return {Kind::Reply, status, std::move(body), std::move(contentType)};
}

// Splits on '&' and skips empty pieces; a piece without '=' gives an empty value, and duplicates
// stay in order. For example, "a=1&&b" yields (a,"1") and (b,"").
std::vector<std::pair<std::string, std::string>> RecordedRequest::form() const
{
    std::vector<std::pair<std::string, std::string>> out;
    std::string_view rest = body;
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty())
            continue;
        const size_t eq = pair.find('=');
        out.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    }
    return out;
}

// Re-parses the whole body on each call; an absent field and a field sent empty both return "".
std::string RecordedRequest::field(const std::string& name) const
{
    for (const auto& [n, v] : form())
        if (n == name)
            return v;
    return {};
}

HttpsPeer::HttpsPeer(QObject* parent)
    : QObject(parent)
{
}

// Closes every open socket and the listener, so no socket callback can outlive the peer.
HttpsPeer::~HttpsPeer()
{
    stop();
}

// Certificate and key are checked before any server exists, so a failed start leaves server_ null.
bool HttpsPeer::start(const std::string& certPath, const std::string& keyPath, const std::string& clientCaPath,
                      int port)
{
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(QString::fromStdString(certPath), QSsl::Pem);
    QFile keyFile(QString::fromStdString(keyPath));
    if (certs.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        error_ = "cannot read the peer's certificate or key";
        return false;
    }
    const QByteArray keyData = keyFile.readAll();
    // The PEM key is tried as EC first and then as RSA, since QSslKey needs the algorithm up
    // front.
    QSslKey key(keyData, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyData, QSsl::Rsa, QSsl::Pem);
    if (key.isNull()) {
        error_ = "cannot read the peer's key";
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certs.first());
    tls.setPrivateKey(key);
    // With a CA file, clients must present a certificate; requireClientCertificate_ lets accept
    // also turn away clients whose handshake ended without one.
    if (!clientCaPath.empty()) {
        tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(clientCaPath), QSsl::Pem));
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        requireClientCertificate_ = true;
    } else {
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    }
    server_ = new QSslServer(this);
    server_->setSslConfiguration(tls);
    connect(server_, &QSslServer::pendingConnectionAvailable, this, &HttpsPeer::accept);
    // Every TLS error a socket reports while being set up counts as one failed handshake.
    connect(server_, &QSslServer::errorOccurred, this, [this](QSslSocket*, QAbstractSocket::SocketError) {
        ++failedHandshakes_;
    });
    // Binds only to the loopback address; with port 0 the system picks a free port, and serverPort
    // then reports it.
    if (!server_->listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
        error_ = server_->errorString().toStdString();
        return false;
    }
    port_ = server_->serverPort();
    return true;
}

// Also called by the destructor; the script, handler and recorded requests survive, so tests can
// inspect them after stopping.
void HttpsPeer::stop()
{
    for (QSslSocket* s : sockets_) {
        // Detaching this first stops the disconnected handler from accept from erasing from
        // sockets_ while this loop walks it.
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
    sockets_.clear();
    buffers_.clear();
    held_.clear();
    if (server_)
        server_->close();
}

// port_ stays 0 until start succeeds, so the URL is only usable after that.
std::string HttpsPeer::url(const std::string& path) const
{
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Appends to what is left of earlier scripts rather than replacing it.
void HttpsPeer::script(std::vector<Behaviour> behaviours)
{
    for (auto& b : behaviours)
        script_.push_back(std::move(b));
}

void HttpsPeer::accept()
{
    while (server_->hasPendingConnections()) {
        // Anything that is not a QSslSocket is skipped and left to the server.
        auto* socket = qobject_cast<QSslSocket*>(server_->nextPendingConnection());
        if (!socket)
            continue;
        if (requireClientCertificate_ && socket->peerCertificate().isNull()) {
            // TLS 1.3 lets a client finish its handshake before the server
            // has checked for a certificate: refuse here, reading nothing.
            ++failedHandshakes_;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        sockets_.insert(socket);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            sockets_.erase(socket);
            buffers_.erase(socket);
            std::erase_if(held_, [socket](const auto& h) { return h.first == socket; });
            socket->deleteLater();
        });
        // Reads at once, because bytes may have arrived before the readyRead connection existed.
        readFrom(socket);
    }
}

// Handles at most one request per call; any bytes after its body stay in the buffer for the next
// readyRead.
void HttpsPeer::readFrom(QSslSocket* socket)
{
    std::string& buf = buffers_[socket];
    buf += socket->readAll().toStdString();
    const size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos)
        return;
    RecordedRequest r;
    // Records whether the client presented a certificate, even when none was required.
    r.clientCertificate = !socket->peerCertificate().isNull();
    const std::string head = buf.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // Starts after the request line; header names are lower-cased, leading blanks in values are
    // skipped, and a repeated name keeps its last value.
    while (lineEnd != std::string::npos) {
        const size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ')
                ++v;
            r.headers[lower(line.substr(0, colon))] = line.substr(v);
        }
        lineEnd = next;
    }
    // Without Content-Length the body is taken as empty, so bytes sent without that header are
    // never read as a body.
    const size_t length =
        r.headers.count("content-length") ? std::strtoul(r.headers["content-length"].c_str(), nullptr, 10) : 0;
    // The body is incomplete: keep the buffer and wait. For example, head end 40 with
    // "content-length: 12" needs 56 bytes.
    if (buf.size() < end + 4 + length)
        return;
    r.body = buf.substr(end + 4, length);
    buf.erase(0, end + 4 + length);
    requests_.push_back(r);
    if (onRequest)
        onRequest(r);
    // The reply to the new request is sent before held ones are released. With heldUntil(2) on the
    // first request, the second request's reply goes out first, then the held one.
    answer(socket, r);
    releaseHeld();
}

// Compares against the total number of requests recorded, not requests on that socket.
void HttpsPeer::releaseHeld()
{
    for (size_t i = 0; i < held_.size();) {
        if (requests_.size() >= held_[i].second.holdUntilRequests) {
            auto [socket, b] = held_[i];
            // Erases before sending and leaves i unchanged, so the next entry slides into slot i.
            held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
            send(socket, b);
        } else {
            ++i;
        }
    }
}

// Script entries take precedence and are used up one per request; the handler is consulted only
// once the queue is empty.
void HttpsPeer::answer(QSslSocket* socket, const RecordedRequest& request)
{
    Behaviour b;
    if (!script_.empty()) {
        b = std::move(script_.front());
        script_.pop_front();
    } else if (handler_) {
        b = handler_(request);
    } else {
        b = Behaviour::reply("not found", 404);
    }
    switch (b.kind) {
    // The socket stays open and in sockets_, so openConnections counts it until the client gives
    // up.
    case Behaviour::Kind::Hang:
        return;
    case Behaviour::Kind::CloseAfterRequest:
        socket->disconnectFromHost();
        return;
    case Behaviour::Kind::Garbage:
        socket->write("\x16\x03garbage that is not HTTP\r\n\r\n");
        socket->disconnectFromHost();
        return;
    case Behaviour::Kind::Reply:
        break;
    }
    // Hold and delay apply only to Reply. A held reply ignores delayMs when it is later released.
    if (b.holdUntilRequests > requests_.size()) {
        held_.emplace_back(socket, b);
        return;
    }
    if (b.delayMs > 0) {
        // The QPointer guard and the sockets_ check skip sending if the socket closed or was
        // deleted during the wait.
        QPointer<QSslSocket> guard(socket);
        QTimer::singleShot(b.delayMs, this, [this, guard, b] {
            if (guard && sockets_.count(guard.data()))
                send(guard.data(), b);
        });
        return;
    }
    send(socket, b);
}

// Every response carries Content-Length and Connection: close; disconnectFromHost lets pending
// bytes go out before closing.
void HttpsPeer::send(QSslSocket* socket, const Behaviour& b)
{
    const std::string text = "HTTP/1.1 " + std::to_string(b.status) + " " + reasonPhrase(b.status) +
                             "\r\nContent-Type: " + b.contentType + "\r\nContent-Length: " +
                             std::to_string(b.body.size()) + "\r\nConnection: close\r\n\r\n" + b.body;
    socket->write(text.data(), static_cast<qint64>(text.size()));
    socket->disconnectFromHost();
}

// Builds a pipe-separated line; only code '1' fills the authorisation field. Code '3', for
// example, gives reason "6" and an empty authorisation field.
Behaviour nvpGatewayAnswer(char code, const std::string& text, const std::string& transactionId)
{
    const std::string reason = code == '1' ? "1" : code == '2' ? "2" : code == '4' ? "252" : "6";
    return Behaviour::reply(std::string(1, code) + "|1|" + reason + "|" + text + "|" +
                            (code == '1' ? "AUTH01" : "") + "|Y|" + transactionId + "|||12.50|CC|auth_capture||||");
}

Behaviour xmlGatewayAnswer(const std::string& sdesc, const std::string& transactionId)
{
    // Only the exact text "Approved" selects the success set of stat, res, rdesc and auth values;
    // any other text selects the decline set.
    const bool ok = sdesc == "Approved";
    return Behaviour::reply("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<protocol ver=\"4.0\" pgid=\"10011013800\">"
                            "<authrx tid=\"" + transactionId + "\" cref=\"ref\" stat=\"" + (ok ? "1" : "2") +
                                "\" sdesc=\"" + sdesc + "\" res=\"" + (ok ? "990017" : "900003") + "\" rdesc=\"" +
                                (ok ? "Auth Done" : "Insufficient Funds") + "\" auth=\"" + (ok ? "A1" : "") +
                                "\" /></protocol>",
                            200, "text/xml");
}

// Reported with HTTP 200, so the error exists only in the XML body.
Behaviour xmlGatewayError(const std::string& code, const std::string& text)
{
    return Behaviour::reply("<protocol ver=\"4.0\"><errorrx ecode=\"" + code + "\" edesc=\"" + text +
                                "\" /></protocol>",
                            200, "text/xml");
}

PayPalScript::PayPalScript(std::string user, std::string password)
    : user_(std::move(user))
    , password_(std::move(password))
{
}

// The credentials are checked before the method, so a wrong USER or PWD gives 10002 whatever was
// asked.
Behaviour PayPalScript::operator()(const RecordedRequest& r)
{
    // Only values are percent-encoded, and fields keep their given order in the reply.
    auto nvp = [](const std::vector<std::pair<std::string, std::string>>& f) {
        std::string out;
        for (const auto& [n, v] : f) {
            if (!out.empty())
                out += '&';
            out += n + "=" + QUrl::toPercentEncoding(QByteArray::fromStdString(v)).toStdString();
        }
        return Behaviour::reply(out);
    };
    auto failure = [&](const std::string& code, const std::string& text) {
        return nvp({{"ACK", "Failure"}, {"L_ERRORCODE0", code}, {"L_SHORTMESSAGE0", text}, {"L_LONGMESSAGE0", text}});
    };
    if (r.field("USER") != user_ || r.field("PWD") != password_)
        return failure("10002", "Security header is not valid");
    const std::string method = r.field("METHOD");
    if (method == "SetExpressCheckout") {
        // Tokens are numbered from 1 for each PayPalScript: "EC-TOKEN1", "EC-TOKEN2" and so on.
        // The RETURNURL is kept for PayPalWebPage.
        const std::string token = "EC-TOKEN" + std::to_string(++tokens_);
        issued_.insert(token);
        returns_[token] = r.field("RETURNURL");
        return nvp({{"TOKEN", token}, {"ACK", "Success"}, {"VERSION", r.field("VERSION")}});
    }
    if (method == "GetExpressCheckoutDetails") {
        if (!issued_.count(r.field("TOKEN")))
            return failure("10410", "Invalid token");
        return nvp({{"TOKEN", r.field("TOKEN")}, {"PAYERID", payerId}, {"ACK", "Success"}});
    }
    if (method == "DoExpressCheckoutPayment") {
        const std::string token = r.field("TOKEN");
        if (!issued_.count(token))
            return failure("10410", "Invalid token");
        // insert reports false for a token already paid, so a second payment with one token gives
        // 10415 and the first stays the only success.
        if (!paid_.insert(token).second)
            return failure("10415", "A successful transaction has already been completed for this token");
        return nvp({{"TOKEN", token},
                    {"ACK", "Success"},
                    {"PAYMENTINFO_0_TRANSACTIONID", "TX" + token},
                    {"PAYMENTINFO_0_AMT", r.field("PAYMENTREQUEST_0_AMT")},
                    {"PAYMENTINFO_0_CURRENCYCODE", r.field("PAYMENTREQUEST_0_CURRENCYCODE")},
                    {"PAYMENTINFO_0_PAYMENTSTATUS", "Completed"}});
    }
    if (method == "DoDirectPayment") {
        if (declinedCards.count(r.field("ACCT")))
            return failure("10417", "The transaction cannot complete successfully");
        return nvp({{"ACK", "Success"}, {"AMT", r.field("AMT")}, {"TRANSACTIONID", "DP0001"}});
    }
    // An empty or unknown METHOD ends here.
    return failure("81002", "Unspecified Method");
}

std::string PayPalScript::returnAddress(const std::string& token) const
{
    const auto it = returns_.find(token);
    return it == returns_.end() ? std::string() : it->second;
}

// Keeps a reference to the script, so the script must outlive the page. Each accepted socket is
// drained in a loop until nextPendingConnection returns null.
PayPalWebPage::PayPalWebPage(const PayPalScript& script, QObject* parent)
    : QObject(parent)
    , script_(script)
    , server_(new QTcpServer(this))
{
    connect(server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = server_->nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, this, [this, s] { serve(s); });
            connect(s, &QTcpSocket::disconnected, this, [this, s] {
                buffers_.erase(s);
                s->deleteLater();
            });
        }
    });
}

PayPalWebPage::~PayPalWebPage() = default;

bool PayPalWebPage::start(int port)
{
    return server_->listen(QHostAddress::LocalHost, static_cast<quint16>(port));
}

int PayPalWebPage::port() const
{
    return server_->serverPort();
}

std::string PayPalWebPage::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// Only the request line is used; any headers and body after it are ignored.
void PayPalWebPage::serve(QTcpSocket* socket)
{
    std::string& buffer = buffers_[socket];
    buffer += socket->readAll().toStdString();
    const size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
        // A head that grows past 64 KiB without its end is aborted rather than buffered further.
        if (buffer.size() > 65536)
            socket->abort();
        return;
    }
    // "GET /cgi-bin/webscr?cmd=...&token=... HTTP/1.1"
    const std::string line = buffer.substr(0, buffer.find("\r\n"));
    // The buffer is dropped once the head is complete, so each connection serves one request.
    buffers_.erase(socket);
    const size_t a = line.find(' '), b = line.rfind(' ');
    // The target lies between the first and the last blank; a line with a single blank gives an
    // empty target and therefore a 404.
    const std::string target = a != std::string::npos && b > a ? line.substr(a + 1, b - a - 1) : std::string();
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    std::map<std::string, std::string> query;
    // Pairs without '=' are dropped, and emplace keeps the first value of a repeated name.
    for (std::string_view rest = q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
         !rest.empty();) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos)
            query.emplace(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    }
    requests_.push_back(path);

    const std::string token = query.count("token") ? query.at("token") : std::string();
    // A redirect needs GET, the exact path, cmd=_express-checkout and a token issued with a
    // non-empty RETURNURL; anything else gets the 404 page.
    const std::string back = line.rfind("GET ", 0) == 0 && path == "/cgi-bin/webscr" &&
                                     query["cmd"] == "_express-checkout"
                                 ? script_.returnAddress(token)
                                 : std::string();
    std::string reply;
    if (!back.empty()) {
        const std::string location = back + (back.find('?') == std::string::npos ? "?" : "&") + "token=" +
                                     QUrl::toPercentEncoding(QByteArray::fromStdString(token)).toStdString() +
                                     "&PayerID=" + script_.payerId;
        reply = "HTTP/1.1 302 Found\r\nLocation: " + location +
                "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    } else {
        const std::string body = "<html><body>This checkout is not known.</body></html>";
        reply = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    // The callback runs before the reply is written, so a log line appears even if the write
    // fails.
    if (onRequest)
        onRequest(path, !back.empty());
    socket->write(reply.data(), static_cast<qint64>(reply.size()));
    socket->disconnectFromHost();
}

} // namespace kv::fakes
