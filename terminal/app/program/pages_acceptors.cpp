// The "Acceptors" page: thin controls over TAcceptors.

#include "kiostar/program/acceptors.h"
#include "kiostar/program/globals.h"
#include "kiostar/program/pages.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <stdexcept>

namespace kiostar {

namespace {

// Builds the acceptors page's widgets and keeps them in step with the state that a TAcceptors
// object holds. Before each action, collect() copies the port, baud rate, poll interval and
// channel ticks into that state. The action then runs on TAcceptors, and refresh() redraws every
// widget from the state. TAcceptors can also call refresh() itself through onChanged. Each control
// gets an object name so that FindComponentByPath can reach it by a "form.control" path.
template <typename W>
W* named(W* w, const QString& name)
{
    w->setObjectName(name);
    return w;
}

} // namespace

AcceptorsPage::AcceptorsPage(QWidget* page, QObject* parent)
    : QObject(parent)
    , page_(page)
{
    auto* layout = new QVBoxLayout(page);
    auto* top = new QHBoxLayout;
    ports_ = named(new QComboBox(page), "Combo_Ports");
    baud_ = named(new QComboBox(page), "Combo_BaudRate");
    baud_->addItems({"9600", "19200", "38400", "57600", "115200", "128000"});
    poll_ = named(new QSpinBox(page), "Spin_Poll");
    // Poll interval in milliseconds, from 200 to 5000, starting at the lowest value.
    poll_->setRange(200, 5000);
    poll_->setValue(200);
    top->addWidget(new QLabel(QStringLiteral("Port"), page));
    top->addWidget(ports_, 1);
    top->addWidget(new QLabel(QStringLiteral("Baud rate"), page));
    top->addWidget(baud_);
    top->addWidget(new QLabel(QStringLiteral("Poll (ms)"), page));
    top->addWidget(poll_);
    layout->addLayout(top);

    // The order of these rows must match the order of the enabled[] flags in refresh(). Entries 0
    // (Activate) and 4 (Save) are always enabled.
    const struct {
        const char* name;
        const char* caption;
        void (TAcceptors::*click)();
    } buttons[] = {
        {"Button_Activate", "Activate", nullptr},
        {"Button_CoreInfo", "Initialize", &TAcceptors::Button_CoreInfoClick},
        {"Button_OpenPort", "Open Port", nullptr},
        {"Button_ClosePort", "Close Port", &TAcceptors::Button_ClosePortClick},
        {"Button_SavePort", "Save", &TAcceptors::Button_SavePortClick},
        {"Button_GetCoinStatus", "Get Coin Status", &TAcceptors::Button_GetCoinStatusClick},
        {"Button_SetCoinEnable", "Set Coin Enable", &TAcceptors::Button_SetCoinEnableClick},
        {"Button_GetBillStatus", "Get Bill Status", &TAcceptors::Button_GetBillStatusClick},
        {"Button_SetBillEnable", "Set Bill Enable", &TAcceptors::Button_SetBillEnableClick},
    };
    auto* row = new QHBoxLayout;
    for (const auto& b : buttons) {
        auto* w = named(new QPushButton(QString::fromLatin1(b.caption), page), QString::fromLatin1(b.name));
        buttons_ << w;
        row->addWidget(w);
        const QString name = QString::fromLatin1(b.name);
        auto click = b.click;
        // Activate and Open Port have no member pointer, so they are matched by name, and every
        // other button calls its pointer. Each click first copies the widgets into the state and
        // redraws the page afterwards.
        connect(w, &QPushButton::clicked, this, [this, name, click] {
            if (!acc_)
                return;
            collect();
            if (name == QLatin1String("Button_Activate"))
                acc_->Button_ActivateClick(ConfiguredPortForPage());
            else if (name == QLatin1String("Button_OpenPort"))
                acc_->Button_OpenPortClick();
            else
                (acc_->*click)();
            refresh();
        });
    }
    layout->addLayout(row);

    devices_ = named(new QTreeWidget(page), "ListView1");
    devices_->setRootIsDecorated(false);
    devices_->setHeaderLabels({"Address", "CRC-CCITT", "Category ID", "Identification", "ID Manufacturer",
                               "Product Code", "Assembly Code", "Software ver.", "Serial No."});
    devices_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    devices_->setMinimumHeight(80);
    layout->addWidget(devices_);

    auto* channels = new QHBoxLayout;
    for (const bool coin : {true, false}) {
        const QString kind = coin ? QStringLiteral("Coin") : QStringLiteral("Bill");
        auto* box = new QGroupBox(coin ? QStringLiteral("Coins") : QStringLiteral("Bills"), page);
        auto* grid = new QGridLayout(box);
        grid->setVerticalSpacing(1);
        for (int n = 1; n <= 16; ++n) {
            // Channels 1 to 8 fill the first four columns and channels 9 to 16 the next four. For
            // example, channel 11 gives r = 2 and c = 4.
            const int r = (n - 1) % 8, c = (n - 1) / 8 * 4;
            auto* value = named(new QLineEdit(box), "Edit_" + kind + "_values" + QString::number(n));
            auto* cur = named(new QLineEdit(box), "Edit_" + kind + "_currencies" + QString::number(n));
            auto* check = named(new QCheckBox(box), "Check_" + kind + "_enables" + QString::number(n));
            value->setEnabled(false);
            cur->setEnabled(false);
            check->setEnabled(false);
            value->setMaximumWidth(70);
            cur->setMaximumWidth(40);
            grid->addWidget(new QLabel(QString::number(n), box), r, c);
            grid->addWidget(value, r, c + 1);
            grid->addWidget(cur, r, c + 2);
            grid->addWidget(check, r, c + 3);
            (coin ? coinValues_ : billValues_) << value;
            (coin ? coinCurrencies_ : billCurrencies_) << cur;
            (coin ? coinChecks_ : billChecks_) << check;
            // Ticks set by refresh() are not copied back, so a redraw cannot overwrite the state
            // it is drawing from.
            connect(check, &QCheckBox::toggled, this, [this] {
                if (!refreshing_)
                    collect();
            });
        }
        auto* pollBox = named(new QCheckBox(QStringLiteral("Activate"), box), "Check_" + kind + "_Poll");
        pollBox->setEnabled(false);
        // Rows 8 and 9 sit under the eight channel rows, and the events log spans all eight
        // columns.
        grid->addWidget(new QLabel(QStringLiteral("Polling"), box), 8, 0, 1, 2);
        grid->addWidget(pollBox, 8, 2, 1, 2);
        auto* memo = named(new QPlainTextEdit(box), "Memo_" + kind + "_Events");
        memo->setReadOnly(true);
        memo->setMinimumHeight(70);
        grid->addWidget(memo, 9, 0, 1, 8);
        (coin ? coinPoll_ : billPoll_) = pollBox;
        (coin ? coinEvents_ : billEvents_) = memo;
        // Acts on clicked rather than toggled, so refresh() setting the box does not start or stop
        // polling.
        connect(pollBox, &QCheckBox::clicked, this, [this, coin](bool on) {
            if (!acc_)
                return;
            collect();
            coin ? acc_->setCoinPoll(on) : acc_->setBillPoll(on);
            refresh();
        });
        channels->addWidget(box);
    }
    layout->addLayout(channels, 1);
    cashWarning_ = named(new QLabel(page), "Label_CashWarning");
    cashWarning_->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    cashWarning_->setWordWrap(true);
    cashWarning_->hide();
    layout->addWidget(cashWarning_);
    // With no TAcceptors attached, the page starts disabled.
    attach(nullptr);
}

AcceptorsPage::~AcceptorsPage()
{
    // Unhooks the callback so TAcceptors cannot call refresh() on a destroyed page.
    if (acc_)
        acc_->onChanged = nullptr;
}

QString AcceptorsPage::ConfiguredPortForPage()
{
    return ConfiguredPort;
}

void AcceptorsPage::attach(TAcceptors* acceptors)
{
    // The previous TAcceptors loses its callback before the new one gets it, so only the attached
    // object redraws this page.
    if (acc_)
        acc_->onChanged = nullptr;
    acc_ = acceptors;
    if (acc_)
        acc_->onChanged = [this] { refresh(); };
    refresh();
}

void AcceptorsPage::collect()
{
    if (!acc_)
        return;
    // Writes straight into the state that TAcceptors keeps, copying the coin and bill ticks of all
    // 16 channels each time.
    AcceptorPageState& st = acc_->mutableState();
    st.selectedPort = ports_->currentIndex();
    st.baudRate = baud_->currentText();
    st.pollInterval = poll_->value();
    for (int i = 0; i < 16; ++i) {
        st.coins[i].checked = coinChecks_[i]->isChecked();
        st.bills[i].checked = billChecks_[i]->isChecked();
    }
}

void AcceptorsPage::refresh()
{
    // Stays set for the whole redraw so that the check boxes' toggled handlers leave the state
    // alone.
    refreshing_ = true;
    page_->setEnabled(acc_ != nullptr);
    if (acc_) {
        const AcceptorPageState& st = acc_->state();
        // The port and device lists are rebuilt only when their counts change. The port index is
        // still set from the state every time.
        if (ports_->count() != st.ports.size()) {
            ports_->clear();
            ports_->addItems(st.ports);
        }
        ports_->setCurrentIndex(st.selectedPort);
        const bool enabled[] = {true, st.coreInfoEnabled, st.openPortEnabled, st.closePortEnabled, true,
                                st.getCoinStatusEnabled, st.setCoinEnableEnabled, st.getBillStatusEnabled,
                                st.setBillEnableEnabled};
        for (int i = 0; i < buttons_.size(); ++i)
            buttons_[i]->setEnabled(enabled[i]);
        if (devices_->topLevelItemCount() != int(st.devices.size())) {
            devices_->clear();
            for (const QStringList& d : st.devices)
                devices_->addTopLevelItem(new QTreeWidgetItem(d));
        }
        for (int i = 0; i < 16; ++i) {
            coinValues_[i]->setText(st.coins[i].value);
            coinCurrencies_[i]->setText(st.coins[i].currency);
            coinChecks_[i]->setChecked(st.coins[i].checked);
            coinChecks_[i]->setEnabled(st.coins[i].checkEnabled);
            billValues_[i]->setText(st.bills[i].value);
            billCurrencies_[i]->setText(st.bills[i].currency);
            billChecks_[i]->setChecked(st.bills[i].checked);
            billChecks_[i]->setEnabled(st.bills[i].checkEnabled);
        }
        cashWarning_->setText(st.cashWarning);
        cashWarning_->setVisible(!st.cashWarning.isEmpty());
        coinPoll_->setChecked(st.coinPoll);
        coinPoll_->setEnabled(st.coinPollEnabled);
        billPoll_->setChecked(st.billPoll);
        billPoll_->setEnabled(st.billPollEnabled);
        // The logs only grow: new lines are appended.
        for (auto [memo, lines] : {std::pair{coinEvents_, &st.coinEvents}, std::pair{billEvents_, &st.billEvents}}) {
            const int shown = memo->document()->isEmpty() ? 0 : memo->document()->blockCount();
            if (lines->size() < shown)
                memo->clear();
            for (int i = memo->document()->isEmpty() ? 0 : memo->document()->blockCount(); i < lines->size(); ++i)
                memo->appendPlainText(lines->at(i));
        }
    }
    refreshing_ = false;
}

QObject* FindComponentByPath(const QString& path)
{
    // The path splits at its first dot, so "Main.Spin_Poll" gives form "Main" and control
    // "Spin_Poll". A path without a dot throws invalid_argument.
    const int dot = path.indexOf(u'.');
    if (dot < 0)
        throw std::invalid_argument("No valid form name given");
    const QString form = path.left(dot), control = path.mid(dot + 1);
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Names compare case-insensitively. Only the first window whose name matches is searched,
        // so a control missing there returns null even if another window has the same name.
        if (w->objectName().compare(form, Qt::CaseInsensitive) != 0)
            continue;
        for (QObject* o : w->findChildren<QObject*>()) {
            if (o->objectName().compare(control, Qt::CaseInsensitive) == 0)
                return o;
        }
        return nullptr;
    }
    return nullptr;
}

} // namespace kiostar
