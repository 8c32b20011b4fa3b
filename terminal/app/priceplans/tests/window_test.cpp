// The "Price plans" page in the back-office window: placed on its tabs,
// "Modify Plan" hidden at start, and the currency of "Time and Price" shown
// with prices.

#include "../../program/tests/backoffice_fixture.h"

#include "kiostar/priceplans/price_plans_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <vector>

using kiostar::test::BackOffice;

namespace {

// One QApplication for the whole process, created on the first call and never deleted; argc and
// argv are static because QApplication keeps referring to them.
QApplication& app()
{
    static int argc = 1;
    static char name[] = "price_plan_window_test";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

// Walks up the parents and returns the name of the first one starting with "Tab_", or an empty
// text if none does.
std::string tabOf(QWidget* w)
{
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (p->objectName().startsWith(QLatin1String("Tab_")))
            return p->objectName().toStdString();
    return {};
}

// Checks the default display modes, that each control sits on its tab, and that Modify is hidden
// once the form is shown.
TEST(Window, EditorControlsOnTheirTabsAndModifyHiddenAtStart)
{
    app();
    BackOffice b;
    ASSERT_TRUE(b.create());
    EXPECT_EQ(kiostar::priceplans::displayModes().time, kiostar::priceplans::TimeDisplay::HoursMinutes);
    EXPECT_EQ(kiostar::priceplans::displayModes().bytes, kiostar::priceplans::ByteDisplay::AutomaticUnit);
    const struct {
        const char* name;
        const char* tab;
    } placed[] = {
        {"Edit_PricePlansDescription", "Tab_TimeandPrice"}, {"Edit_Currency", "Tab_TimeandPrice"},
        {"Check_EnablePPCat6", "Tab_TimeandPrice"},         {"Combo_PricePlansSoftware", "Tab_DailyLimits"},
        {"Combo_PricePlansUploadXB", "Tab_BandwidthLimits"}, {"Spin_PricePlansSLTimeM", "Tab_Expiration"},
        {"currency_PricePlanMoney", "Tab_Money"},             {"View_PricePlans_", "Tab_PricePlans"},
        {"Button_PricePlanModify", "Tab_PricePlans"},
    };
    for (const auto& p : placed) {
        QWidget* w = b.control(p.name);
        ASSERT_NE(w, nullptr) << p.name;
        EXPECT_EQ(tabOf(w), p.tab) << p.name;
    }
    b.form->show();
    EXPECT_TRUE(b.control("Button_PricePlanModify")->isHidden());

    // "Modify Plan" showing or hiding moves none of the other buttons.
    auto* tabs = b.control<QTabWidget>("Page_Setup");
    // Showing the tab and processing events lets the layout place its buttons before their
    // geometry is read.
    tabs->setCurrentWidget(b.control("Tab_PricePlans"));
    QApplication::processEvents();
    auto places = [&] {
        std::vector<QRect> r;
        for (const char* name : {"Button_PricePlanShow", "Button_PricePlanAdd", "Button_PricePlanDelete"})
            r.push_back(b.control(name)->geometry());
        return r;
    };
    const auto hidden = places();
    // Typing into the description shows Modify; the other three buttons must keep their places.
    b.control<QLineEdit>("Edit_PricePlansDescription")->setText(QStringLiteral("changed"));
    QApplication::processEvents();
    ASSERT_TRUE(b.control("Button_PricePlanModify")->isVisible());
    EXPECT_EQ(places(), hidden);

    auto* currency = b.control<QLineEdit>("Edit_Currency");
    currency->setText(QStringLiteral("CHF"));
    // Return in the currency line applies it as the prefix of the price spin box.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(currency, &press);
    EXPECT_EQ(b.control<QDoubleSpinBox>("currency_PricePlanPrice")->prefix(), QStringLiteral("CHF"));
}

} // namespace
