// The wizard's window on a real X server: every step shows each of its
// named controls with its caption, whole and inside the window; typing
// goes through the real widgets. With KV_SCREENSHOT_DIR set, a picture of
// each step is kept there.

#include "kiostar/wizard/form_pay.h"
#include "kiostar/wizard/idle_time.h"

#include "kv/test/qt_wait.h"
#include "kv/test/support.h"
#include "kv/test/xvfb.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QTableWidget>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace kiostar;
using namespace kiostar::wizard;

namespace {

// A child widget found by its objectName that must be visible on a step; when caption is set,
// captionOf(widget) must equal it.
struct Control {
    const char* name;
    const char* caption = nullptr;   ///< text, or the label beside it
};

// One wizard step as check() verifies it. picture names the trace and the screenshot file. reach
// drives the wizard from the state the previous step left. panel is the expected shownPanel and
// also selects the Group_StepN box. controls must be visible, and hidden must exist but be
// invisible.
struct Step {
    const char* picture;
    std::function<void(PayWizard&)> reach;
    int panel;
    std::vector<Control> controls;
    std::vector<const char*> hidden;
};

// Declared ahead because toPlans() uses it before its definition further down.
Lines plans();

// One QApplication on one X server serves every test. Each test gets a fresh TForm_Pay whose
// services only record what they are asked into the fixture's vectors, so nothing leaves the
// process except through X.
class FormTest : public ::testing::Test {
protected:
    // Starts one virtual X server at 1280x1024 with 24-bit colour for the whole suite. If it
    // fails, app stays null, and each SetUp passes on the server's error instead of running.
    // DISPLAY and QT_QPA_PLATFORM are set before the QApplication is built, because the xcb
    // platform plugin connects to the display when the application is constructed.
    static void SetUpTestSuite()
    {
        xvfb = new kv::test::XvfbServer("1280x1024x24");
        if (!xvfb->start())
            return;
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Static, because QApplication keeps references to argc and argv for its whole lifetime.
        static int argc = 1;
        static char name[] = "form_pay_x11_test";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }
    // The application goes before the X server it is connected to.
    static void TearDownTestSuite()
    {
        delete app;
        app = nullptr;
        delete xvfb;
        xvfb = nullptr;
    }

    void SetUp() override
    {
        // Without an application the X server never started, so its error is the reason given.
        if (!app)
            KV_SERVICE_UNAVAILABLE(xvfb->error());
        // Every service is replaced. Commands to the server and texts to other windows are
        // recorded. Delays return at once. The gateway is always configured. The PayPal road
        // follows payPal at the moment of each call. Queued orders are kept in queued and get ids
        // 1, 2, 3 in turn.
        TForm_Pay::Services s;
        s.sendCommandToServer = [this](const std::string& p) {
            server.push_back(p);
            return true;
        };
        s.sendToWindow = [this](const std::string&, const std::string& t) {
            windows.push_back(t);
            return true;
        };
        s.delay = [](int) {};
        s.gatewayConfigured = [] { return true; };
        s.payPalRoad = [this] { return payPal; };
        s.queueOrder = [this](orders::Order o) {
            queued.push_back(o);
            // Pre-increment, so the first order's id is 1 and an id of 0 is never handed out.
            return std::optional<uint64_t>(++orders);
        };
        s.cancelSession = [](const QString&) { return true; };
        s.orderQueued = [](uint64_t) { return false; };
        form = std::make_unique<TForm_Pay>(std::move(s));
    }

    // Searches all descendants of the form by objectName. It returns null when none has the name
    // or the type differs, and callers assert on that.
    template <typename T = QWidget>
    T* control(const char* name)
    {
        return form->findChild<T*>(QString::fromLatin1(name));
    }

    // Runs the event loop for up to 30 s until the native window exists and the X server reports
    // it exposed. Before that, geometry and screen grabs say nothing.
    bool shown()
    {
        return kv::test::runEventsUntil(
            [&] { return form->windowHandle() && form->windowHandle()->isExposed(); }, 30000);
    }

    // Pending events are processed first so the latest paint reaches the server. The grab reads
    // the root window (id 0) over the form's global rectangle, so it shows what X displays there,
    // including anything lying on top.
    QImage grab()
    {
        QCoreApplication::processEvents();
        const QPoint at = form->mapToGlobal(QPoint(0, 0));
        return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), form->width(), form->height()).toImage();
    }

    void check(const Step& step);

    static kv::test::XvfbServer* xvfb;
    static QApplication* app;
    std::unique_ptr<TForm_Pay> form;
    // Payloads the form sent to the server and texts sent to other windows, in the order sent.
    std::vector<std::string> server, windows;
    uint64_t orders = 0;
    std::vector<orders::Order> queued;
    // Read by payPalRoad on every call, so a test can switch the road between steps.
    bool payPal = false;

    /// Step 2 with the four plans of plans().
    void toPlans()
    {
        // Fills step 1 through input() rather than the widgets, clicks Next so the name check goes
        // out, then feeds plans() as if the server had answered.
        form->wizard().ShowSignUp();
        form->wizard().input().SignupUsername = "BOB";
        form->wizard().input().SignupPassword = form->wizard().input().SignupPassConfirm = "PW";
        form->wizard().Button_SignUpNextClick();
        form->wizard().ShowPricePlans(plans());
        // Lets the grid take its rows and layout before a test reads its geometry.
        QCoreApplication::processEvents();
    }

    /// What another program reads from the X selection @p which ("primary"
    /// or "clipboard"); empty when nobody holds it.
    std::string selection(const char* which)
    {
        std::string out;
        kv::test::ChildProcess::Options x;
        x.env = xvfb->env();
        kv::test::ChildProcess xclip;
        // A fresh file per read, numbered by reads, so an earlier xclip's output is never read
        // again.
        x.stdoutFile = dir.file("xclip-" + std::to_string(++reads));
        if (!xclip.start({"xclip", "-o", "-selection", which}, x))
            return "(xclip did not start)";
        // xclip asks the owner, which answers from this event loop.
        kv::test::runEventsUntil([&] { return !xclip.running(); }, 30000);
        // Reaped even if the loop above timed out.
        xclip.wait(std::chrono::seconds(5));
        std::ifstream in(x.stdoutFile);
        // With '\0' as delimiter the whole output, line breaks included, lands in out; an empty
        // file leaves it empty.
        std::getline(in, out, '\0');
        return out;
    }
    kv::test::TempDir dir;
    int reads = 0;
};

kv::test::XvfbServer* FormTest::xvfb = nullptr;
QApplication* FormTest::app = nullptr;

/// Types @p text into @p w one character at a time, as a keyboard layout
/// with those characters would (QTest types only ASCII).
void typeText(QWidget* w, const QString& text)
{
    // Each character is sent as a press and a release with Key_unknown and the character as text,
    // synchronously. The widget therefore sees exactly the text it would get from such a keyboard.
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(w, &release);
    }
}

// Labels and buttons, check boxes included, give their text. Any other widget gives an empty
// string, so a caption expected on a line edit fails.
QString captionOf(QWidget* w)
{
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    return {};
}

void FormTest::check(const Step& step)
{
    SCOPED_TRACE(step.picture);
    step.reach(form->wizard());
    // An ASSERT here only leaves check(); the caller stops on HasFatalFailure.
    ASSERT_TRUE(shown());
    QCoreApplication::processEvents();
    EXPECT_EQ(form->wizard().view().shownPanel(), step.panel);
    // Panel 4 alone uses the wide width; every other step expects the narrow one.
    const int width = step.panel == 4 ? kWideWidth : kNarrowWidth;
    EXPECT_EQ(form->width(), width);
    EXPECT_EQ(form->height(), kWindowHeight);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Horizontally centred with integer halves: a window 500 wide on the 1280-pixel screen needs x
    // = 640 - 250 = 390.
    EXPECT_EQ(form->x(), screen.width() / 2 - width / 2) << "centred";

    // The top panel, status label and bottom panel are on every step, followed by the step's own
    // controls and its Group_StepN box.
    std::vector<Control> all = {{"Panel_Top"}, {"Label_Status"}, {"panel_Bottom"}};
    all.insert(all.end(), step.controls.begin(), step.controls.end());
    // Kept in a named local because Control stores a bare pointer into it; it must outlive all.
    const std::string panel = "Group_Step" + std::to_string(step.panel);
    all.push_back({panel.c_str()});
    // Leaf controls checked so far, with their rectangles in form coordinates, for the pairwise
    // overlap test.
    std::vector<std::pair<QString, QRect>> placed;
    for (const Control& c : all) {
        SCOPED_TRACE(c.name);
        QWidget* w = control(c.name);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->isVisible());
        const QRect r(w->mapTo(form.get(), QPoint(0, 0)), w->size());
        EXPECT_TRUE(form->rect().contains(r)) << "outside the window";
        // Not squashed: at least its hint's height, but never more than 16 is required.
        EXPECT_GE(r.height(), std::min(w->minimumSizeHint().height(), 16));
        if (c.caption) {
            EXPECT_EQ(captionOf(w), c.caption);
        }
        // Controls of the panel never overlap one another.
        const bool leaf = qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractButton*>(w) ||
                          qobject_cast<QComboBox*>(w);
        if (leaf) {
            for (const auto& [other, rect] : placed)
                EXPECT_FALSE(r.intersects(rect)) << "over " << other.toStdString();
            placed.emplace_back(c.name, r);
        }
    }
    // Each hidden name must still exist, so a renamed control fails here instead of passing as
    // invisible.
    for (const char* name : step.hidden) {
        SCOPED_TRACE(name);
        QWidget* w = control(name);
        ASSERT_NE(w, nullptr);
        EXPECT_FALSE(w->isVisible());
    }
    // What the X server shows, once the window has been drawn.
    QImage shot;
    // Counts distinct colours, sampling every third pixel in both directions. A 300x200 grab gives
    // 100x67 samples.
    auto colours = [](const QImage& image) {
        QSet<QRgb> seen;
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3)
                seen.insert(image.pixel(x, y));
        return seen.size();
    };
    // Retries the grab for up to 30 s until it holds more than 8 colours. A window not yet painted
    // shows only a few.
    EXPECT_TRUE(kv::test::runEventsUntil(
        [&] {
            shot = grab();
            return !shot.isNull() && colours(shot) > 8;
        },
        30000))
        << "the window drew next to nothing";
    // Saved only when the variable is set and non-empty, as wizard-<picture>.png in that
    // directory.
    if (const char* keep = std::getenv("KV_SCREENSHOT_DIR"); keep && *keep)
        shot.save(QString::fromLocal8Bit(keep) + "/wizard-" + step.picture + ".png");
}

Lines plans()
{
    // A reply as the server sends it. Each plan line is a row number, then three digits of id, ten
    // of cents and the description: row 1 is id 7 at 1250 cents, or $12.50. Row 3's long
    // description tests a text wider than its column.
    return {"USERNAMEAVAILABLE",
            "CURRENCY|$",
            "PRICEPLANS|4",
            "1|0070000001250Two hours",
            "2|0120000000500Half an hour",
            "3|0150000002000A whole day of browsing, printing and games at any of the venue's machines",
            "4|0200000010000One week"};
}

// Only visible labels count, in the order findChildren returns them.
QStringList labelTexts(QWidget* panel)
{
    QStringList texts;
    for (QLabel* l : panel->findChildren<QLabel*>())
        if (l->isVisible())
            texts << l->text();
    return texts;
}

TEST_F(FormTest, EveryStepShowsItsControls)
{
    const std::vector<Control> buttons = {{"Button_SignUpNext", "Next"}, {"Button_Cancel", "Cancel"}};
    auto with = [&](std::vector<Control> c, std::vector<Control> more) {
        c.insert(c.end(), more.begin(), more.end());
        return c;
    };
    // Run in order on one form, each reach continuing from the state the previous step left. Step
    // 3 clicks Next on step 2's plans, and step 10 cancels the finished sale before the menu
    // request.
    const std::vector<Step> steps = {
        {"step1", [](PayWizard& w) { w.ShowSignUp(); }, 1,
         with({{"Edit_SignupUsername"}, {"Edit_SignupPassword"}, {"Edit_SignupPassConfirm"}}, buttons), {}},
        {"step2",
         [](PayWizard& w) {
             w.input().SignupUsername = "BOB";
             w.input().SignupPassword = w.input().SignupPassConfirm = "PW";
             w.Button_SignUpNextClick();
             w.ShowPricePlans(plans());
         },
         2, with({{"Grid_PricePlans"}}, buttons), {}},
        {"step3", [](PayWizard& w) { w.Button_SignUpNextClick(); }, 3,
         with({{"Edit_FirstName"}, {"Edit_LastName"}, {"Combo_CCType"}, {"Edit_CCNumber"},
               {"Check_ShowCCNumber", "Show"}, {"Edit_CCExpM"}, {"Edit_CCExpY"}, {"Edit_CCCVV2"}, {"Edit_Address"},
               {"Edit_City"}, {"Edit_PostalCode"}, {"Edit_State"}, {"Edit_Country"}},
              buttons),
         {}},
        {"step9",
         [](PayWizard& w) {
             w.input().FirstName = "Ann";
             // The account is created under the sale's own name; another name would be refused.
             w.SignupCreateAccount("BOB");
             w.SignupShowStep(9);
         },
         9, {{"Label_ProcessingStatus"}, {"Button_SignUpNext", "Login"}}, {"Button_Cancel"}},
        {"step10",
         [](PayWizard& w) {
             w.Button_CancelClick();
             w.ShowPaymentFromMenu("Extend your session", "Your session ends in 5 minutes. Enter the security code "
                                   "of the card you paid with to buy the same plan again.",
                                   "Security code", "on the back of the card", "Submit", "Cancel", "10.0.0.5",
                                   "AA-BB-CC-DD-EE-FF", "BOB");
         },
         10,
         {{"Label_CVV10Description"}, {"Label_CVV10", "Security code"}, {"Edit_CVV10"},
          {"Label_CVV10Back", "on the back of the card"}, {"Button_CVVSubmit", "Submit"},
          {"Label_CVVRefillDesc", "You can also refill with a code"}, {"Label_CVVRefill", "Refill Code"},
          {"Edit_CVVRefill"}, {"Button_CVVRefill", "Submit"}, {"Button_Cancel", "Cancel"}},
         {"Edit_CVVIP", "Edit_CVVMAC", "Edit_CVVUsername", "Button_SignUpNext"}},
        {"step11", [](PayWizard& w) { w.ShowPaymentRefillFromMenu("10.0.0.5", "AA-BB", "BOB"); }, 11,
         {{"Label_RefillCode", "Refill Code"}, {"Edit_RefillCode"}, {"Button_SignUpNext", "Refill"},
          {"Button_Cancel", "Cancel"}},
         {"Edit_RefillIP", "Edit_RefillMAC", "Edit_RefillUsername"}},
    };
    EXPECT_EQ(form->objectName(), "Form_Pay");
    EXPECT_EQ(form->windowTitle(), "KPay");
    EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowStaysOnTopHint);
    // findChild searches every QObject child, so null means the form holds no QTimer under that
    // name.
    EXPECT_EQ(control<QTimer>("Timer_Deactivate"), nullptr) << "timers are not widgets";
    // No task-bar entry, above other windows.
    form->wizard().ShowSignUp();
    ASSERT_TRUE(shown());
    std::string props;
    kv::test::ChildProcess::Options x;
    x.env = xvfb->env();
    // xprop reads the window's state and name through the test server; its output lands in props.
    ASSERT_EQ(kv::test::runCommand({"xprop", "-id", std::to_string(form->winId()), "_NET_WM_STATE", "WM_NAME"}, &props,
                                   x),
              0);
    EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    EXPECT_NE(props.find("\"KPay\""), std::string::npos) << props;
    for (const Step& s : steps) {
        check(s);
        // check()'s fatal failures end only check(), so the loop stops here.
        if (HasFatalFailure())
            return;
        // Step 1's visible captions, in order.
        if (s.panel == 1) {
            EXPECT_EQ(labelTexts(control("Group_Step1")), QStringList({"USERNAME", "PASSWORD", "CONFIRM PASSWORD"}));
        }
    }
    // Step 3's fixed parts.
    auto* type = control<QComboBox>("Combo_CCType");
    ASSERT_EQ(type->count(), 6);
    EXPECT_EQ(type->itemText(3), "American Express");
    EXPECT_EQ(control<QLineEdit>("Edit_CCNumber")->maxLength(), 16);
    EXPECT_EQ(control<QLineEdit>("Edit_CCExpM")->maxLength(), 2);
    EXPECT_EQ(control<QLineEdit>("Edit_CCCVV2")->maxLength(), 4);
    EXPECT_EQ(control<QLineEdit>("Edit_CVV10")->maxLength(), 4);
    for (const char* secret : {"Edit_SignupPassword", "Edit_SignupPassConfirm", "Edit_CCNumber", "Edit_CCCVV2",
                               "Edit_CVV10"})
        EXPECT_EQ(control<QLineEdit>(secret)->echoMode(), QLineEdit::Password) << secret;
    QStringList step3;
    // Every label of step 3, visible or not. The window shows step 11 by now, so labelTexts()
    // would return nothing.
    for (QLabel* l : control("Group_Step3")->findChildren<QLabel*>())
        step3 << l->text();
    EXPECT_TRUE(step3.contains("20"));
    EXPECT_TRUE(step3.contains("Back of the card"));

    // PayPal's step: the wide window with the browser control.
    payPal = true;
    check({"step4",
           [](PayWizard& w) {
               w.Button_CancelClick();
               w.ShowSignUp();
               w.input().SignupUsername = "BOB";
               w.input().SignupPassword = w.input().SignupPassConfirm = "PW";
               w.Button_SignUpNextClick();
               w.ShowPricePlans(plans());
               w.Button_SignUpNextClick();
           },
           4, with({{"WB_Pay"}}, buttons), {}});
}

TEST_F(FormTest, TypingGoesThroughTheWidgets)
{
    form->wizard().ShowSignUp();
    ASSERT_TRUE(shown());
    auto* user = control<QLineEdit>("Edit_SignupUsername");
    // QTest types ASCII only; the upper-casing happens in the widget as each key arrives.
    QTest::keyClicks(user, "bob smith");
    EXPECT_EQ(user->text(), "BOB SMITH") << "letters become capitals while typed";
    QTest::keyClicks(control<QLineEdit>("Edit_SignupPassword"), "pw");
    QTest::keyClicks(control<QLineEdit>("Edit_SignupPassConfirm"), "pw ");
    // Two bullets (U+2022) for the two typed letters.
    EXPECT_EQ(control<QLineEdit>("Edit_SignupPassword")->displayText(), QString(2, QChar(0x2022)));
    // The confirmation has a trailing space, so the passwords differ and nothing is sent.
    QTest::mouseClick(control("Button_SignUpNext"), Qt::LeftButton);
    EXPECT_EQ(control<QLabel>("Label_Status")->text(), text::kPasswordMismatch);
    // The backspace removes that space; the next click then sends the check.
    QTest::keyClick(control<QLineEdit>("Edit_SignupPassConfirm"), Qt::Key_Backspace);
    QTest::mouseClick(control("Button_SignUpNext"), Qt::LeftButton);
    ASSERT_EQ(server.size(), 1u);
    // The name goes out as typed, space included, in capitals.
    EXPECT_EQ(server[0], "SIGNUPCHECKUSERNAME|\r\nUSERNAME|BOB SMITH");

    // The plan grid: a click chooses; the price is drawn right-aligned.
    form->wizard().ShowPricePlans(plans());
    QCoreApplication::processEvents();
    auto* grid = control<QTableWidget>("Grid_PricePlans");
    ASSERT_EQ(grid->rowCount(), 4);
    // Row 0 is plan 7: 1250 cents shown as $12.50.
    EXPECT_EQ(grid->item(0, 2)->text(), "$12.50");
    EXPECT_EQ(grid->columnWidth(1), 250);
    EXPECT_EQ(grid->columnWidth(2), 110);
    // The id and cents columns are hidden; column 1 shows the description and column 2 the price.
    EXPECT_TRUE(grid->isColumnHidden(0));
    EXPECT_TRUE(grid->isColumnHidden(3));
    const QRect cell = grid->visualRect(grid->model()->index(1, 2));
    // A click on row 1's price chooses plan 12.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(form->wizard().PlanId(), "12");
    // Row 3's price, unselected: its ink ends 3 px short of the cell's edge.
    const QRect third = grid->visualRect(grid->model()->index(2, 2));
    // Only the cell's area of the viewport is grabbed, so x runs from 0 to the cell width minus
    // one.
    const QImage image = grid->viewport()->grab(third).toImage();
    int rightmost = -1;
    // Finds the rightmost dark pixel, where gray is below 128, anywhere in the cell's height.
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (qGray(image.pixel(x, y)) < 128)
                rightmost = std::max(rightmost, x);
    ASSERT_GE(rightmost, 0) << "no price drawn";
    // For a cell 110 wide the ink must end at x 103 to 106: within 3 to 6 pixels of the edge, and
    // never touching it.
    EXPECT_GE(rightmost, image.width() - 3 - 4);
    EXPECT_LT(rightmost, image.width() - 3);

    // The card number shows in clear only while "Show" is ticked.
    form->wizard().Button_SignUpNextClick();
    QCoreApplication::processEvents();
    auto* number = control<QLineEdit>("Edit_CCNumber");
    // Twenty digits are typed and maxLength keeps the first 16.
    QTest::keyClicks(number, "41111111111111119999");
    EXPECT_EQ(number->text(), "4111111111111111");
    // The wizard's fields follow the widget as it is typed into.
    EXPECT_EQ(form->wizard().fields().CCNumber, "4111111111111111");
    QTest::mouseClick(control("Check_ShowCCNumber"), Qt::LeftButton);
    EXPECT_EQ(number->echoMode(), QLineEdit::Normal);
    // A month out of range turns red; a good year stays black.
    QTest::keyClicks(control<QLineEdit>("Edit_FirstName"), "Ann");
    QTest::keyClicks(control<QLineEdit>("Edit_LastName"), "Lee");
    // Month 13 is out of range; the other fields hold acceptable values.
    QTest::keyClicks(control<QLineEdit>("Edit_CCExpM"), "13");
    QTest::keyClicks(control<QLineEdit>("Edit_CCExpY"), "31");
    QTest::keyClicks(control<QLineEdit>("Edit_CCCVV2"), "123");
    QTest::mouseClick(control("Button_SignUpNext"), Qt::LeftButton);
    // The click is refused: nothing is queued and the status asks for the card again.
    EXPECT_EQ(control<QLabel>("Label_Status")->text(), text::kEnterCard);
    EXPECT_EQ(control<QLineEdit>("Edit_CCExpM")->palette().color(QPalette::Text), QColor(Qt::red));
    EXPECT_EQ(control<QLineEdit>("Edit_CCExpY")->palette().color(QPalette::Text), QColor(Qt::black));
    if (const char* keep = std::getenv("KV_SCREENSHOT_DIR"); keep && *keep)
        grab().save(QString::fromLocal8Bit(keep) + "/wizard-step3-refused.png");
    // Cancel hides the window, masks the number again and empties it.
    QTest::mouseClick(control("Button_Cancel"), Qt::LeftButton);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(number->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(number->text().isEmpty());
}

TEST_F(FormTest, TheHighlightedPlanIsBought)
{
    payPal = true;
    // PayPal, so Next on the plans queues an order at once and its Total shows which plan was
    // used.
    toPlans();
    ASSERT_TRUE(shown());
    auto* grid = control<QTableWidget>("Grid_PricePlans");
    // A click on row 0's description column chooses plan 7.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(0, 1)).center());
    EXPECT_EQ(form->wizard().PlanId(), "7");
    // Two rows down with the arrow keys: the third plan is highlighted and chosen.
    QTest::keyClick(grid, Qt::Key_Down);
    QTest::keyClick(grid, Qt::Key_Down);
    EXPECT_EQ(grid->currentRow(), 2);
    EXPECT_EQ(form->wizard().PlanId(), "15");
    EXPECT_EQ(form->wizard().PlanPriceText(), "$20.00");
    QTest::mouseClick(control("Button_SignUpNext"), Qt::LeftButton);
    ASSERT_EQ(queued.size(), 1u);
    // Plan 15 at 2000 cents, that is $20.00.
    EXPECT_EQ(queued[0].Total, 2000) << "PayPal is asked for the highlighted plan's price";
    EXPECT_EQ(queued[0].PricePlan, 15);

    // A list without plans highlights nothing and offers no Next.
    QTest::mouseClick(control("Button_Cancel"), Qt::LeftButton);
    form->wizard().ShowSignUp();
    form->wizard().input().SignupUsername = "ANN";
    form->wizard().input().SignupPassword = form->wizard().input().SignupPassConfirm = "PW";
    form->wizard().Button_SignUpNextClick();
    // The count says zero plans, so the grid has no rows.
    form->wizard().ShowPricePlans({"USERNAMEAVAILABLE", "CURRENCY|$", "PRICEPLANS|0"});
    QCoreApplication::processEvents();
    EXPECT_EQ(grid->rowCount(), 0);
    EXPECT_FALSE(control("Button_SignUpNext")->isEnabled());
}

TEST_F(FormTest, CardFieldsOfferNoSelection)
{
    if (kv::test::findProgram("xclip").empty())
        KV_SERVICE_UNAVAILABLE("xclip is not installed");
    toPlans();
    form->wizard().Button_SignUpNextClick();
    ASSERT_TRUE(shown());
    // Something of the customer's own on the clipboard and in the selection.
    auto* first = control<QLineEdit>("Edit_FirstName");
    QTest::keyClicks(first, "Ann");
    first->selectAll();
    first->copy();
    QGuiApplication::clipboard()->setText("Ann", QClipboard::Selection);
    // Proves xclip can read through this event loop before the test relies on empty readings.
    ASSERT_EQ(selection("clipboard"), "Ann");

    auto* number = control<QLineEdit>("Edit_CCNumber");
    // Shown in clear, the case where a normal QLineEdit would allow selecting and copying.
    QTest::mouseClick(control("Check_ShowCCNumber"), Qt::LeftButton);
    ASSERT_EQ(number->echoMode(), QLineEdit::Normal);
    QTest::keyClicks(number, "4111111111111111");
    // Every way of selecting and copying there is.
    number->setFocus();
    // Select-all, copy, shift-home, copy by Ctrl+Insert, shift-left, a mouse drag, a double click
    // and a shift-click follow.
    QTest::keyClick(number, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(number, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(number, Qt::Key_Home, Qt::ShiftModifier);
    QTest::keyClick(number, Qt::Key_Insert, Qt::ControlModifier);
    QTest::keyClick(number, Qt::Key_Left, Qt::ShiftModifier);
    const QPoint left(4, number->height() / 2), right(number->width() - 4, number->height() / 2);
    QTest::mousePress(number, Qt::LeftButton, {}, left);
    // The move carries LeftButton as a held button, as during a drag.
    QMouseEvent drag(QEvent::MouseMove, right, number->mapToGlobal(right), Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(number, &drag);
    QTest::mouseRelease(number, Qt::LeftButton, {}, right);
    QTest::mouseDClick(number, Qt::LeftButton, {}, left);
    QTest::mouseClick(number, Qt::LeftButton, Qt::ShiftModifier, right);
    // None of these leaves text selected in the number field.
    EXPECT_FALSE(number->hasSelectedText());
    for (const char* which : {"primary", "clipboard"}) {
        SCOPED_TRACE(which);
        // Neither the selection nor the clipboard holds the number's digits.
        EXPECT_EQ(selection(which).find("4111"), std::string::npos);
    }
    EXPECT_EQ(number->text(), "4111111111111111") << "the number itself is untouched";
    QTest::keyClick(number, Qt::Key_Backspace);
    // Backspace removes the last of the 16 digits, leaving 15 in the wizard's fields.
    EXPECT_EQ(form->wizard().fields().CCNumber, "411111111111111") << "typing still works";

    // Cancel drops what the window put on the clipboard and the selection.
    QTest::mouseClick(control("Button_Cancel"), Qt::LeftButton);
    // Both read empty after Cancel, where the clipboard held the copied text before.
    EXPECT_EQ(selection("clipboard"), "");
    EXPECT_EQ(selection("primary"), "");
}

TEST_F(FormTest, FieldsTakeWhatTheProtocolCarries)
{
    form->wizard().ShowSignUp();
    ASSERT_TRUE(shown());
    auto* user = control<QLineEdit>("Edit_SignupUsername");
    // typeText, because QTest cannot type é; the widget turns it into É.
    typeText(user, QString::fromUtf16(u"josé"));
    EXPECT_EQ(user->text(), QString::fromUtf16(u"JOSÉ"));
    // Characters the café server's single-byte text has no room for.
    typeText(user, QString::fromUtf16(u"ł日"));
    EXPECT_EQ(user->text(), QString::fromUtf16(u"JOSÉ"));
    user->setFocus();
    // The paste holds Ł, which is not sendable, and the widget's text stays as it was.
    QGuiApplication::clipboard()->setText(QString::fromUtf16(u"ŁUKASZ"));
    QTest::keyClick(user, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(user->text(), QString::fromUtf16(u"JOSÉ")) << "a paste with such a character is refused";
    struct Length {
        const char* name;
        int max;
    } lengths[] = {{"Edit_SignupUsername", kMaxUsername}, {"Edit_SignupPassword", kMaxPassword},
                   {"Edit_SignupPassConfirm", kMaxPassword}, {"Edit_FirstName", kMaxText},
                   {"Edit_LastName", kMaxText}, {"Edit_Address", kMaxText}, {"Edit_City", kMaxText},
                   {"Edit_PostalCode", kMaxText}, {"Edit_State", kMaxText}, {"Edit_Country", kMaxText},
                   {"Edit_CVVRefill", kMaxText}, {"Edit_RefillCode", kMaxText}};
    // Each field's maxLength matches the limit the wizard applies to it.
    for (const Length& l : lengths)
        EXPECT_EQ(control<QLineEdit>(l.name)->maxLength(), l.max) << l.name;
    // Cleared so the pasted text does not stay on the shared X server for later tests.
    QGuiApplication::clipboard()->clear();
}

TEST_F(FormTest, PeerTextsAreNotReadAsHtml)
{
    form->wizard().ShowSignUp();
    // A peer's refusal text with markup; the status label must show it literally.
    form->wizard().RejectCard("<b>bold</b><img src=\"file:///etc/passwd\">");
    ASSERT_TRUE(shown());
    auto* status = control<QLabel>("Label_Status");
    // Plain-text format shows tags as characters and loads nothing they name.
    EXPECT_EQ(status->textFormat(), Qt::PlainText);

    // Title, description and caption come from the requesting program and are held to plain text
    // as well.
    form->wizard().ShowPaymentFromMenu("<a href=x>Title</a>", "<i>d</i>", "<u>l</u>", "l2", "", "Cancel", "", "", "");
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    EXPECT_EQ(control<QLabel>("Label_CVV10Description")->textFormat(), Qt::PlainText);
    EXPECT_EQ(control<QLabel>("Label_CVV10")->textFormat(), Qt::PlainText);
}

TEST_F(FormTest, IdleTimeComesFromTheDisplay)
{
    if (kv::test::findProgram("xdotool").empty())
        KV_SERVICE_UNAVAILABLE("xdotool is not installed");
    // Reads idle time from the test display.
    X11IdleTime idle(xvfb->display());
    kv::test::ChildProcess::Options x;
    x.env = xvfb->env();
    // Pointer motion counts as input and resets the display's idle time.
    ASSERT_EQ(kv::test::runCommand({"xdotool", "mousemove", "10", "10"}, nullptr, x), 0);
    // Idle time grows while nobody touches the display ...
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return idle.GetIdleSeconds() >= 2; }, 20000));
    // ... and starts again at the next input.
    ASSERT_EQ(kv::test::runCommand({"xdotool", "mousemove", "20", "20"}, nullptr, x), 0);
    EXPECT_LT(idle.GetIdleSeconds(), 2u);
    // Without a display there is no idle time, so nothing is cancelled.
    X11IdleTime none(":999");
    EXPECT_EQ(none.GetIdleSeconds(), 0u);
}

} // namespace
