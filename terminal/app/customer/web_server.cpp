#include "kiostar/customer/web_server.h"

#include "kiostar/customer/customer_pages.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace kiostar::customer {

namespace {

QHttpServerResponder::StatusCode statusCode(int status)
{
    return static_cast<QHttpServerResponder::StatusCode>(status);
}

} // namespace

CustomerWebServer::CustomerWebServer(CustomerPages& pages, QObject* parent)
    : QAbstractHttpServer(parent), pages_(pages)
{
}

bool CustomerWebServer::start(quint16 port, QString* error)
{
    // The pages spend the cash inside this machine and reprint its last
    // ticket: nobody on the network may reach them.
    auto* server = new QTcpServer(this);
    server->setMaxPendingConnections(64);
    if (!server->listen(QHostAddress::LocalHost, port)) {
        if (error)
            *error = QStringLiteral("127.0.0.1:%1: %2").arg(port).arg(server->errorString());
        delete server;
        return false;
    }
    port_ = server->serverPort();
    bind(server);
    return true;
}

bool CustomerWebServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    Request r;
    switch (request.method()) {
    case QHttpServerRequest::Method::Get: r.method = Request::Method::Get; break;
    case QHttpServerRequest::Method::Head: r.method = Request::Method::Head; break;
    case QHttpServerRequest::Method::Post: r.method = Request::Method::Post; break;
    default: r.method = Request::Method::Other; break;
    }
    const QUrl url = request.url();
    r.path = url.path(QUrl::FullyEncoded).toUtf8();
    r.query = url.query(QUrl::FullyEncoded).toUtf8();
    r.body = request.body();
    const bool head = r.method == Request::Method::Head;

    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    QPointer<QTcpSocket> alive(socket);
    pages_.handle(r, [responder, alive, head](Response answer) {
        // A customer who went on meanwhile closed the connection.
        if (!alive || !alive->isOpen())
            return;
        responder->writeStatusLine(statusCode(answer.status));
        responder->writeHeader("Content-Type", answer.contentType);
        responder->writeHeader("Content-Length", QByteArray::number(answer.body.size()));
        responder->writeHeader("Pragma", "no-cache");
        responder->writeHeader("Expires", "-1");
        if (!answer.allow.isEmpty())
            responder->writeHeader("Allow", answer.allow);
        responder->writeBody(head ? QByteArray() : answer.body);
    });
    return true;
}

void CustomerWebServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

} // namespace kiostar::customer
