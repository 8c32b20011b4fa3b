#pragma once
// The customer web server (HttpServerWB): HTTP/1.1 on 127.0.0.1 only, every
// request handed to CustomerPages, every answer with "Pragma: no-cache" and
// "Expires: -1" so the browser fetches the plans and the cash total again
// at each reload. Nothing logs paths, queries or bodies.
//
// The server reads requests itself so that nothing from a client can grow
// without bound: the request line, the header block and the body each have
// a limit (414, 431 and 413 answers), a client holds only a bounded number
// of connections (the one that has waited longest for a whole request goes
// when a new one comes, never one whose request or answer is under way: a
// request that came with its connection is read first), and idle
// or slow connections are closed. Only the Host values of its own address
// and port are answered (421 otherwise), so a name that another site points
// at 127.0.0.1 reaches nothing. Whether a request comes from the pages
// themselves (Sec-Fetch-Site "same-origin", else a matching Origin or
// Referer) is handed to CustomerPages, which refuses spending requests
// without it.

#include <QHostAddress>
#include <QObject>

#include <chrono>
#include <list>

class QTcpServer;

namespace kiostar::customer {

class CustomerPages;

class CustomerWebServer : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int connections = 64;             ///< open connections at most
        qsizetype requestLine = 8 << 10;  ///< bytes of "GET /path?query HTTP/1.1"
        qsizetype headers = 16 << 10;     ///< bytes of the header block after the request line
        int headerCount = 100;
        qsizetype body = 64 << 10;        ///< bytes of a POST's form
        std::chrono::milliseconds idle{15000};     ///< a connection without a request is closed after this
        std::chrono::milliseconds request{10000};  ///< a started request must be complete within this
    };

    /// @p pages must outlive the server.
    explicit CustomerWebServer(CustomerPages& pages, QObject* parent = nullptr);
    ~CustomerWebServer() override;

    /// Set before start().
    void setLimits(const Limits& limits) { limits_ = limits; }
    const Limits& limits() const { return limits_; }

    /// Listens on 127.0.0.1:@p port (0: a free port). False with @p error
    /// when the port cannot be had.
    bool start(quint16 port, QString* error);
    /// The port listened on; 0 before start().
    quint16 port() const { return port_; }
    /// The address listened on (127.0.0.1 once started).
    QHostAddress address() const;
    /// Connections open now.
    int connectionCount() const { return int(connections_.size()); }

    class Connection;

private:
    void accept();
    void closed(Connection* connection);

    CustomerPages& pages_;
    Limits limits_;
    QTcpServer* server_ = nullptr;
    quint16 port_ = 0;
    std::list<Connection*> connections_;   // oldest first
};

} // namespace kiostar::customer
