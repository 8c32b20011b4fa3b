// Test support for the customer window: a small HTTP server on a free
// loopback port that serves fixed pages and counts what was asked of it, a
// page that counts its own mouse and key events, a way to read the page's
// JavaScript values, and the private display the browser engine of a test
// program runs on.
#pragma once

#include "kiostar/browser/pay_wb.h"

#include "kv/test/qt_app.h"
#include "kv/test/qt_wait.h"

#include <QApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>

namespace kiostar::test {

/// The private display, home and application of a test program of the
/// browser on X (the browser engine starts once per process).
inline kv::test::ProgramDisplay& engineDisplay(const char* program, const char* screen)
{
    return kv::test::ProgramDisplay::get(program, screen, [] { PrepareBrowserEngine(); });
}

/// Serves fixed answers on 127.0.0.1; every request's path is kept.
class PageServer : public QTcpServer {
public:
    struct Answer {
        Answer(QByteArray b = {}, QByteArray t = "text/html; charset=utf-8", QByteArray h = {},
               QByteArray s = "200 OK")
            : body(std::move(b)), type(std::move(t)), extraHeaders(std::move(h)), status(std::move(s))
        {
        }
        QByteArray body;
        QByteArray type;
        QByteArray extraHeaders;
        QByteArray status; ///< "302 Found" with a Location among extraHeaders redirects
    };

    PageServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] { serve(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    bool start() { return listen(QHostAddress::LocalHost, 0); }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
    void page(const QString& path, const QByteArray& html) { answers_[path] = Answer{html}; }
    void answer(const QString& path, Answer a) { answers_[path] = std::move(a); }
    int hits(const QString& path) const { return requests.count(path); }

    QStringList requests;
    /// The header lines of the last request for each path.
    QMap<QString, QByteArray> headers;

private:
    void serve(QTcpSocket* s)
    {
        QByteArray& buf = pending_[s];
        buf += s->readAll();
        const int end = buf.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const int lineEnd = buf.indexOf("\r\n");
        const QList<QByteArray> first = buf.left(lineEnd).split(' ');
        const QByteArray headerLines = buf.mid(lineEnd + 2, end - lineEnd - 2);
        pending_.remove(s);
        const QString path = first.size() > 1 ? QString::fromLatin1(first[1]).section(u'?', 0, 0) : QString();
        requests << path;
        headers[path] = headerLines;
        QByteArray reply;
        if (answers_.contains(path)) {
            const Answer& a = answers_[path];
            reply = "HTTP/1.1 " + a.status + "\r\nContent-Type: " + a.type + "\r\nContent-Length: " +
                QByteArray::number(a.body.size()) + "\r\nCache-Control: no-cache\r\n" + a.extraHeaders +
                "Connection: close\r\n\r\n" + a.body;
        } else {
            reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        s->write(reply);
        s->disconnectFromHost();
    }

    QMap<QString, Answer> answers_;
    QMap<QTcpSocket*, QByteArray> pending_;
};

/// The cash-in page of the tests: a green target that counts its mouse
/// events, a text field, links and a button that try new windows, and a log
/// of the keys the page received.
inline QByteArray countingPage(const QString& foreign)
{
    return QString::fromUtf8(R"PAGE(<!DOCTYPE html><html><head><title>Cash in</title></head>
<body style="margin:0;background:#fff;font-family:sans-serif">
<div id="target" style="position:absolute;left:0;top:0;width:400px;height:300px;background:#3a6">
 <img id="pic" width="120" height="80" style="margin:20px" src="/pic.svg"></div>
<input id="field" style="position:absolute;left:10px;top:320px;width:300px;font-size:24px">
<a id="newwin" href="/popup" target="_blank" style="position:absolute;left:10px;top:380px;font-size:24px">new window</a>
<button id="opener" onclick="window.open('/popup2')" style="position:absolute;left:10px;top:430px;font-size:24px">open</button>
<a id="away" href="%1/away" style="position:absolute;left:10px;top:480px;font-size:24px">away</a>
<a id="download" href="/file.bin" style="position:absolute;left:10px;top:530px;font-size:24px">download</a>
<p style="position:absolute;left:450px;top:20px;font-size:32px">Cash in: <b id="cash">0.00</b></p>
<script>
var counts = {click:0, dblclick:0, contextmenu:0, leftdown:0, rightdown:0, rightup:0};
var keys = [];
var t = document.getElementById('target');
t.addEventListener('click', function() { counts.click++; });
t.addEventListener('dblclick', function() { counts.dblclick++; });
document.addEventListener('contextmenu', function() { counts.contextmenu++; });
t.addEventListener('mousedown', function(e) { if (e.button == 0) counts.leftdown++; if (e.button == 2) counts.rightdown++; });
t.addEventListener('mouseup', function(e) { if (e.button == 2) counts.rightup++; });
document.addEventListener('keydown', function(e) {
  keys.push((e.ctrlKey ? 'C' : '') + (e.altKey ? 'A' : '') + (e.shiftKey ? 'S' : '') + e.key); });
document.getElementById('dynamic-marker') || document.body.appendChild(
  Object.assign(document.createElement('span'), {id: 'dynamic-marker', textContent: 'made by script'}));
</script></body></html>)PAGE")
        .arg(foreign)
        .toUtf8();
}

inline QByteArray pictureSvg()
{
    return R"SVG(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80"><rect width="120" height="80" fill="#fc3"/><circle cx="60" cy="40" r="30" fill="#c33"/></svg>)SVG";
}

/// Runs @p script in the page and returns its value (invalid on time-out).
inline QVariant js(QWebEnginePage* page, const QString& script, int ms = 10000)
{
    auto result = std::make_shared<std::pair<bool, QVariant>>();
    page->runJavaScript(script, [result](const QVariant& v) {
        result->first = true;
        result->second = v;
    });
    kv::test::runEventsUntil([&] { return result->first; }, ms);
    return result->second;
}

inline QJsonObject counts(QWebEnginePage* page)
{
    return QJsonDocument::fromJson(js(page, QStringLiteral("JSON.stringify(counts)")).toString().toUtf8()).object();
}

/// Waits until the view finished loading a page whose script ran.
inline bool pageReady(QWebEngineView* view, int ms = 30000)
{
    return kv::test::runEventsUntil(
        [&] {
            return view && js(view->page(), QStringLiteral("typeof counts == 'object' && document.readyState == 'complete'"),
                              500)
                               .toBool();
        },
        ms);
}

} // namespace kiostar::test
