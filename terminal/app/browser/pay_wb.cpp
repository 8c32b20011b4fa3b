#include "kiostar/browser/pay_wb.h"

#include "kiostar/browser/touch_keyboard.h"

#include "kv/log.h"
#include "kv/x11/desktop_lock.h"

#include <QChildEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyleHints>
#include <QTimer>
#include <QToolButton>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

namespace kiostar {

namespace {

constexpr int kPanelHeight = 210;
constexpr int kBigWidth = 801;
constexpr int kSmallWidth = 212;
constexpr int kOperatorKey = 25; // "P" of the QWERTY keyboard

/// The one origin the browser may talk to: the terminal's customer server.
struct Origin {
    QString scheme, host;
    int port = -1;

    explicit Origin(const QUrl& url)
        : scheme(url.scheme().toLower())
        , host(url.host().toLower())
        , port(url.port(url.scheme() == QLatin1String("https") ? 443 : 80))
    {
    }

    bool holds(const QUrl& url) const
    {
        const QString s = url.scheme().toLower();
        return s == scheme && url.host().toLower() == host &&
            url.port(s == QLatin1String("https") ? 443 : 80) == port;
    }
};

std::string where(const QUrl& url)
{
    // Scheme and host only: a query may carry what the customer typed.
    return url.scheme().toStdString() + "://" + url.host().toStdString();
}

/// Every request to another origin is blocked: pictures, scripts and
/// frames included.
class OriginInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    OriginInterceptor(const QUrl& cashIn, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent)
        , origin_(cashIn)
    {
    }

    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        const QUrl url = info.requestUrl();
        const QString scheme = url.scheme().toLower();
        if (origin_.holds(url) || scheme == QLatin1String("data") || scheme == QLatin1String("blob"))
            return;
        kv::log::warning("Browser: a request to " + where(url) + " was blocked");
        info.block(true);
    }

private:
    Origin origin_;
};

/// The page of the customer window: no new windows, no way out of the
/// terminal's origin, no file choosers, no permissions.
class KioskPage : public QWebEnginePage {
public:
    KioskPage(QWebEngineProfile* profile, const QUrl& cashIn, QObject* parent)
        : QWebEnginePage(profile, parent)
        , origin_(cashIn)
    {
        connect(this, &QWebEnginePage::featurePermissionRequested, this,
                [this](const QUrl& securityOrigin, QWebEnginePage::Feature feature) {
                    kv::log::info("Browser: a permission request was denied");
                    setFeaturePermission(securityOrigin, feature, QWebEnginePage::PermissionDeniedByUser);
                });
        connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
                [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
        connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
                [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
        connect(this, &QWebEnginePage::fullScreenRequested, this,
                [](QWebEngineFullScreenRequest request) { request.reject(); });
    }

protected:
    QWebEnginePage* createWindow(WebWindowType) override
    {
        // PayWBNewWindow2: every new window is cancelled.
        kv::log::info("Browser: a new window was refused");
        return nullptr;
    }

    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        if (origin_.holds(url) || url == QUrl(QStringLiteral("about:blank")))
            return true;
        kv::log::warning("Browser: navigation to " + where(url) + " was refused");
        return false;
    }

    QStringList chooseFiles(FileSelectionMode, const QStringList&, const QStringList&) override
    {
        // A file dialog would open the terminal's disk to the customer.
        return {};
    }

private:
    Origin origin_;
};

QIcon keyboardPicture()
{
    QPixmap pm(84, 56);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 2));
    p.setBrush(QColor(235, 235, 235));
    p.drawRoundedRect(QRectF(2, 6, 80, 46), 6, 6);
    p.setBrush(QColor(90, 90, 90));
    p.setPen(Qt::NoPen);
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 8; ++col)
            p.drawRect(QRectF(8 + col * 9, 12 + row * 10, 6, 6));
    p.drawRect(QRectF(20, 42, 44, 5));
    return QIcon(pm);
}

} // namespace

TfrmWB::TfrmWB(Options options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , options_(std::move(options))
{
    setObjectName("frmWB");
    setWindowTitle(QStringLiteral("Vendrikalo WB"));
    setFont(QFont(QStringLiteral("Tahoma")));
    resize(1024, 768);

    // No storage name: off the record. Cache and cookies live in memory only.
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile_->setUrlRequestInterceptor(new OriginInterceptor(options_.cashInUrl, profile_));
    QWebEngineSettings* s = profile_->settings();
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    connect(profile_, &QWebEngineProfile::downloadRequested, this, [](QWebEngineDownloadRequest* download) {
        kv::log::warning("Browser: a download was refused");
        download->cancel();
    });

    panel_ = new QWidget(this);
    panel_->setObjectName("Panel_Keyboard");
    panel_->setAutoFillBackground(true);
    big_ = new TouchKeyboard(TouchKeyboard::Layout::Qwerty, panel_);
    big_->setObjectName("TouchKeyboard_Big");
    small_ = new TouchKeyboard(TouchKeyboard::Layout::Numeric, panel_);
    small_->setObjectName("TouchKeyboard_Small");
    panel_->hide();
    connect(big_, &TouchKeyboard::keyDown, this, &TfrmWB::TouchKeyboard_BigKeyDown);
    connect(big_, &TouchKeyboard::keyClick, this, &TfrmWB::TouchKeyboard_BigKeyClick);
    connect(small_, &TouchKeyboard::keyClick, this, [this](int index) { typeKey(small_, index); });

    button1_ = new QToolButton(this);
    button1_->setObjectName("Button_1");
    button1_->setIcon(keyboardPicture());
    button1_->setIconSize(QSize(84, 56));
    button1_->setFocusPolicy(Qt::NoFocus);
    button1_->resize(100, 73);
    connect(button1_, &QToolButton::clicked, this, &TfrmWB::Button_1Click);
}

TfrmWB::~TfrmWB()
{
    // FormDestroy.
    ClearIEHistory();
    ClearIECache();
    delete lockNotifier_;
    lockNotifier_ = nullptr;
    lock_.reset();
    // Pages go before their profile.
    delete browser_;
    browser_ = nullptr;
    delete profile_;
    profile_ = nullptr;
}

void TfrmWB::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (browser_)
        browser_->setGeometry(rect());
    panel_->setGeometry(0, height() - kPanelHeight, width(), kPanelHeight);
    const int left = std::max(0, (width() - kBigWidth - kSmallWidth) / 2);
    big_->setGeometry(left, 0, kBigWidth, kPanelHeight);
    small_->setGeometry(left + kBigWidth, 0, kSmallWidth, kPanelHeight);
    button1_->move(width() - button1_->width() - 8, 8);
}

void TfrmWB::ShowOnTop()
{
    if (QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(screen->geometry());
    showFullScreen();
    raise();
    activateWindow();
}

void TfrmWB::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TfrmWB::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        FormHide();
}

void TfrmWB::FormShow()
{
    if (shown_)
        return;
    shown_ = true;
    mouseLock_ = true;
    lastLeftPress_ = -1;
    swallowLeftRelease_ = false;
    if (options_.standAlone && options_.standAlone())
        LockDownOn();

    browser_ = new QWebEngineView(this);
    browser_->setObjectName("PayWB");
    browser_->setPage(new KioskPage(profile_, options_.cashInUrl, browser_));
    browser_->setContextMenuPolicy(Qt::NoContextMenu);
    browser_->setGeometry(rect());
    watchChildren(browser_);
    browser_->lower();
    browser_->show();
    panel_->raise();
    button1_->raise();
    RefreshCashIn();
}

void TfrmWB::FormHide()
{
    if (!shown_)
        return;
    shown_ = false;
    delete browser_;
    browser_ = nullptr;
    mouseLock_ = false;
    if (lockedDown())
        LockDownOff();
}

void TfrmWB::RefreshCashIn()
{
    if (browser_)
        browser_->load(options_.cashInUrl);
}

void TfrmWB::LockDownOn()
{
    if (!lock_) {
        std::string display = options_.display;
        if (display.empty()) {
            if (QGuiApplication::platformName() != QLatin1String("xcb")) {
                kv::log::warning("Not on an X display: the desktop is not locked");
                return;
            }
            display = qEnvironmentVariable("DISPLAY").toStdString();
        }
        kv::x11::DesktopLock::Options o;
        o.display = display;
        if (!options_.programsToEnd.empty())
            o.programsToEnd = options_.programsToEnd;
        o.onOperator = [this] { operatorAction(); };
        lock_ = std::make_unique<kv::x11::DesktopLock>(std::move(o));
    }
    if (!lock_->LockDownOn()) {
        kv::log::error("The desktop is not locked: " + lock_->error());
        return;
    }
    if (!lockNotifier_) {
        lockNotifier_ = new QSocketNotifier(lock_->fd(), QSocketNotifier::Read, this);
        connect(lockNotifier_, &QSocketNotifier::activated, this, [this] {
            if (lock_)
                lock_->processEvents();
        });
    }
    // Events read while grabbing wait in the connection's queue.
    lock_->processEvents();
}

void TfrmWB::LockDownOff()
{
    if (lock_)
        lock_->LockDownOff();
}

bool TfrmWB::lockedDown() const
{
    return lock_ && lock_->locked();
}

void TfrmWB::ClearIECache()
{
    if (profile_)
        profile_->clearHttpCache();
}

void TfrmWB::ClearIEHistory()
{
    if (profile_)
        profile_->clearAllVisitedLinks();
    if (browser_)
        browser_->page()->history()->clear();
}

QString TfrmWB::GetBrowserHTML()
{
    if (!browser_)
        return {};
    QWebEnginePage* page = browser_->page();
    struct Answer {
        bool done = false;
        QString html;
        QPointer<QEventLoop> loop;
    };
    auto answer = std::make_shared<Answer>();
    QEventLoop loop;
    answer->loop = &loop;
    // The application's own script world: the page's scripts cannot change
    // what is read.
    page->runJavaScript(QStringLiteral("document.documentElement ? document.documentElement.outerHTML : ''"),
                        QWebEngineScript::ApplicationWorld, [answer](const QVariant& result) {
                            answer->done = true;
                            answer->html = result.toString();
                            if (answer->loop)
                                answer->loop->quit();
                        });
    if (!answer->done) {
        connect(page, &QObject::destroyed, &loop, &QEventLoop::quit);
        QTimer::singleShot(options_.htmlTimeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    answer->loop = nullptr;
    return answer->html;
}

void TfrmWB::watchChildren(QObject* object)
{
    object->installEventFilter(this);
    for (QObject* child : object->children()) {
        if (child->isWidgetType())
            watchChildren(child);
    }
}

bool TfrmWB::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ChildAdded) {
        // The view renders through child widgets it makes when a page starts.
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (child->isWidgetType())
            watchChildren(child);
        return false;
    }
    return filterMouse(watched, event);
}

bool TfrmWB::filterMouse(QObject*, QEvent* event)
{
    if (!mouseLock_)
        return false;
    switch (event->type()) {
    case QEvent::ContextMenu:
        return true;
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonPress: {
        const auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::RightButton)
            return true;
        if (me->button() != Qt::LeftButton)
            return false;
        // The second press of a double click comes as a double-click event;
        // the browser also counts clicks from the presses' times itself. So
        // a left press that follows the last one as closely as a double
        // click does goes nowhere, and neither does its release.
        const qint64 at = static_cast<qint64>(me->timestamp());
        const QPoint pos = me->position().toPoint();
        const QStyleHints* hints = QGuiApplication::styleHints();
        const bool second = event->type() == QEvent::MouseButtonDblClick ||
            (lastLeftPress_ >= 0 && at - lastLeftPress_ <= hints->mouseDoubleClickInterval() &&
             (pos - lastLeftPos_).manhattanLength() <= hints->startDragDistance());
        lastLeftPress_ = at;
        lastLeftPos_ = pos;
        swallowLeftRelease_ = second;
        return second;
    }
    case QEvent::MouseButtonRelease: {
        const auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::RightButton)
            return true;
        if (me->button() == Qt::LeftButton && swallowLeftRelease_) {
            swallowLeftRelease_ = false;
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

void TfrmWB::operatorAction()
{
    kv::log::info("Operator: the customer window hides for the back-office window");
    hide();
    emit operatorRequested();
    if (options_.showBackOffice)
        options_.showBackOffice();
}

void TfrmWB::Button_1Click()
{
    panel_->setVisible(!panel_->isVisible());
    if (panel_->isVisible())
        panel_->raise();
}

void TfrmWB::TouchKeyboard_BigKeyDown(int, Qt::KeyboardModifiers shiftState)
{
    const Qt::KeyboardModifiers all = Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier;
    if ((shiftState & all) == all)
        operatorFlag_ = true;
}

void TfrmWB::TouchKeyboard_BigKeyClick(int index)
{
    if (index == kOperatorKey && operatorFlag_) {
        operatorFlag_ = false;
        // No modifier stays down: the page gets their releases and the
        // keyboard lets go of them.
        if (QWidget* target = browser_ ? (browser_->focusProxy() ? browser_->focusProxy() : browser_) : nullptr) {
            for (int key : {Qt::Key_Control, Qt::Key_Shift, Qt::Key_Alt}) {
                QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
                QCoreApplication::sendEvent(target, &up);
            }
        }
        big_->releaseModifiers();
        operatorAction();
        return;
    }
    typeKey(big_, index);
}

void TfrmWB::typeKey(TouchKeyboard* keyboard, int index)
{
    const TouchKeyboard::Key& key = keyboard->key(index);
    if (key.latch != Qt::NoModifier || key.qtKey == Qt::Key_CapsLock)
        return; // latched on the keyboard itself
    QWidget* target = browser_ ? (browser_->focusProxy() ? browser_->focusProxy() : browser_) : nullptr;
    const Qt::KeyboardModifiers mods = big_->shiftState();
    const QString text = keyboard->textFor(index);
    if (target) {
        QKeyEvent down(QEvent::KeyPress, key.qtKey, mods, text);
        QCoreApplication::sendEvent(target, &down);
        QKeyEvent up(QEvent::KeyRelease, key.qtKey, mods, text);
        QCoreApplication::sendEvent(target, &up);
    }
    big_->releaseModifiers();
}

} // namespace kiostar

namespace kiostar {

void PrepareBrowserEngine()
{
    // The browser's view shares the application's OpenGL context.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

} // namespace kiostar
