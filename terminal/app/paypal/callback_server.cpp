#include "kiostar/paypal/callback_server.h"

#include "kiostar/paypal/paypal_payments.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <stdexcept>

namespace kiostar::paypal {

namespace {

/// A client's address as one key, an IPv4 peer seen through a v4-mapped
/// IPv6 address included.
QString clientKey(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip).toString() : address.toString();
}

/// Set on a connection once a request of it was answered.
const char kAnswered[] = "kiostarAnswered";

} // namespace

// Accepts connections within the server's limits before the HTTP layer
// sees them: a few per client address (one address holding many slow
// connections must not shut the others out), each with a byte budget, a
// deadline for its first request and a lifetime.
class LimitedTcpServer : public QTcpServer {
public:
    LimitedTcpServer(HttpServerPayPal& owner)
        : QTcpServer(&owner), owner_(owner)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        const HttpServerPayPal::Limits& limits = owner_.limits_;
        const QString client = clientKey(socket->peerAddress());
        if (owner_.open_ >= limits.connections || owner_.perClient_.value(client) >= limits.perClient) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        ++owner_.open_;
        ++owner_.perClient_[client];
        QPointer<HttpServerPayPal> owner(&owner_);
        connect(socket, &QObject::destroyed, &owner_, [owner, client] {
            if (!owner)
                return;
            --owner->open_;
            if (--owner->perClient_[client] <= 0)
                owner->perClient_.remove(client);
        });
        // Connected before the HTTP layer's own handler, so it runs first.
        auto read = std::make_shared<qint64>(0);
        connect(socket, &QTcpSocket::readyRead, socket, [socket, read, max = limits.bytes] {
            *read += socket->bytesAvailable();
            if (*read > max) {
                // The HTTP layer's handler must not read from a closed socket.
                socket->disconnect(SIGNAL(readyRead()), nullptr, nullptr);
                socket->abort();
            }
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(limits.lifetime, socket, [socket] { socket->abort(); });
        // A client that has not sent a whole request by then goes: slow
        // heads do not hold a place for the whole lifetime.
        QTimer::singleShot(limits.head, socket, [socket] {
            if (!socket->property(kAnswered).toBool())
                socket->abort();
        });
        addPendingConnection(socket);
    }

private:
    HttpServerPayPal& owner_;
};

HttpServerPayPal::HttpServerPayPal(PayPalPayments& payments, QObject* parent)
    : QAbstractHttpServer(parent), payments_(payments)
{
}

void HttpServerPayPal::SetupPaypalWebServer(quint16 port)
{
    auto* server = new LimitedTcpServer(*this);
    server->setMaxPendingConnections(5);
    if (!server->listen(QHostAddress::AnyIPv4, port)) {
        QString why = QStringLiteral("PayPal callback server: 0.0.0.0:%1: %2").arg(port).arg(server->errorString());
        if (port < 1024 && server->serverError() == QAbstractSocket::SocketAccessError)
            why += QStringLiteral(" (a port below 1024 needs the capability CAP_NET_BIND_SERVICE; PayPal orders "
                                  "wait until the server runs)");
        delete server;
        throw std::runtime_error(why.toStdString());
    }
    port_ = server->serverPort();
    bind(server);
}

bool HttpServerPayPal::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    if (request.method() != QHttpServerRequest::Method::Get)
        return false;
    const QUrl url = request.url();
    const QByteArray body = payments_.HttpServerPayPalGetDocument(
        url.path(QUrl::FullyEncoded).toUtf8(), url.query(QUrl::FullyEncoded).toUtf8(), socket->peerAddress());
    socket->setProperty(kAnswered, true);
    // The answer is written as it stands: status, type, length, body.
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\n\r\n" + body);
    return true;
}

void HttpServerPayPal::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

} // namespace kiostar::paypal
