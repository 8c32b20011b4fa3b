#pragma once
// The "Price plans" page of the back-office window: the list of every plan
// and the editor of five tabs with "Show", "Add Plan", "Delete Plan" and
// "Modify Plan". The page is thin: PricePlanEditor and PricePlanStore do the
// converting and the storing; the page copies fields into its controls and
// back. Each control carries its object name so findChild() finds it.

#include "kiostar/priceplans/price_plan.h"

#include <QObject>

#include <functional>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QStandardItemModel;
class QTabWidget;
class QTableView;
class QWidget;

namespace kiostar::db {
class DbSession;
}

namespace kiostar::priceplans {

class PricePlansPage : public QObject {
    Q_OBJECT
public:
    /// Fills @p plansTab (which holds the heading and @p editorTabs) with the
    /// list and the buttons, and the five tabs of @p editorTabs ("Time and
    /// Price" keeps what is already on it) with the editor's controls.
    PricePlansPage(QWidget* plansTab, QTabWidget* editorTabs, QObject* parent = nullptr);

    /// Works on @p session (null detaches). @p standAlone tells whether the
    /// customer front end keeps the session connected; otherwise Show
    /// connects first.
    void attach(db::DbSession* session, std::function<bool()> standAlone = {});
    /// Asks the operator before a plan is deleted; true goes ahead.
    void setConfirm(std::function<bool(const QString&)> confirm) { confirm_ = std::move(confirm); }
    /// The currency text shown with prices and money (from Edit_Currency).
    void setCurrency(const QString& currency);

    /// "Show": reads every plan into the list.
    void Button_PricePlanShowClick();
    /// "Add Plan", "Delete Plan" and "Modify Plan".
    void Button_PricePlanAddClick(QAbstractButton* sender);
    /// A click on a row of the list loads that plan into the editor.
    void View_PricePlans_CellClick(int row);

    /// The editor's controls as fields, and back.
    PlanEditorFields fields() const;
    void showFields(const PlanEditorFields& fields);
    const std::vector<PricePlan>& plans() const { return plans_; }
    const PricePlanEditor& editor() const { return editor_; }

private:
    void buildTimeAndPrice(QWidget* tab);
    void buildDailyLimits(QWidget* tab);
    void buildBandwidth(QWidget* tab);
    void buildExpiration(QWidget* tab);
    void buildMoney(QWidget* tab);
    void hookChanges();
    void changed();
    void showStatus(const QString& text);
    void fillList();
    bool ensureSession();

    db::DbSession* session_ = nullptr;
    std::function<bool()> standAlone_;
    std::function<bool(const QString&)> confirm_;
    PricePlanEditor editor_;
    std::vector<PricePlan> plans_;
    QString currency_;
    bool loading_ = false;

    QTableView* view_;
    QStandardItemModel* model_;
    QPushButton* show_;
    QPushButton* add_;
    QPushButton* delete_;
    QPushButton* modify_;
    QLabel* status_;

    QLineEdit* description_;
    QSpinBox* timeH_;
    QSpinBox* timeM_;
    QDoubleSpinBox* price_;
    QCheckBox* internet_;
    QCheckBox* games_;
    QCheckBox* programs_;
    QCheckBox* cat4_;
    QCheckBox* cat5_;
    QCheckBox* cat6_;
    QCheckBox* enabled_;
    QCheckBox* unlimitedTime_;
    QCheckBox* dlLogin_;
    QSpinBox* dailyLogins_;
    QCheckBox* dlTime_;
    QSpinBox* dlTimeH_;
    QSpinBox* dlTimeM_;
    QListWidget* software_;
    QDoubleSpinBox* quota_;
    QComboBox* quotaUnit_;
    QCheckBox* unlimitedQuota_;
    QCheckBox* dlQuota_;
    QDoubleSpinBox* dailyQuota_;
    QComboBox* dailyQuotaUnit_;
    QDoubleSpinBox* download_;
    QComboBox* downloadUnit_;
    QDoubleSpinBox* upload_;
    QComboBox* uploadUnit_;
    QCheckBox* expireInOn_;
    QSpinBox* expireIn_;
    QCheckBox* expireAfterOn_;
    QSpinBox* expireAfter_;
    QCheckBox* sessionLimit_;
    QSpinBox* slTimeH_;
    QSpinBox* slTimeM_;
    QDoubleSpinBox* money_;
};

} // namespace kiostar::priceplans
