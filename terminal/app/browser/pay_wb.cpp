#include "kiostar/browser/pay_wb.h"

#include "kiostar/browser/touch_keyboard.h"

#include "locked_page.h"

#include "kv/log.h"
#include "kv/x11/desktop_lock.h"
#include "kv/x11/key_table.h"
#include "kv/x11/keyboard_grab.h"

#include <QApplication>
#include <QChildEvent>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyleHints>
#include <QTimer>
#include <QToolButton>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <X11/keysym.h>

namespace kiostar {

namespace {

constexpr int kPanelHeight = 210;
constexpr int kBigWidth = 801;
constexpr int kSmallWidth = 212;
constexpr int kOperatorKey = 25; // "P" of the QWERTY keyboard

/// Sees every key event of the program's windows before they do.
class KeyJudge : public QObject {
public:
    KeyJudge(std::function<bool(QKeyEvent*)> judge, QObject* parent)
        : QObject(parent)
        , judge_(std::move(judge))
    {
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
            return judge_(static_cast<QKeyEvent*>(event));
        default:
            return false;
        }
    }

private:
    std::function<bool(QKeyEvent*)> judge_;
};

/// The program's own X connection (null when it does not run on X).
void* toolkitConnection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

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

    // No storage name: off the record. Cache and cookies live in memory
    // only; every request to another origin (pictures, scripts and frames
    // included) is blocked.
    profile_ = new QWebEngineProfile(this);
    const browser::WebOrigin origin(options_.cashInUrl);
    browser::LockDownProfile(profile_, [origin](const QUrl& url) { return origin.holds(url); });

    // Shown in place of the browser while the terminal cannot sell.
    auto* outOfService = new QLabel(this);
    outOfService->setObjectName("Label_OutOfService");
    outOfService->setAlignment(Qt::AlignCenter);
    outOfService->setWordWrap(true);
    outOfService->setAutoFillBackground(true);
    outOfService->setContextMenuPolicy(Qt::NoContextMenu);
    outOfService->setText(QStringLiteral("<p style='font-size:40pt; font-weight:bold'>Out of service</p>"
                                         "<p style='font-size:18pt'>This terminal cannot take payments at the moment."
                                         "<br>Please come back later or ask the staff.</p>"));
    QPalette palette = outOfService->palette();
    palette.setColor(QPalette::Window, QColor(40, 48, 64));
    palette.setColor(QPalette::WindowText, Qt::white);
    outOfService->setPalette(palette);
    outOfService->hide();
    outOfServicePage_ = outOfService;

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

    // A quarter of a second: a grab the toolkit released (a pop-up closed)
    // or a window the desktop took away is back before a customer can use it.
    keeper_ = new QTimer(this);
    keeper_->setInterval(250);
    connect(keeper_, &QTimer::timeout, this, &TfrmWB::keepLocked);
}

TfrmWB::~TfrmWB()
{
    holdKeyboard(false);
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
    outOfServicePage_->setGeometry(rect());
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

void TfrmWB::ShowOutOfService()
{
    if (!outOfService_)
        kv::log::warning("The customer window shows its out-of-service page");
    outOfService_ = true;
    if (!shown_)
        return;
    delete browser_;
    browser_ = nullptr;
    outOfServicePage_->setGeometry(rect());
    outOfServicePage_->show();
    outOfServicePage_->lower();
}

void TfrmWB::ShowCustomerPages()
{
    if (outOfService_)
        kv::log::info("The customer window shows the customer pages again");
    outOfService_ = false;
    if (!shown_ || browser_)
        return;
    outOfServicePage_->hide();
    createBrowser();
}

QWidget* TfrmWB::openPrompt() const
{
    for (QObject* child : children()) {
        if (!child->isWidgetType())
            continue;
        auto* w = static_cast<QWidget*>(child);
        if (w->isWindow() && w->isVisible())
            return w;
    }
    return nullptr;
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
    if (!event->spontaneous() && !restoring_)
        FormHide();
}

void TfrmWB::closeEvent(QCloseEvent* event)
{
    // The desktop (a window manager's close, Alt+F4 from a program) never
    // closes the customer window; the program hides it itself.
    if (event->spontaneous()) {
        kv::log::warning("Something asked to close the customer window: it stays");
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TfrmWB::FormShow()
{
    if (shown_)
        return;
    shown_ = true;
    sawExposed_ = false;
    unexposedTicks_ = 0;
    keeper_->start();
    mouseLock_ = true;
    lastLeftPress_ = -1;
    swallowLeftRelease_ = false;
    if (options_.standAlone && options_.standAlone())
        LockDownOn();
    if (outOfService_) {
        outOfServicePage_->setGeometry(rect());
        outOfServicePage_->show();
        outOfServicePage_->lower();
        panel_->raise();
        button1_->raise();
        return;
    }
    createBrowser();
}

void TfrmWB::createBrowser()
{
    browser_ = new QWebEngineView(this);
    browser_->setObjectName("PayWB");
    // No new windows (PayWBNewWindow2 cancels every one), no way out of the
    // terminal's origin, no file choosers, no permissions.
    const browser::WebOrigin origin(options_.cashInUrl);
    browser_->setPage(
        new browser::LockedPage(profile_, [origin](const QUrl& url) { return origin.holds(url); }, browser_));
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
    if (!keyboardWanted_)
        keeper_->stop();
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
    holdKeyboard(true);
}

void TfrmWB::LockDownOff()
{
    holdKeyboard(false);
    if (lock_)
        lock_->LockDownOff();
}

void TfrmWB::holdKeyboard(bool on)
{
    void* connection = toolkitConnection();
    if (on == keyboardWanted_ || !connection)
        return;
    keyboardWanted_ = on;
    if (on) {
        if (!keyJudge_) {
            keyJudge_ = new KeyJudge([this](QKeyEvent* e) { return judgeHeldKey(e); }, this);
            qApp->installEventFilter(keyJudge_);
        }
        keepLocked();
        keeper_->start();
        return;
    }
    if (keyJudge_) {
        qApp->removeEventFilter(keyJudge_);
        delete keyJudge_;
        keyJudge_ = nullptr;
    }
    kv::x11::UngrabWholeKeyboard(connection);
    if (keyboardHeld_)
        kv::log::info("Keyboard released");
    keyboardHeld_ = false;
    f7Down_ = false;
    if (!shown_)
        keeper_->stop();
}

bool TfrmWB::judgeHeldKey(QKeyEvent* event)
{
    unsigned long sym = event->nativeVirtualKey();
    if (sym == XK_F7) {
        if (!event->isAutoRepeat() && event->type() != QEvent::ShortcutOverride)
            f7Down_ = event->type() == QEvent::KeyPress;
        return false;
    }
    // The table names keys by their first level: "p" for P with Shift.
    if (sym >= XK_A && sym <= XK_Z)
        sym += XK_a - XK_A;
    else if (sym == XK_ISO_Left_Tab)
        sym = XK_Tab;
    unsigned held = 0;
    const Qt::KeyboardModifiers mods = event->modifiers();
    if (mods & Qt::ControlModifier)
        held |= kv::x11::Ctrl;
    if (mods & Qt::AltModifier)
        held |= kv::x11::Alt;
    if (mods & Qt::ShiftModifier)
        held |= kv::x11::Shift;
    const kv::x11::KeyVerdict verdict = kv::x11::judgeKey(sym, held, f7Down_);
    if (verdict == kv::x11::KeyVerdict::Pass)
        return false;
    if (verdict == kv::x11::KeyVerdict::Operator && event->type() != QEvent::ShortcutOverride) {
        kv::log::info("Operator key combination");
        // After the event: the window hides itself, not inside its own key
        // handling.
        QTimer::singleShot(0, this, [this] {
            if (shown_)
                operatorAction();
        });
    }
    return true;
}

void TfrmWB::keepLocked()
{
    if (keyboardWanted_) {
        const kv::x11::KeyboardGrab grab = kv::x11::GrabWholeKeyboard(toolkitConnection());
        const bool held = grab == kv::x11::KeyboardGrab::Held;
        if (held != keyboardHeld_) {
            if (held)
                kv::log::info("Keyboard held: keys reach only the terminal's windows");
            else
                kv::log::warning(grab == kv::x11::KeyboardGrab::AlreadyGrabbed
                                     ? "Another program holds the keyboard: the terminal takes it back as soon as it can"
                                     : "The keyboard cannot be held: the terminal tries again");
        }
        keyboardHeld_ = held;
    }
    if (!shown_ || restoring_)
        return;
    QWindow* window = windowHandle();
    const bool seen = window && window->isExposed() && !isMinimized();
    if (seen) {
        sawExposed_ = true;
        unexposedTicks_ = 0;
        // An open prompt holds the focus in place of this window.
        QWidget* prompt = openPrompt();
        if (prompt)
            keepPrompt(prompt);
        prompt = openPrompt();
        QWidget* target = prompt ? prompt : this;
        QWindow* targetWindow = target->windowHandle();
        // Held keys reach only the focused window: after the desktop took
        // the focus (or refused to give it back), the window takes it. Not
        // while a pop-up of the page (a list) is open.
        // The toolkit's idea of the focus may lag: the server is asked.
        if (keyboardWanted_ && targetWindow && !QApplication::activePopupWidget() &&
            (QGuiApplication::focusWindow() != targetWindow ||
             kv::x11::FocusedWindow(toolkitConnection()) != static_cast<unsigned long>(target->winId()))) {
            target->activateWindow();
            kv::x11::FocusWindow(toolkitConnection(), target->winId());
        }
        // The page is where typed keys go (a window given back by the
        // desktop may come back without a focused control).
        QWidget* focused = QApplication::focusWidget();
        if (browser_ && !prompt && !QApplication::activePopupWidget() &&
            (!focused || (focused != browser_ && !browser_->isAncestorOf(focused)))) {
            QApplication::setActiveWindow(this);
            browser_->setFocus(Qt::ActiveWindowFocusReason);
        }
        return;
    }
    if (!sawExposed_)
        return; // still coming up
    ++unexposedTicks_;
    if (unexposedTicks_ == 1) {
        // Minimised, on another desktop, or below: asked back through the
        // window manager.
        kv::log::warning("The customer window was taken away: it comes back");
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowFullScreen);
        raise();
        activateWindow();
        return;
    }
    if (unexposedTicks_ < 4)
        return;
    // Unmapped behind the window manager's back: mapped again.
    kv::log::warning("The customer window was unmapped by another program: it is shown again");
    restoring_ = true;
    hide();
    ShowOnTop();
    restoring_ = false;
    sawExposed_ = false;
    unexposedTicks_ = 0;
}

void TfrmWB::keepPrompt(QWidget* prompt)
{
    QWindow* w = prompt->windowHandle();
    if (w && w->isExposed() && !prompt->isMinimized()) {
        promptSeen_ = prompt;
        promptUnexposedTicks_ = 0;
        return;
    }
    // A prompt just shown may take a few seconds to come up on a busy
    // machine; one that was up and stays off the display for a second was
    // minimised or unmapped behind its back.
    const int patience = promptSeen_ == prompt ? 4 : 40;
    if (++promptUnexposedTicks_ < patience && !prompt->isMinimized())
        return;
    promptUnexposedTicks_ = 0;
    kv::log::warning("The prompt over the customer window was taken off the display: it is closed");
    prompt->close();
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
    // The window stays, locked, under the PIN prompt: it goes only when the
    // back-office window opens.
    kv::log::info("Operator: the back-office window is asked for");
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
    // An open prompt (the PIN) takes the keys, whichever window is active.
    QWidget* target = nullptr;
    if (QWidget* prompt = openPrompt())
        target = prompt->focusWidget() ? prompt->focusWidget() : prompt;
    else if (browser_)
        target = browser_->focusProxy() ? browser_->focusProxy() : browser_;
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
