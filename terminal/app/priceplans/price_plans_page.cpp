// The "Price plans" page: the plan list, the editor's five tabs and the
// buttons that show, add, delete and modify plans.

#include "kiostar/priceplans/price_plans_page.h"

#include "kiostar/db/errors.h"
#include "kiostar/db/session.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <limits>
#include <stdexcept>

namespace kiostar::priceplans {

namespace {

// Sets the Qt object name and hands back the same pointer, so a widget is created and named in one
// expression. The constructor's tab lookup and the tests find controls through `findChild` by
// exactly these names, so renaming one breaks them.
template <typename W>
W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}


// Integer spin box whose minimum is always 0. Minute fields pass 59, and hour fields pass
// `kMaxHours`.
QSpinBox* spin(QWidget* parent, const char* name, int max)
{
    auto* s = named(new QSpinBox(parent), name);
    s->setRange(0, max);
    return s;
}

// Double spin box from 0 to `max` with a fixed number of decimals. Thousands grouping starts off;
// price and money switch it back on after creation.
QDoubleSpinBox* number(QWidget* parent, const char* name, int decimals, double max)
{
    auto* s = named(new QDoubleSpinBox(parent), name);
    s->setDecimals(decimals);
    s->setRange(0, max);
    s->setGroupSeparatorShown(false);
    return s;
}

// The entries are added in the given order, and the combo's current index is what `fields()`
// stores as the unit. Reordering the entry list therefore changes the meaning of every stored unit
// index.
QComboBox* units(QWidget* parent, const char* name, const QStringList& entries)
{
    auto* c = named(new QComboBox(parent), name);
    c->addItems(entries);
    return c;
}

// The trailing stretch packs the widgets to the left of their form or grid cell. The returned
// layout has no parent until the caller adds it to a form or grid.
QHBoxLayout* row(std::initializer_list<QWidget*> widgets)
{
    auto* r = new QHBoxLayout;
    for (QWidget* w : widgets)
        r->addWidget(w);
    r->addStretch();
    return r;
}

QLabel* text(const QString& caption, QWidget* parent)
{
    return new QLabel(caption, parent);
}

/// A column of the list: its field, heading, width and whether it shows.
struct Column {
    // Key looked up in `columnValue`'s table.
    const char* field;
    // Empty for the access check columns, whose header shows no text.
    const char* heading;
    // Initial pixel width given to `setColumnWidth`.
    int width;
    // False only hides the column in the view; the model still holds its cells.
    bool visible;
    // Chooses how `fillList` renders the cell: a check state, currency plus two decimals, a whole
    // number or plain text.
    enum Kind { Money, Check, Number, Text } kind;
};

// The array order is the model's column order: 0 is Price, 7 Time, 9 Quota, 11 Description, 12 the
// hidden ID. Every `field` here must have an entry in `columnValue`'s table. For a missing key,
// `value()` returns an empty `std::function`, and calling an empty `std::function` throws
// `std::bad_function_call`.
const Column kColumns[] = {
    {"Price", "Price", 86, true, Column::Money},
    {"EnableInternet", "", 22, true, Column::Check},
    {"EnableGames", "", 22, true, Column::Check},
    {"EnablePrograms", "", 22, true, Column::Check},
    {"EnableProgCat4", "", 22, true, Column::Check},
    {"EnableProgCat5", "", 22, true, Column::Check},
    {"EnableProgCat6", "", 22, true, Column::Check},
    {"Time", "Time", 95, true, Column::Number},
    {"UnlimitedTime", "Unl", 20, true, Column::Check},
    {"Quota", "Quota", 88, true, Column::Number},
    {"UnlimitedQuota", "Unl", 21, true, Column::Check},
    {"Description", "Description", 355, true, Column::Text},
    {"ID", "ID", 40, false, Column::Number},
    {"Enabled", "Enabled", 22, false, Column::Check},
    {"EnableDailyTime", "EnableDailyTime", 22, false, Column::Check},
    {"DailyTime", "DailyTime", 60, false, Column::Number},
    {"EnableDailyLogins", "EnableDailyLogins", 22, false, Column::Check},
    {"DailyLogins", "DailyLogins", 60, false, Column::Number},
    {"EnableExpire", "EnableExpire", 22, false, Column::Check},
    {"ExpireIn", "ExpireIn", 60, false, Column::Number},
    {"ExpireAfter", "ExpireAfter", 60, false, Column::Number},
    {"EnableDailyQuota", "EnableDailyQuota", 22, false, Column::Check},
    {"DailyQuota", "DailyQuota", 60, false, Column::Number},
    {"Download", "Download", 60, false, Column::Number},
    {"Upload", "Upload", 60, false, Column::Number},
};

// Maps a column's field name to the matching `PricePlan` member, wrapped in a `QVariant`.
// `fillList` then converts it by the column's kind, for example with `toBool` or `toLongLong`.
QVariant columnValue(const PricePlan& p, const QString& field)
{
    // Built once on first call and shared by every later lookup.
    static const QHash<QString, std::function<QVariant(const PricePlan&)>> get{
        {"Price", [](const PricePlan& p) { return QVariant(p.price); }},
        {"EnableInternet", [](const PricePlan& p) { return QVariant(p.enableInternet); }},
        {"EnableGames", [](const PricePlan& p) { return QVariant(p.enableGames); }},
        {"EnablePrograms", [](const PricePlan& p) { return QVariant(p.enablePrograms); }},
        {"EnableProgCat4", [](const PricePlan& p) { return QVariant(p.enableProgCat4); }},
        {"EnableProgCat5", [](const PricePlan& p) { return QVariant(p.enableProgCat5); }},
        {"EnableProgCat6", [](const PricePlan& p) { return QVariant(p.enableProgCat6); }},
        {"Time", [](const PricePlan& p) { return QVariant(qint64(p.time)); }},
        {"UnlimitedTime", [](const PricePlan& p) { return QVariant(p.unlimitedTime); }},
        {"Quota", [](const PricePlan& p) { return QVariant(p.quota); }},
        {"UnlimitedQuota", [](const PricePlan& p) { return QVariant(p.unlimitedQuota); }},
        {"Description", [](const PricePlan& p) { return QVariant(p.description); }},
        {"ID", [](const PricePlan& p) { return QVariant(p.id); }},
        {"Enabled", [](const PricePlan& p) { return QVariant(p.enabled); }},
        {"EnableDailyTime", [](const PricePlan& p) { return QVariant(p.enableDailyTime); }},
        {"DailyTime", [](const PricePlan& p) { return QVariant(p.dailyTime); }},
        {"EnableDailyLogins", [](const PricePlan& p) { return QVariant(p.enableDailyLogins); }},
        {"DailyLogins", [](const PricePlan& p) { return QVariant(p.dailyLogins); }},
        {"EnableExpire", [](const PricePlan& p) { return QVariant(p.enableExpire); }},
        {"ExpireIn", [](const PricePlan& p) { return QVariant(p.expireIn); }},
        {"ExpireAfter", [](const PricePlan& p) { return QVariant(p.expireAfter); }},
        {"EnableDailyQuota", [](const PricePlan& p) { return QVariant(p.enableDailyQuota); }},
        {"DailyQuota", [](const PricePlan& p) { return QVariant(p.dailyQuota); }},
        {"Download", [](const PricePlan& p) { return QVariant(p.download); }},
        {"Upload", [](const PricePlan& p) { return QVariant(p.upload); }},
    };
    return get.value(field)(p);
}

} // namespace

// Builds the list, the buttons and the five editor tabs, then loads the empty form and only
// afterwards connects the change signals. Finally it detaches, which leaves the buttons disabled
// until `attach` receives a session.
PricePlansPage::PricePlansPage(QWidget* plansTab, QTabWidget* editorTabs, QObject* parent)
    : QObject(parent)
{
    setObjectName("PricePlansPage");
    // Default confirmation through a Yes/No message box over the plans tab; `setConfirm` can
    // replace it.
    confirm_ = [plansTab](const QString& question) {
        return QMessageBox::question(plansTab, QStringLiteral("Delete Plan"), question) == QMessageBox::Yes;
    };

    // The list: read-only, a row indicator, rows as high as their text.
    auto* grid = named(new QWidget(plansTab), "Grid_PricePlans");
    view_ = named(new QTableView(grid), "View_PricePlans_");
    // The model is parented to the view, so it is destroyed with it. It has one column per
    // `kColumns` entry and starts with no rows.
    model_ = new QStandardItemModel(0, int(std::size(kColumns)), view_);
    for (int c = 0; c < int(std::size(kColumns)); ++c)
        model_->setHeaderData(c, Qt::Horizontal, QString::fromLatin1(kColumns[c].heading));
    view_->setModel(model_);
    // Cells are never edited in place; plans change only through the editor tabs and the buttons.
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A click selects a whole row, and only one row at a time.
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Width and visibility come straight from `kColumns`, so the table is the only place to change
    // them.
    for (int c = 0; c < int(std::size(kColumns)); ++c) {
        view_->setColumnWidth(c, kColumns[c].width);
        view_->setColumnHidden(c, !kColumns[c].visible);
    }
    auto* gridLayout = new QVBoxLayout(grid);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->addWidget(view_);
    // The clicked row number is used as an index into `plans_`. That holds only because `fillList`
    // appends rows in `plans_` order and the view is never sorted.
    connect(view_, &QTableView::clicked, this, [this](const QModelIndex& index) { View_PricePlans_CellClick(index.row()); });

    show_ = named(new QPushButton(QStringLiteral("Show"), plansTab), "Button_PricePlanShow");
    add_ = named(new QPushButton(QStringLiteral("Add Plan"), plansTab), "Button_PricePlanAdd");
    delete_ = named(new QPushButton(QStringLiteral("Delete Plan"), plansTab), "Button_PricePlanDelete");
    modify_ = named(new QPushButton(QStringLiteral("Modify Plan"), plansTab), "Button_PricePlanModify");
    // Stays hidden until `changed()` reports an edit; loading a plan or a successful Modify hides
    // it again.
    modify_->setVisible(false);
    // A hidden "Modify Plan" keeps its place: the buttons beside it must not
    // move under the pointer (a double click on Modify would hit Delete).
    QSizePolicy keepPlace = modify_->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    modify_->setSizePolicy(keepPlace);
    status_ = named(new QLabel(plansTab), "Label_PricePlansStatus");
    status_->setWordWrap(true);
    // Error and hint text from the handlers is shown here in dark red.
    status_->setStyleSheet(QStringLiteral("color: #b00000;"));
    connect(show_, &QPushButton::clicked, this, [this] { Button_PricePlanShowClick(); });
    // Add, Delete and Modify share one handler, which tells them apart by the button pointer
    // passed in.
    for (QPushButton* b : {add_, delete_, modify_})
        connect(b, &QPushButton::clicked, this, [this, b] { Button_PricePlanAddClick(b); });
    auto* buttons = new QHBoxLayout;
    // Stretch factor 1 gives the status label all spare width, pushing the buttons to the right.
    buttons->addWidget(status_, 1);
    for (QPushButton* b : {show_, add_, delete_, modify_})
        buttons->addWidget(b);

    // Reuses the tab's vertical layout when it has one. The list is inserted directly above the
    // editor tabs, or at the end when the tabs are not in that layout, and takes the spare height.
    // The button row always goes last.
    auto* layout = qobject_cast<QVBoxLayout*>(plansTab->layout());
    if (!layout)
        layout = new QVBoxLayout(plansTab);
    const int editorAt = layout->indexOf(editorTabs);
    layout->insertWidget(editorAt < 0 ? layout->count() : editorAt, grid, 1);
    layout->addLayout(buttons);

    // Looks an editor tab up by object name. A missing tab throws `std::logic_error` out of the
    // constructor, so the page is never half built.
    auto tab = [editorTabs](const char* name) {
        QWidget* w = editorTabs->findChild<QWidget*>(QString::fromLatin1(name));
        if (!w)
            throw std::logic_error(std::string("the price-plan editor has no tab ") + name);
        return w;
    };
    buildTimeAndPrice(tab("Tab_TimeandPrice"));
    buildDailyLimits(tab("Tab_DailyLimits"));
    buildBandwidth(tab("Tab_BandwidthLimits"));
    buildExpiration(tab("Tab_Expiration"));
    buildMoney(tab("Tab_Money"));
    // Puts the form in its default state before the change signals are connected, so `fields()` on
    // a fresh page equals a default `PlanEditorFields`.
    showFields(PlanEditorFields{});
    hookChanges();
    attach(nullptr);
}

void PricePlansPage::buildTimeAndPrice(QWidget* tab)
{
    description_ = named(new QLineEdit(tab), "Edit_PricePlansDescription");
    // Description is capped at 200 characters.
    description_->setMaxLength(200);
    timeH_ = spin(tab, "Spin_PricePlansTimeH", kMaxHours);
    timeM_ = spin(tab, "Spin_PricePlansTimeM", 59);
    // Price ranges from 0 to 1e9 with two decimals and, unlike the other double boxes, shows
    // thousands grouping.
    price_ = number(tab, "currency_PricePlanPrice", 2, 1e9);
    price_->setGroupSeparatorShown(true);
    enabled_ = named(new QCheckBox(QStringLiteral("Price plan is enabled"), tab), "Check_PricePlansEnabled");
    unlimitedTime_ = named(new QCheckBox(QStringLiteral("Unlimited time"), tab), "Check_PricePlansUnlimitedTime");

    auto* access = named(new QGroupBox(QStringLiteral("Allow access to program groups"), tab), "Group_PricePlanAccess");
    internet_ = named(new QCheckBox(QStringLiteral("Internet"), access), "Check_PricePlanInternet");
    games_ = named(new QCheckBox(QStringLiteral("Games"), access), "Check_PricePlanGames");
    programs_ = named(new QCheckBox(QStringLiteral("Programs"), access), "Check_PricePlanPrograms");
    // The second row of access boxes reuses the first row's captions; they are told apart only by
    // object name and grid row.
    cat4_ = named(new QCheckBox(QStringLiteral("Internet"), access), "Check_EnablePPCat4");
    cat5_ = named(new QCheckBox(QStringLiteral("Games"), access), "Check_EnablePPCat5");
    cat6_ = named(new QCheckBox(QStringLiteral("Programs"), access), "Check_EnablePPCat6");
    auto* accessGrid = new QGridLayout(access);
    accessGrid->addWidget(internet_, 0, 0);
    accessGrid->addWidget(games_, 0, 1);
    accessGrid->addWidget(programs_, 0, 2);
    accessGrid->addWidget(cat4_, 1, 0);
    accessGrid->addWidget(cat5_, 1, 1);
    accessGrid->addWidget(cat6_, 1, 2);

    auto* form = new QFormLayout;
    form->addRow(text(QStringLiteral("Description:"), tab), description_);
    form->addRow(text(QStringLiteral("Time:"), tab),
                 row({timeH_, text(QStringLiteral("h"), tab), timeM_, text(QStringLiteral("min"), tab), unlimitedTime_}));
    form->addRow(text(QStringLiteral("Price:"), tab), row({price_, enabled_}));

    // "Time and Price" already holds the currency field: the editor goes above it.
    auto* layout = qobject_cast<QVBoxLayout*>(tab->layout());
    if (!layout)
        layout = new QVBoxLayout(tab);
    // Indexes 0 and 1 place the form and the access group above whatever the tab already holds.
    layout->insertLayout(0, form);
    layout->insertWidget(1, access);
}

void PricePlansPage::buildDailyLimits(QWidget* tab)
{
    dlLogin_ = named(new QCheckBox(QStringLiteral("Limit number of daily logins"), tab), "Check_PricePlansDLLogin");
    dailyLogins_ = spin(tab, "Spin_PricePlansDLLogin", 1000000);
    dlTime_ = named(new QCheckBox(QStringLiteral("Limit daily time usage"), tab), "Check_PricePlansDLTime");
    dlTimeH_ = spin(tab, "Spin_PricePlansDLTimeH", kMaxHours);
    dlTimeM_ = spin(tab, "Spin_PricePlansDLTimeM", 59);
    // A checkable list, despite its name. Item `i` maps to `software[i]` in `fields()` and
    // `showFields`, so the order of `softwareNames()` fixes the meaning of each stored flag.
    software_ = named(new QListWidget(tab), "Combo_PricePlansSoftware");
    for (const QString& name : softwareNames()) {
        auto* item = new QListWidgetItem(name, software_);
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        // A fresh plan is offered in every product, as its stored text says.
        item->setCheckState(Qt::Checked);
    }
    // Caps the list at roughly six rows: the first row's height times six, plus both frame edges
    // and 4 pixels.
    software_->setMaximumHeight(software_->sizeHintForRow(0) * 6 + 2 * software_->frameWidth() + 4);

    auto* grid = new QGridLayout;
    grid->addWidget(dlLogin_, 0, 0);
    grid->addLayout(row({dailyLogins_}), 0, 1);
    grid->addWidget(dlTime_, 1, 0);
    grid->addLayout(row({dlTimeH_, text(QStringLiteral("h"), tab), dlTimeM_, text(QStringLiteral("min"), tab)}), 1, 1);
    // The tab receives its layout here, so it must not already have one.
    auto* layout = new QVBoxLayout(tab);
    layout->addLayout(grid);
    layout->addWidget(text(QStringLiteral("Price Plan is available in"), tab));
    layout->addWidget(software_);
    layout->addStretch();
}

void PricePlansPage::buildBandwidth(QWidget* tab)
{
    const double maxSize = 1e6;
    // Quota and daily quota take 0 to 1e6 with two decimals, counted in the unit chosen beside
    // them.
    quota_ = number(tab, "Spin_PricePlansQuota", 2, maxSize);
    quotaUnit_ = units(tab, "Combo_PricePlansQuotaXB", sizeUnitNames());
    unlimitedQuota_ = named(new QCheckBox(QStringLiteral("Unlimited quota"), tab), "Check_PricePlansUnlimitedQuota");
    dlQuota_ = named(new QCheckBox(QStringLiteral("Bandwidth quota daily limit"), tab), "Check_PricePlansDLQuota");
    dailyQuota_ = number(tab, "Spin_PricePlansDailyQuota", 2, maxSize);
    dailyQuotaUnit_ = units(tab, "Combo_PricePlansDailyQuotaXB", sizeUnitNames());
    // Download and upload are whole numbers from 0 to 1e12 in the chosen speed unit.
    download_ = number(tab, "Spin_PricePlansDownload", 0, 1e12);
    downloadUnit_ = units(tab, "Combo_PricePlansDownloadXB", speedUnitNames());
    upload_ = number(tab, "Spin_PricePlansUpload", 0, 1e12);
    uploadUnit_ = units(tab, "Combo_PricePlansUploadXB", speedUnitNames());

    auto* form = new QFormLayout(tab);
    form->addRow(text(QStringLiteral("Quota:"), tab), row({quota_, quotaUnit_, unlimitedQuota_}));
    // The daily-limit check box itself serves as the label of its row.
    form->addRow(dlQuota_, row({dailyQuota_, dailyQuotaUnit_}));
    form->addRow(text(QStringLiteral("Download:"), tab), row({download_, downloadUnit_}));
    form->addRow(text(QStringLiteral("Upload:"), tab), row({upload_, uploadUnit_}));
}

void PricePlansPage::buildExpiration(QWidget* tab)
{
    expireInOn_ = named(new QCheckBox(QStringLiteral("Account expires in"), tab), "Check_PricePlansExpireIn");
    // Expiration counts in days, from 0 to 100000.
    expireIn_ = spin(tab, "Spin_PricePlansExpireIn", 100000);
    expireAfterOn_ = named(new QCheckBox(QStringLiteral("Account expires after"), tab), "Check_PricePlansExpireAfter");
    expireAfter_ = spin(tab, "Spin_PricePlansExpireAfter", 100000);
    sessionLimit_ = named(new QCheckBox(QStringLiteral("Limit session and force re-login each"), tab),
                          "Check_PricePlansEnableSessionLimit");
    slTimeH_ = spin(tab, "Spin_PricePlansSLTimeH", kMaxHours);
    slTimeM_ = spin(tab, "Spin_PricePlansSLTimeM", 59);
    auto* grid = new QGridLayout;
    grid->addWidget(expireInOn_, 0, 0);
    grid->addLayout(row({expireIn_, text(QStringLiteral("days from first usage "), tab)}), 0, 1);
    grid->addWidget(expireAfterOn_, 1, 0);
    grid->addLayout(row({expireAfter_, text(QStringLiteral("days from last usage"), tab)}), 1, 1);
    grid->addWidget(sessionLimit_, 2, 0);
    grid->addLayout(row({slTimeH_, text(QStringLiteral("h"), tab), slTimeM_, text(QStringLiteral("min"), tab)}), 2, 1);
    auto* layout = new QVBoxLayout(tab);
    layout->addLayout(grid);
    layout->addStretch();
}

void PricePlansPage::buildMoney(QWidget* tab)
{
    money_ = number(tab, "currency_PricePlanMoney", 2, 1e9);
    money_->setGroupSeparatorShown(true);
    auto* form = new QFormLayout(tab);
    form->addRow(text(QStringLiteral("Money balance:"), tab), money_);
}

// Every control that `fields()` reads is connected here. A control added to the form but left out
// of this list would never reveal Modify when edited.
void PricePlansPage::hookChanges()
{
    // Every control of the editor, the second row of access boxes included:
    // a change there is a change of the plan too.
    for (QCheckBox* c : {internet_, games_, programs_, cat4_, cat5_, cat6_, enabled_, unlimitedTime_, dlLogin_, dlTime_,
                         unlimitedQuota_, dlQuota_, expireInOn_, expireAfterOn_, sessionLimit_})
        connect(c, &QCheckBox::toggled, this, [this] { changed(); });
    for (QSpinBox* s : {timeH_, timeM_, dailyLogins_, dlTimeH_, dlTimeM_, expireIn_, expireAfter_, slTimeH_, slTimeM_})
        connect(s, &QSpinBox::valueChanged, this, [this] { changed(); });
    for (QDoubleSpinBox* s : {price_, quota_, dailyQuota_, download_, upload_, money_})
        connect(s, &QDoubleSpinBox::valueChanged, this, [this] { changed(); });
    for (QComboBox* c : {quotaUnit_, dailyQuotaUnit_, downloadUnit_, uploadUnit_})
        connect(c, &QComboBox::currentIndexChanged, this, [this] { changed(); });
    connect(description_, &QLineEdit::textChanged, this, [this] { changed(); });
    connect(software_, &QListWidget::itemChanged, this, [this] { changed(); });
}

void PricePlansPage::changed()
{
    // Set while `showFields` or a handler writes into the controls, so filling the form is not
    // mistaken for an operator edit.
    if (loading_)
        return;
    editor_.changed();
    // Modify stays visible until a load or a successful Modify hides it again.
    modify_->setVisible(true);
}

// Stores the session pointer and the stand-alone test as given. All four buttons are enabled only
// while a session is attached; `nullptr` disables them.
void PricePlansPage::attach(db::DbSession* session, std::function<bool()> standAlone)
{
    session_ = session;
    standAlone_ = std::move(standAlone);
    for (QPushButton* b : {show_, add_, delete_, modify_})
        b->setEnabled(session_ != nullptr);
}

void PricePlansPage::setCurrency(const QString& currency)
{
    // Surrounding spaces are dropped, and the result is used as a prefix with no separator before
    // the amount.
    currency_ = currency.trimmed();
    // Written before the amount, as the window's money display format has it.
    price_->setPrefix(currency_);
    money_->setPrefix(currency_);
    // The Price column embeds the currency text in each cell, so the rows are rebuilt to pick up
    // the new prefix.
    fillList();
}

// Takes a snapshot of every control into a `PlanEditorFields`. Units come out as combo indexes and
// the software flags by list position; no value is converted here.
PlanEditorFields PricePlansPage::fields() const
{
    PlanEditorFields f;
    f.enabled = enabled_->isChecked();
    f.description = description_->text();
    f.price = price_->value();
    f.money = money_->value();
    f.timeH = timeH_->value();
    f.timeM = timeM_->value();
    f.unlimitedTime = unlimitedTime_->isChecked();
    f.internet = internet_->isChecked();
    f.games = games_->isChecked();
    f.programs = programs_->isChecked();
    f.cat4 = cat4_->isChecked();
    f.cat5 = cat5_->isChecked();
    f.cat6 = cat6_->isChecked();
    f.enableDailyLogins = dlLogin_->isChecked();
    f.dailyLogins = dailyLogins_->value();
    f.enableDailyTime = dlTime_->isChecked();
    f.dailyTimeH = dlTimeH_->value();
    f.dailyTimeM = dlTimeM_->value();
    for (int i = 0; i < software_->count(); ++i)
        f.software[size_t(i)] = software_->item(i)->checkState() == Qt::Checked;
    f.quota = quota_->value();
    f.quotaUnit = quotaUnit_->currentIndex();
    f.unlimitedQuota = unlimitedQuota_->isChecked();
    f.enableDailyQuota = dlQuota_->isChecked();
    f.dailyQuota = dailyQuota_->value();
    f.dailyQuotaUnit = dailyQuotaUnit_->currentIndex();
    f.download = download_->value();
    f.downloadUnit = downloadUnit_->currentIndex();
    f.upload = upload_->value();
    f.uploadUnit = uploadUnit_->currentIndex();
    f.expireInOn = expireInOn_->isChecked();
    f.expireIn = expireIn_->value();
    f.expireAfterOn = expireAfterOn_->isChecked();
    f.expireAfter = expireAfter_->value();
    f.sessionLimitEnable = sessionLimit_->isChecked();
    f.sessionLimitH = slTimeH_->value();
    f.sessionLimitM = slTimeM_->value();
    return f;
}

// Writes every field into its control under the loading guard, so none of the resulting signals
// reach `changed()`.
void PricePlansPage::showFields(const PlanEditorFields& f)
{
    // Restores the previous guard value instead of clearing it, so a call from inside another
    // guarded section leaves that section guarded.
    const bool wasLoading = loading_;
    loading_ = true;
    enabled_->setChecked(f.enabled);
    description_->setText(f.description);
    price_->setValue(f.price);
    money_->setValue(f.money);
    // Hours are limited to `kMaxHours` before narrowing to `int`, so a large stored count cannot
    // wrap around when converted and shows as the spin box maximum.
    timeH_->setValue(int(std::min<qint64>(f.timeH, kMaxHours)));
    timeM_->setValue(f.timeM);
    unlimitedTime_->setChecked(f.unlimitedTime);
    internet_->setChecked(f.internet);
    games_->setChecked(f.games);
    programs_->setChecked(f.programs);
    cat4_->setChecked(f.cat4);
    cat5_->setChecked(f.cat5);
    cat6_->setChecked(f.cat6);
    dlLogin_->setChecked(f.enableDailyLogins);
    dailyLogins_->setValue(f.dailyLogins);
    dlTime_->setChecked(f.enableDailyTime);
    dlTimeH_->setValue(int(std::min<qint64>(f.dailyTimeH, kMaxHours)));
    dlTimeM_->setValue(f.dailyTimeM);
    for (int i = 0; i < software_->count(); ++i)
        software_->item(i)->setCheckState(f.software[size_t(i)] ? Qt::Checked : Qt::Unchecked);
    quota_->setValue(f.quota);
    quotaUnit_->setCurrentIndex(f.quotaUnit);
    unlimitedQuota_->setChecked(f.unlimitedQuota);
    dlQuota_->setChecked(f.enableDailyQuota);
    dailyQuota_->setValue(f.dailyQuota);
    dailyQuotaUnit_->setCurrentIndex(f.dailyQuotaUnit);
    download_->setValue(f.download);
    downloadUnit_->setCurrentIndex(f.downloadUnit);
    upload_->setValue(f.upload);
    uploadUnit_->setCurrentIndex(f.uploadUnit);
    expireInOn_->setChecked(f.expireInOn);
    expireIn_->setValue(f.expireIn);
    expireAfterOn_->setChecked(f.expireAfterOn);
    expireAfter_->setValue(f.expireAfter);
    sessionLimit_->setChecked(f.sessionLimitEnable);
    slTimeH_->setValue(int(std::min<qint64>(f.sessionLimitH, kMaxHours)));
    slTimeM_->setValue(f.sessionLimitM);
    loading_ = wasLoading;
}

void PricePlansPage::showStatus(const QString& text)
{
    status_->setText(text);
}

// Returns true when the session may be used. With no session it fails without a message; a failed
// connect puts the database's error text in the status line.
bool PricePlansPage::ensureSession()
{
    if (!session_)
        return false;
    // In stand-alone mode the customer front end keeps the session open;
    // one it lost is opened again all the same.
    const bool keptOpen = standAlone_ && standAlone_() && session_->DBConnected();
    // Outside stand-alone mode, `ConnectDB` runs on every call.
    if (!keptOpen && !session_->ConnectDB()) {
        showStatus(QStringLiteral("No connection to the database: ") + session_->lastError());
        return false;
    }
    return true;
}

// Rebuilds the whole model: one row per plan in `plans_` order and one item per `kColumns` entry,
// rendered by the column's kind.
void PricePlansPage::fillList()
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    model_->setRowCount(0);
    for (const PricePlan& p : plans_) {
        QList<QStandardItem*> items;
        for (const Column& c : kColumns) {
            const QVariant v = columnValue(p, QString::fromLatin1(c.field));
            auto* item = new QStandardItem;
            item->setEditable(false);
            switch (c.kind) {
            case Column::Check:
                // Check columns carry only a check state, with no text.
                item->setData(v.toBool() ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
                break;
            case Column::Money:
                item->setText(currency_ + QLocale().toString(v.toDouble(), 'f', 2));   // grouped thousands
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                break;
            case Column::Number:
                // Whole numbers are written without grouping. For example, a 5 GB quota shows as
                // `5368709120`.
                item->setText(QString::number(v.toLongLong()));
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                break;
            case Column::Text:
                item->setText(v.toString());
                break;
            }
            items << item;
        }
        model_->appendRow(items);
    }
}

// Reads every plan again from the store and rebuilds the list. A database error empties the list
// and shows its message, so stale rows never remain.
void PricePlansPage::Button_PricePlanShowClick()
{
    if (!ensureSession())
        return;
    try {
        plans_ = PricePlanStore(session_->database()).list();
        showStatus({});
    } catch (const db::DbError& e) {
        plans_.clear();
        showStatus(QString::fromStdString(e.what()));
    }
    fillList();
    // The row of the plan in the editor stays current when it is still there.
    if (editor_.loadedId()) {
        for (size_t r = 0; r < plans_.size(); ++r)
            if (plans_[r].id == *editor_.loadedId())
                view_->selectRow(int(r));
    }
}

// Handles Add, Delete and Modify. It snapshots the form into the editor, performs the action, and
// on success shows the editor's possibly completed description, then re-reads the list. It checks
// for an attached session but does not reconnect; the final Show does.
void PricePlansPage::Button_PricePlanAddClick(QAbstractButton* sender)
{
    if (!session_ || !sender)
        return;
    editor_.fields = fields();
    const QLocale locale;
    try {
        const PricePlanStore store(session_->database());
        if (sender == add_) {
            // Adds a plan from the form's values. With 1 h 30 min and an empty description, the
            // new plan is named `"1:30"`.
            editor_.add(store, locale);
        } else if (sender == delete_) {
            // An unnamed plan is named after its time before anything else.
            planFromEditor(editor_.fields, locale);
            // The filled-in name is written back under the guard, so it does not reveal Modify.
            loading_ = true;
            description_->setText(editor_.fields.description);
            loading_ = false;
            // The name is filled in even when nothing is loaded. In that case the handler stops
            // here without asking or deleting.
            if (!editor_.loadedId()) {
                showStatus(QStringLiteral("Click a plan in the list first."));
                return;
            }
            QString question = QStringLiteral("Delete the price plan \"%1\" (ID %2)?")
                                   .arg(editor_.fields.description)
                                   .arg(*editor_.loadedId());
            // Receipts of the accounts sold with the plan name it.
            if (const qint64 sold = store.accountsUsing(*editor_.loadedId()); sold > 0)
                question += QStringLiteral("\n%1 ticket account(s) were sold with it; their receipts can no "
                                           "longer be printed with its name.")
                                .arg(sold);
            // With no confirmation function set, the plan is kept.
            if (!confirm_ || !confirm_(question))
                return;
            if (!editor_.remove(store, locale))
                showStatus(QStringLiteral("The plan is no longer there."));
        } else if (sender == modify_) {
            // Hidden before the attempt, and it stays hidden when the modify fails.
            modify_->setVisible(false);
            if (!editor_.modify(store, locale)) {
                showStatus(editor_.loadedId() ? QStringLiteral("The plan is no longer there.")
                                              : QStringLiteral("Click a plan in the list first."));
                return;
            }
        } else {
            return;
        }
    } catch (const std::invalid_argument& e) {
        showStatus(QString::fromStdString(e.what()));
        return;
    } catch (const db::DbError& e) {
        showStatus(QString::fromStdString(e.what()));
        return;
    }
    const bool wasLoading = loading_;
    loading_ = true;
    description_->setText(editor_.fields.description);
    loading_ = wasLoading;
    Button_PricePlanShowClick();
}

// Loads the clicked plan into the editor and the form. Rows outside `plans_` are ignored.
void PricePlansPage::View_PricePlans_CellClick(int row)
{
    if (row < 0 || size_t(row) >= plans_.size())
        return;
    modify_->setVisible(false);
    // The form's current state is handed to the editor before `load` replaces it with the plan.
    editor_.fields = fields();
    editor_.load(plans_[size_t(row)]);
    showFields(editor_.fields);
    // After loading, the form matches the stored plan, so Modify must be hidden.
    modify_->setVisible(false);
}

} // namespace kiostar::priceplans
