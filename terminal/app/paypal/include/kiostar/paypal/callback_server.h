#pragma once
// The callback server (HttpServerPayPal): where PayPal sends the customer
// back. Listens on all interfaces; every GET request goes to
// PayPalPayments::HttpServerPayPalGetDocument and is answered 200 with a
// text/html body (empty except for "/TEST"); other methods get 404.
//
// The server faces the Internet, so nothing a client sends grows without
// bound: each connection may send a limited number of bytes, must send its
// first request within a short deadline and lives a limited time; only a
// limited number are open at once, and only a few per client address, so
// that one address holding slow connections cannot keep a customer's
// return from PayPal out. Nothing logs paths or queries (they carry
// checkout tokens).

#include <QAbstractHttpServer>
#include <QHash>

#include <chrono>

namespace kiostar::paypal {

class PayPalPayments;

class HttpServerPayPal : public QAbstractHttpServer {
    Q_OBJECT
public:
    struct Limits {
        int connections = 32;                        ///< open at once; more are closed at once
        int perClient = 6;                           ///< open at once from one client address (a browser opens up to six)
        std::chrono::milliseconds head{3000};        ///< the first request must be complete by then
        qint64 bytes = 16 << 10;                     ///< bytes read from one connection
        std::chrono::milliseconds lifetime{10000};   ///< a connection is closed after this
    };

    explicit HttpServerPayPal(PayPalPayments& payments, QObject* parent = nullptr);

    void setLimits(const Limits& limits) { limits_ = limits; }

    /// Starts listening on 0.0.0.0:@p port (0: a free port). Throws
    /// std::runtime_error saying why when the port cannot be had.
    void SetupPaypalWebServer(quint16 port);
    quint16 port() const { return port_; }
    /// Connections open now.
    int connectionCount() const { return open_; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    friend class LimitedTcpServer;
    PayPalPayments& payments_;
    Limits limits_;
    quint16 port_ = 0;
    int open_ = 0;
    QHash<QString, int> perClient_;
};

} // namespace kiostar::paypal
