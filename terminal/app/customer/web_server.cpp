#include "kiostar/customer/web_server.h"

#include "kiostar/customer/customer_pages.h"

#include "kv/log.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sys/ioctl.h>

namespace kiostar::customer {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return status >= 500 ? "Server Error" : status >= 400 ? "Client Error" : "OK";
    }
}

bool isToken(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c)))
            return false;
    return true;
}

} // namespace

// One client connection: reads one request at a time within the limits,
// hands it to the pages and writes their answer; further requests on the
// same connection wait in the socket until the answer is out.
class CustomerWebServer::Connection : public QObject {
public:
    Connection(CustomerWebServer& server, QTcpSocket* socket)
        : QObject(&server), server_(server), socket_(socket)
    {
        socket_->setParent(this);
        // Qt stops reading from the kernel when this much waits unread: a
        // client that sends without end is held back by TCP, not by memory.
        socket_->setReadBufferSize(std::max<qsizetype>(server.limits_.body, server.limits_.headers) + 4096);
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { timedOut(); });
        QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { process(); });
        QObject::connect(socket_, &QTcpSocket::disconnected, this, [this] { finish(); });
        QObject::connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            if (e != QAbstractSocket::SocketTimeoutError)
                finish();
        });
        timer_.start(server_.limits_.idle);
    }

    /// The connection may be closed to make room: no request of it is
    /// being answered and no answer of it is still on its way out.
    bool droppable() const
    {
        if (state_ == State::Answering || state_ == State::Closed || socket_->bytesToWrite() > 0)
            return false;
        const qintptr fd = socket_->socketDescriptor();
        int unsent = 0;
        return fd < 0 || (::ioctl(int(fd), TIOCOUTQ, &unsent) == 0 && unsent == 0);
    }
    /// Since when the connection waits for its next request to come whole:
    /// since it was opened, or since its last answer.
    std::chrono::steady_clock::time_point waitingSince() const { return waitingSince_; }

    /// Reads what the kernel holds for this connection now (a request
    /// that came with the connection and whose notice is still queued): a
    /// complete request is then answered, so it is never taken for idle.
    void readWaiting()
    {
        if ((state_ == State::Head || state_ == State::Body) && unreadInKernel() > 0)
            socket_->waitForReadyRead(0);
    }

    void drop()
    {
        if (state_ == State::Closed)
            return;
        socket_->abort();
        finish();
    }

private:
    enum class State { Head, Body, Answering, Closing, Closed };

    int unreadInKernel() const
    {
        const qintptr fd = socket_->socketDescriptor();
        int unread = 0;
        if (fd < 0 || ::ioctl(int(fd), FIONREAD, &unread) != 0)
            return 0;
        return unread;
    }

    void process()
    {
        while (state_ == State::Head || state_ == State::Body) {
            const CustomerWebServer::Limits& limits = server_.limits_;
            const qsizetype want = state_ == State::Head ? limits.requestLine + limits.headers + 4 - buffer_.size()
                                                         : contentLength_ - buffer_.size();
            if (want > 0 && socket_->bytesAvailable() > 0)
                buffer_ += socket_->read(want);
            if (state_ == State::Head) {
                if (buffer_.isEmpty())
                    return;
                if (!started_) {
                    started_ = true;
                    timer_.start(limits.request);
                }
                if (!readHead())
                    return;
            }
            if (state_ == State::Body) {
                if (buffer_.size() < contentLength_) {
                    if (socket_->bytesAvailable() > 0)
                        continue;
                    return;
                }
                request_.body = buffer_.left(contentLength_);
                buffer_.remove(0, contentLength_);
                dispatch();
            }
        }
    }

    // Bytes of the buffer from @p from to @p to, without a CR at the end: a
    // line's length without its end (CR LF or LF), and what is known of a
    // line whose LF has not come yet.
    qsizetype lengthWithoutCr(qsizetype from, qsizetype to) const
    {
        return to - from - (to > from && buffer_[to - 1] == '\r' ? 1 : 0);
    }

    // Reads the request line and headers from the buffer. False when more
    // bytes are needed or the request was refused. Lines end with CR LF or
    // a bare LF; the limits count a line without its end and the header
    // block from its first header to its empty line, so the same bytes get
    // the same answer wherever a read ends.
    bool readHead()
    {
        const CustomerWebServer::Limits& limits = server_.limits_;
        const qsizetype lineEnd = buffer_.indexOf('\n');
        if (lengthWithoutCr(0, lineEnd < 0 ? buffer_.size() : lineEnd) > limits.requestLine) {
            refuse(414);
            return false;
        }
        if (lineEnd < 0)
            return false;
        const qsizetype headersStart = lineEnd + 1;
        QList<QByteArray> lines{buffer_.left(lengthWithoutCr(0, lineEnd))};
        qsizetype at = headersStart;
        qsizetype emptyLine = -1;
        while (emptyLine < 0) {
            const qsizetype lf = buffer_.indexOf('\n', at);
            if (lf < 0)
                break;
            if (lengthWithoutCr(at, lf) == 0)
                emptyLine = at;
            else
                lines.push_back(buffer_.mid(at, lengthWithoutCr(at, lf)));
            at = lf + 1;
        }
        if (lengthWithoutCr(headersStart, emptyLine < 0 ? buffer_.size() : emptyLine) > limits.headers) {
            refuse(431);
            return false;
        }
        if (emptyLine < 0)
            return false;
        buffer_.remove(0, at);

        // A CR anywhere but at a line's end cannot be read safely.
        for (const QByteArray& line : lines)
            if (line.contains('\r')) {
                refuse(400);
                return false;
            }
        const QList<QByteArray> parts = lines.front().split(' ');
        if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty()) {
            refuse(400);
            return false;
        }
        const QByteArray version = parts[2];
        if (version != "HTTP/1.1" && version != "HTTP/1.0") {
            refuse(version.startsWith("HTTP/") ? 505 : 400);
            return false;
        }
        if (lines.size() - 1 > limits.headerCount) {
            refuse(431);
            return false;
        }
        headers_.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray& line = lines[i];
            const qsizetype colon = line.indexOf(':');
            // A folded line or a name with blanks cannot be read safely.
            if (colon <= 0 || !isToken(line.left(colon))) {
                refuse(400);
                return false;
            }
            const QByteArray name = line.left(colon).toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (headers_.contains(name) && (name == "host" || name == "content-length")) {
                refuse(400);
                return false;
            }
            headers_.insert(name, headers_.contains(name) ? headers_.value(name) + ", " + value : value);
        }

        keepAlive_ = version == "HTTP/1.1" ? headers_.value("connection").toLower() != "close"
                                           : headers_.value("connection").toLower() == "keep-alive";
        if (!hostIsOurs()) {
            refuse(421);
            return false;
        }
        if (headers_.contains("transfer-encoding")) {
            // Forms from the pages always carry their length.
            refuse(501);
            return false;
        }
        contentLength_ = 0;
        if (headers_.contains("content-length")) {
            const QByteArray text = headers_.value("content-length");
            bool ok = text.size() <= 18 && !text.isEmpty() &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            const qint64 length = ok ? text.toLongLong(&ok) : -1;
            if (!ok) {
                refuse(400);
                return false;
            }
            if (length > limits.body) {
                refuse(413);
                return false;
            }
            contentLength_ = length;
        }

        request_ = Request();
        const QByteArray method = parts[0];
        request_.method = method == "GET"    ? Request::Method::Get
                          : method == "HEAD" ? Request::Method::Head
                          : method == "POST" ? Request::Method::Post
                                             : Request::Method::Other;
        const QByteArray target = parts[1];
        if (!target.startsWith('/')) {
            refuse(400);
            return false;
        }
        const qsizetype query = target.indexOf('?');
        request_.path = query < 0 ? target : target.left(query);
        request_.query = query < 0 ? QByteArray() : target.mid(query + 1);
        if (const qsizetype hash = request_.query.indexOf('#'); hash >= 0)
            request_.query.truncate(hash);
        request_.fromOwnPage = fromOwnPage();
        state_ = State::Body;
        return true;
    }

    bool ourHost(const QByteArray& host, const QByteArray& port) const
    {
        const QByteArray name = host.toLower();
        return (name == "127.0.0.1" || name == "localhost") && (port.isNull() || port == QByteArray::number(server_.port_));
    }

    bool hostIsOurs() const
    {
        const QByteArray host = headers_.value("host");
        if (host.isEmpty())
            return false;
        const qsizetype colon = host.lastIndexOf(':');
        return colon < 0 ? ourHost(host, QByteArray()) : ourHost(host.left(colon), host.mid(colon + 1));
    }

    bool ourOrigin(const QByteArray& text) const
    {
        const QUrl url(QString::fromLatin1(text), QUrl::StrictMode);
        return url.isValid() && url.scheme() == QLatin1String("http") && url.userInfo().isEmpty() &&
               ourHost(url.host().toLatin1(), QByteArray::number(url.port(80)));
    }

    // Browsers say where a request comes from: Sec-Fetch-Site (every
    // request of a current browser to 127.0.0.1), else Origin (posts), else
    // Referer. Without any of them the request is not taken as ours.
    bool fromOwnPage() const
    {
        if (headers_.contains("sec-fetch-site"))
            return headers_.value("sec-fetch-site").toLower() == "same-origin";
        if (headers_.contains("origin"))
            return ourOrigin(headers_.value("origin"));
        if (headers_.contains("referer"))
            return ourOrigin(headers_.value("referer"));
        return false;
    }

    void dispatch()
    {
        state_ = State::Answering;
        timer_.stop();
        const bool head = request_.method == Request::Method::Head;
        QPointer<Connection> self(this);
        server_.pages_.handle(request_, [self, head](Response answer) {
            // A customer who went on meanwhile closed the connection.
            if (self && self->state_ == State::Answering)
                self->answer(answer, head);
        });
    }

    void answer(const Response& r, bool head)
    {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) + "\r\n";
        out += "Content-Type: " + r.contentType + "\r\n";
        out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
        out += "Pragma: no-cache\r\nExpires: -1\r\n";
        // Framed by another page, a click on our own page would count as ours.
        out += "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n";
        if (!r.allow.isEmpty())
            out += "Allow: " + r.allow + "\r\n";
        out += keepAlive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        if (!head)
            out += r.body;
        socket_->write(out);
        if (!keepAlive_) {
            state_ = State::Closing;
            // A client that never reads its answer does not keep the connection.
            timer_.start(server_.limits_.idle);
            socket_->disconnectFromHost();
            return;
        }
        state_ = State::Head;
        started_ = false;
        waitingSince_ = std::chrono::steady_clock::now();
        timer_.start(server_.limits_.idle);
        // A request sent behind this one is read now.
        QTimer::singleShot(0, this, [this] { process(); });
    }

    void refuse(int status)
    {
        static const char* const why[] = {"the request line is too long", "the request headers are too large",
                                          "the request body is too large"};
        if (status == 414 || status == 431 || status == 413)
            kv::log::warning(std::string("Customer pages: a request was refused: ") +
                             why[status == 414 ? 0 : status == 431 ? 1 : 2]);
        keepAlive_ = false;
        Response r;
        r.status = status;
        r.contentType = "text/plain; charset=utf-8";
        r.body = reasonPhrase(status) + '\n';
        state_ = State::Answering;
        timer_.stop();
        answer(r, false);
    }

    void timedOut()
    {
        if (state_ == State::Head && started_) {
            refuse(408);
            return;
        }
        drop();
    }

    void finish()
    {
        if (state_ == State::Closed)
            return;
        state_ = State::Closed;
        timer_.stop();
        server_.closed(this);
        deleteLater();
    }

    CustomerWebServer& server_;
    QTcpSocket* socket_;
    QTimer timer_;
    State state_ = State::Head;
    bool started_ = false;
    bool keepAlive_ = true;
    std::chrono::steady_clock::time_point waitingSince_ = std::chrono::steady_clock::now();
    QByteArray buffer_;
    QHash<QByteArray, QByteArray> headers_;
    qint64 contentLength_ = 0;
    Request request_;
};

CustomerWebServer::CustomerWebServer(CustomerPages& pages, QObject* parent)
    : QObject(parent), pages_(pages)
{
}

CustomerWebServer::~CustomerWebServer()
{
    // Closed here, while the server they report to still exists.
    const std::list<Connection*> open = std::move(connections_);
    connections_.clear();
    for (Connection* c : open)
        delete c;
}

bool CustomerWebServer::start(quint16 port, QString* error)
{
    // The pages spend the cash inside this machine and reprint its last
    // ticket: nobody on the network may reach them.
    auto* server = new QTcpServer(this);
    if (!server->listen(QHostAddress::LocalHost, port)) {
        if (error)
            *error = QStringLiteral("127.0.0.1:%1: %2").arg(port).arg(server->errorString());
        delete server;
        return false;
    }
    delete server_;
    server_ = server;
    port_ = server->serverPort();
    connect(server_, &QTcpServer::newConnection, this, [this] { accept(); });
    return true;
}

QHostAddress CustomerWebServer::address() const
{
    return server_ ? server_->serverAddress() : QHostAddress();
}

void CustomerWebServer::accept()
{
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        if (int(connections_.size()) >= limits_.connections) {
            // What already came for the open connections is read first
            // (several may have been accepted in this same round, their
            // requests not read yet): a waiting request is answered, never
            // dropped as idle.
            const std::vector<Connection*> open(connections_.begin(), connections_.end());
            for (Connection* c : open)
                if (std::find(connections_.begin(), connections_.end(), c) != connections_.end())
                    c->readWaiting();
            // Room for the newcomer: the connection that has waited longest
            // for a whole request goes (idle or trickling); one being
            // answered, or whose answer is still on its way out, stays.
            // When none may go, the newcomer is turned away.
            auto victim = connections_.end();
            for (auto it = connections_.begin(); it != connections_.end(); ++it)
                if ((*it)->droppable() &&
                    (victim == connections_.end() || (*it)->waitingSince() < (*victim)->waitingSince()))
                    victim = it;
            if (victim == connections_.end()) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            (*victim)->drop();
        }
        connections_.push_back(new Connection(*this, socket));
    }
}

void CustomerWebServer::closed(Connection* connection)
{
    connections_.remove(connection);
}

} // namespace kiostar::customer
