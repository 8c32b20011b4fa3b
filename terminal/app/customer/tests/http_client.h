#pragma once
// A raw HTTP/1.1 client on QTcpSocket for tests: the request goes out byte
// for byte as written (paths are not normalised), and the event loop runs
// while it waits, so a server on the same thread answers.

#include "kv/test/qt_wait.h"

#include <QByteArray>
#include <QMap>
#include <QTcpSocket>

namespace kiostar::test {

struct HttpAnswer {
    int status = 0;
    QMap<QByteArray, QByteArray> headers;   ///< names in lower case
    QByteArray body;
    bool complete = false;
};

inline HttpAnswer rawHttp(quint16 port, const QByteArray& request, bool head = false, int timeoutMs = 20000)
{
    HttpAnswer answer;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!kv::test::runEventsUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs))
        return answer;
    socket.write(request);
    QByteArray data;
    qsizetype headerEnd = -1;
    qint64 length = -1;
    kv::test::runEventsUntil(
        [&] {
            data += socket.readAll();
            if (headerEnd < 0) {
                headerEnd = data.indexOf("\r\n\r\n");
                if (headerEnd < 0)
                    return socket.state() != QAbstractSocket::ConnectedState;
                const QList<QByteArray> lines = data.left(headerEnd).split('\n');
                const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
                answer.status = status.value(1).toInt();
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    if (colon > 0)
                        answer.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
                }
                length = head ? 0 : answer.headers.value("content-length", "0").toLongLong();
            }
            answer.body = data.mid(headerEnd + 4);
            answer.complete = answer.body.size() >= length;
            return answer.complete || socket.state() != QAbstractSocket::ConnectedState;
        },
        timeoutMs);
    return answer;
}

/// What the kiosk browser sends with a request from one of the pages.
inline const QByteArray kFromOwnPage = "Sec-Fetch-Site: same-origin\r\n";

/// A GET as the kiosk browser sends it from one of the pages (or with
/// @p headers in place of that, each line ending in CR LF).
inline HttpAnswer httpGet(quint16 port, const QByteArray& target, const QByteArray& headers = kFromOwnPage)
{
    return rawHttp(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n" +
                             headers + "\r\n");
}

inline HttpAnswer httpPost(quint16 port, const QByteArray& target, const QByteArray& form,
                           const QByteArray& headers = kFromOwnPage)
{
    return rawHttp(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\n" + headers +
                             "Content-Length: " + QByteArray::number(form.size()) + "\r\n\r\n" + form);
}

} // namespace kiostar::test
