#pragma once
// The customer front end of the stand-alone terminal (window frmWB, class
// TfrmWB): a borderless full-screen window holding the browser that shows
// the terminal's own customer pages. While it shows:
// - double clicks and every right-button event over the page are swallowed
//   and no context menu opens;
// - the page cannot open new windows, leave the terminal's own origin, load
//   anything from another origin, download, or be granted a permission;
// - in stand-alone mode the desktop is locked (kv::x11::DesktopLock): the
//   lock table's key combinations are swallowed, the operator's open the
//   back-office window, and listed programs such as the task manager are
//   ended when they show a window. Under a window manager, which holds key
//   combinations of its own, the terminal also holds the whole keyboard
//   (an active grab on its own X connection, renewed while locked): the
//   keys reach only the terminal's windows, which judge them by the same
//   table;
// - the window comes back at once when something else (the window manager,
//   another program) closes, minimises or unmaps it.
// Each showing creates a fresh browser on an off-the-record profile (nothing
// of it is written to disk) and opens the cash-in page; each hiding frees it.
// While the terminal cannot sell (no database) the window shows its
// out-of-service page in place of the browser, locked all the same.
// An on-screen keyboard (Button_1 shows and hides it) types into the page;
// Shift, Alt and Ctrl latched on it followed by "P" is the operator's path.
//
// The operator's path asks for the back-office window and leaves this window
// where it is, locked: the PIN prompt opens as a child window over it (a
// "prompt": a visible window whose parent is this one). While a prompt is
// open it gets the focus and the on-screen keyboard's keys; a prompt that is
// minimised, unmapped or otherwise taken off the display is closed, and
// this window stays.
//
// Everything runs on the GUI thread.

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QKeyEvent;
class QSocketNotifier;
class QTimer;
class QToolButton;
class QWebEngineProfile;
class QWebEngineView;

namespace kv::x11 {
class DesktopLock;
}

namespace kiostar {

class TouchKeyboard;

/// Settings of the browser engine that must precede the application object:
/// call before QApplication is made.
void PrepareBrowserEngine();

class TfrmWB : public QWidget {
    Q_OBJECT
public:
    struct Options {
        /// The cash-in page; its origin is the only one the browser may load
        /// from (tests serve their own pages on another loopback port).
        QUrl cashInUrl = QUrl(QStringLiteral("http://127.0.0.1:9090/cashin"));
        /// Stand-alone mode (read at every showing): lock the desktop.
        std::function<bool()> standAlone = [] { return true; };
        /// The operator's way to the back-office window (after this window
        /// hid itself).
        std::function<void()> showBackOffice;
        /// X display of the desktop lock; empty: $DISPLAY when the program
        /// runs on X, no lock otherwise.
        std::string display;
        /// Programs ended when they show a window while the desktop is locked.
        std::vector<std::string> programsToEnd;
        /// Longest wait of GetBrowserHTML.
        int htmlTimeoutMs = 5000;
    };

    explicit TfrmWB(Options options, QWidget* parent = nullptr);
    /// Wipes the browser's history and cache (FormDestroy).
    ~TfrmWB() override;

    /// Puts the window on top of everything, full screen, and shows it.
    void ShowOnTop();
    /// The out-of-service page in place of the customer pages (at once when
    /// the window shows, else at its next showing).
    void ShowOutOfService();
    /// The customer pages again (a fresh browser on the cash-in page).
    void ShowCustomerPages();
    bool outOfService() const { return outOfService_; }
    /// The child window open over this one (the PIN prompt), else null.
    QWidget* openPrompt() const;

    /// Opens the cash-in page (again) in the browser, when one exists.
    void RefreshCashIn();
    /// Locks / unlocks the desktop (keys and window watcher).
    void LockDownOn();
    void LockDownOff();
    bool lockedDown() const;
    /// The terminal holds the whole keyboard (under a desktop).
    bool holdsKeyboard() const { return keyboardHeld_; }
    /// Wipes the browser's cache, and its history and visited links.
    void ClearIECache();
    void ClearIEHistory();
    /// The document the browser shows (the top element's HTML); empty when
    /// no browser exists or it did not answer in time. Handles events while
    /// it waits.
    QString GetBrowserHTML();

    /// The browser of this showing (null while hidden).
    QWebEngineView* browser() const { return browser_; }
    QWebEngineProfile* profile() const { return profile_; }
    kv::x11::DesktopLock* desktopLock() const { return lock_.get(); }

    // The on-screen keyboard.
    void Button_1Click();
    void TouchKeyboard_BigKeyDown(int index, Qt::KeyboardModifiers shiftState);
    void TouchKeyboard_BigKeyClick(int index);
    bool operatorFlag() const { return operatorFlag_; }
    TouchKeyboard* keyboardBig() const { return big_; }
    TouchKeyboard* keyboardSmall() const { return small_; }

signals:
    /// The operator asked for the back-office window (key combination or
    /// on-screen keyboard); the window has hidden itself.
    void operatorRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormShow();
    void FormHide();
    void createBrowser();
    /// Closes a prompt that was taken off the display behind its back.
    void keepPrompt(QWidget* prompt);
    void operatorAction();
    void typeKey(TouchKeyboard* keyboard, int index);
    bool filterMouse(QObject* watched, QEvent* event);
    void watchChildren(QObject* object);
    /// Grabs (or renews) the keyboard while locked; brings the window back
    /// when it was closed, minimised or unmapped behind the program's back.
    void keepLocked();
    void holdKeyboard(bool on);
    /// The lock table's verdict on a key event the terminal's windows got.
    bool judgeHeldKey(QKeyEvent* event);

    Options options_;
    QWebEngineProfile* profile_ = nullptr;
    QWebEngineView* browser_ = nullptr;
    QWidget* panel_ = nullptr;
    QWidget* outOfServicePage_ = nullptr;
    bool outOfService_ = false;
    int promptUnexposedTicks_ = 0;
    QPointer<QWidget> promptSeen_; ///< the prompt that has been on the display
    TouchKeyboard* big_ = nullptr;
    TouchKeyboard* small_ = nullptr;
    QToolButton* button1_ = nullptr;
    std::unique_ptr<kv::x11::DesktopLock> lock_;
    QSocketNotifier* lockNotifier_ = nullptr;
    QTimer* keeper_ = nullptr;
    bool keyboardWanted_ = false;
    bool keyboardHeld_ = false;
    bool f7Down_ = false;
    bool restoring_ = false;
    bool sawExposed_ = false;
    QObject* keyJudge_ = nullptr;
    int unexposedTicks_ = 0;
    bool shown_ = false;
    bool mouseLock_ = false;
    bool operatorFlag_ = false;
    // The last left press over the page, to tell double clicks.
    qint64 lastLeftPress_ = -1;
    QPoint lastLeftPos_;
    bool swallowLeftRelease_ = false;
};

} // namespace kiostar
