#pragma once
// The customer web server (HttpServerWB): HTTP on 127.0.0.1 only, every
// request handed to CustomerPages, every answer with "Pragma: no-cache" and
// "Expires: -1" so the browser fetches the plans and the cash total again
// at each reload. Nothing logs paths, queries or bodies.

#include <QAbstractHttpServer>

namespace kiostar::customer {

class CustomerPages;

class CustomerWebServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    /// @p pages must outlive the server.
    explicit CustomerWebServer(CustomerPages& pages, QObject* parent = nullptr);

    /// Listens on 127.0.0.1:@p port (0: a free port). False with @p error
    /// when the port cannot be had.
    bool start(quint16 port, QString* error);
    /// The port listened on; 0 before start().
    quint16 port() const { return port_; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    CustomerPages& pages_;
    quint16 port_ = 0;
};

} // namespace kiostar::customer
