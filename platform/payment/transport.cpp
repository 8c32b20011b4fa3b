#include "kv/payment/transport.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace kv::payment {

namespace {

struct Identity {
    QSslCertificate certificate;
    QSslKey key;
    QList<QSslCertificate> chain;
};

/// Reads a client certificate and its key; false with @p error on failure.
bool readIdentity(const ClientCertificate& source, Identity& out, std::string& error)
{
    QFile file(QString::fromStdString(source.path));
    if (!file.open(QIODevice::ReadOnly)) {
        error = "the client certificate file cannot be read";
        return false;
    }
    const QByteArray data = file.readAll();
    const QByteArray password = QByteArray::fromStdString(source.password);
    if (data.contains("-----BEGIN")) {
        const QList<QSslCertificate> certs = QSslCertificate::fromData(data, QSsl::Pem);
        if (certs.isEmpty()) {
            error = "the client certificate file holds no certificate";
            return false;
        }
        out.certificate = certs.first();
        out.chain = certs.mid(1);
        for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
            QSslKey key(data, algorithm, QSsl::Pem, QSsl::PrivateKey, password);
            if (!key.isNull()) {
                out.key = key;
                return true;
            }
        }
        error = "the client certificate file holds no private key it can open";
        return false;
    }
    QFile again(QString::fromStdString(source.path));
    again.open(QIODevice::ReadOnly);
    if (!QSslCertificate::importPkcs12(&again, &out.key, &out.certificate, &out.chain, password)) {
        error = "the client certificate is neither PEM nor a PKCS#12 store it can open";
        return false;
    }
    return true;
}

/// The request body, readable once. QNetworkAccessManager sends a request
/// again on a fresh connection when the first one closes before an answer;
/// for a charge that would pay twice. This body cannot be rewound once it
/// was read, so such a second send fails (and the charge is reported with
/// an unknown outcome) instead of reaching the gateway again.
class OneShotBody : public QIODevice {
public:
    OneShotBody(QByteArray data, QObject* parent)
        : QIODevice(parent)
        , data_(std::move(data))
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return data_.size() - offset_ + QIODevice::bytesAvailable(); }
    qint64 size() const override { return data_.size(); }
    bool reset() override { return offset_ == 0 && QIODevice::reset(); }
    bool atEnd() const override { return offset_ >= data_.size() && QIODevice::bytesAvailable() == 0; }

protected:
    qint64 readData(char* out, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>(maxSize, data_.size() - offset_);
        if (n <= 0)
            return offset_ >= data_.size() ? -1 : 0;
        std::memcpy(out, data_.constData() + offset_, static_cast<size_t>(n));
        offset_ += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray data_;
    qint64 offset_ = 0;
};

constexpr qint64 kMaxAnswerBytes = 1 << 20;

void later(QObject* context, std::function<void(const HttpReply&)> done, HttpReply reply)
{
    QTimer::singleShot(0, context, [done = std::move(done), reply = std::move(reply)] { done(reply); });
}

} // namespace

HttpsTransport::HttpsTransport(TransportSettings settings, QObject* parent)
    : QObject(parent)
    , settings_(std::move(settings))
{
}

HttpsTransport::~HttpsTransport() = default;

void HttpsTransport::post(const HttpRequest& request, std::function<void(const HttpReply&)> done)
{
    HttpReply refused;
    refused.outcome = HttpReply::Outcome::Failed;
    const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        refused.error = "only https addresses are used for payments";
        later(this, std::move(done), refused);
        return;
    }

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // A fresh TLS session for every request: no session of an earlier
    // request (with another merchant's client certificate) is resumed.
    tls.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
    tls.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
    tls.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
    if (!settings_.caFile.empty()) {
        const QList<QSslCertificate> extra =
            QSslCertificate::fromPath(QString::fromStdString(settings_.caFile), QSsl::Pem);
        if (extra.isEmpty()) {
            refused.error = "the CA file holds no certificate";
            later(this, std::move(done), refused);
            return;
        }
        tls.addCaCertificates(extra);
    }
    if (!request.clientCertificate.path.empty()) {
        Identity id;
        if (!readIdentity(request.clientCertificate, id, refused.error)) {
            later(this, std::move(done), refused);
            return;
        }
        tls.setLocalCertificate(id.certificate);
        tls.setPrivateKey(id.key);
        if (!id.chain.isEmpty())
            tls.setLocalCertificateChain(QList<QSslCertificate>{id.certificate} + id.chain);
    }

    QNetworkRequest req(url);
    req.setSslConfiguration(tls);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray::fromStdString(request.contentType));
    req.setRawHeader("Accept", "*/*");
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    req.setTransferTimeout(0);   // our own whole-request limit below

    req.setHeader(QNetworkRequest::ContentLengthHeader, static_cast<qlonglong>(request.body.size()));
    req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    // Every request has a manager, and so a connection, of its own until it
    // ends: no connection of another request is reused, and nothing a later
    // request does can close this one while its answer is on the way.
    auto* manager = new QNetworkAccessManager(this);
    // Payment requests go straight to their gateway, never through a proxy
    // taken from the environment.
    manager->setProxy(QNetworkProxy::NoProxy);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager->setStrictTransportSecurityEnabled(false);
    auto* body = new OneShotBody(QByteArray::fromStdString(request.body), nullptr);
    QNetworkReply* reply = manager->post(req, body);
    body->setParent(reply);
    ++pending_;
    // Once the connection is secured the request may reach the peer: from
    // then on a failure leaves the outcome unknown.
    auto secured = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::encrypted, reply, [secured] { *secured = true; });
    connect(reply, &QNetworkReply::uploadProgress, reply, [secured](qint64 sent, qint64) {
        if (sent > 0)
            *secured = true;
    });
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    auto timedOut = std::make_shared<bool>(false);
    connect(timer, &QTimer::timeout, reply, [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    });
    timer->start(settings_.timeoutMs);
    // A gateway's answer is a few kilobytes; a peer sending without end is
    // cut off (the charge's outcome is then unknown).
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64) {
        if (received > kMaxAnswerBytes && !*tooLarge) {
            *tooLarge = true;
            reply->abort();
        }
    });

    connect(reply, &QNetworkReply::finished, this,
            [this, manager, reply, secured, timedOut, tooLarge, done = std::move(done)] {
        --pending_;
        reply->deleteLater();
        manager->deleteLater();
        HttpReply out;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = reply->error();
        if (status.isValid() && !*timedOut && !*tooLarge &&
            (error == QNetworkReply::NoError || error >= QNetworkReply::ContentAccessDenied)) {
            // An HTTP answer, successful or not (4xx and 5xx come as errors
            // of the content or protocol class).
            out.outcome = HttpReply::Outcome::Delivered;
            out.status = status.toInt();
            out.body = reply->readAll().toStdString();
        } else {
            out.outcome = *secured ? HttpReply::Outcome::Unknown : HttpReply::Outcome::Failed;
            out.error = *timedOut   ? std::string("no answer within the time-out")
                        : *tooLarge ? std::string("the answer is too large")
                                    : reply->errorString().toStdString();
        }
        done(out);
    });
}

} // namespace kv::payment
