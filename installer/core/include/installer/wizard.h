#pragma once
// The wizard's logic, without widgets: brand and folder values, the registry
// keys and the uninstall entry written at start, the command line, the
// version caption, page navigation, the skin chooser, the folder edits, the
// automatic-logon panel with ConfigureShell, the two express flows and the
// Run and Reboot buttons. The Widgets form shows this state and forwards its
// controls' events here.
//
// The install flows themselves are reached through InstallFlows; the
// display-manager files through DisplayManager. Both are replaceable so that
// tests drive every branch against a temporary root and registry.

#include "installer/catalogue.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace installer {

namespace brand {
inline const QString maker = QStringLiteral("Korvellin");
inline const QString product = QStringLiteral("Brimwell");
inline const QString posWord = QStringLiteral("POS");
inline const QString displayName = maker + QLatin1Char(' ') + product;
inline const QString serverProgram = QStringLiteral("BRWServer.exe");
inline const QString coreProgram = QStringLiteral("BRWCore.exe");
inline const QString loginProgram = QStringLiteral("BRWLogin.exe");
inline const QString menuProgram = QStringLiteral("BRWMenu.exe");
inline const QString dbServerProgram = QStringLiteral("KDBServer.exe");
inline const QString dbConfiguratorProgram = QStringLiteral("KDBConfigurator.exe");
inline const QString posProgram = QStringLiteral("KPOS.exe");
inline const QString applicationTitle = QStringLiteral("Brimwell Installer");
inline const QString webAddress = QStringLiteral("https://www.korvellin.com/");
} // namespace brand

/// Registry keys of the current user's hive the wizard and the flows use.
namespace keys {
inline constexpr const char* cafe = "\\Software\\Korvellin\\BRW";
inline constexpr const char* run = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* dbServer = "\\Software\\Korvellin\\DBServer";
inline constexpr const char* pos = "\\Software\\Korvellin\\KPOS";
inline constexpr const char* printAgent = "\\Software\\Korvellin\\Dellisor\\Agent";
inline constexpr const char* protection = "\\Software\\Korvellin\\BRW\\Protection";
inline constexpr const char* uninstall = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvellin\\BRW";
} // namespace keys

enum WizardPage : int {
    PageLicence = 0,        ///< TabSheet1
    PageChoose = 1,         ///< TabSheet3
    PageCustom = 2,         ///< Tab_ChooseInstall
    PageServer = 3,         ///< Tab_InstallServer
    PageDatabase = 4,       ///< Tab_InstallDB
    PageClient = 5,         ///< Tab_InstallClient
    PagePos = 6,            ///< Tab_InstallPOS
    PageFinished = 7,       ///< Tab_FinishedInstallation
    PageUninstall = 8,      ///< Tab_UninstallDB
    PagePrepare = 9,        ///< Tab_UAC
    PageCount = 10
};


/// The page logs (Label4, Label15, Label_ClientLog, Label6,
/// Label_InstallationDetails, Label_UninstallDetails).
enum class Log { Server, Database, Client, Pos, Installation, Uninstall };

/// The skin table: name of the skin at image index 2*i.
const QStringList& skinNames();
inline constexpr int skinImageCount = 22;

/// Why @p folder cannot be an install folder, empty when it can: it must be
/// absolute, free of control characters and ".." parts, and neither the
/// file-system root, a system folder nor a home folder (paths are taken
/// relative to the root prefix of rootPaths()).
QString folderProblem(const QString& folder);

/// The folder value a fresh install starts from.
QString defaultFolder(Folder which);

/// True for an ordinary login account: uid inside UID_MIN..UID_MAX of
/// "<root>/etc/login.defs" (1000..60000 when it does not say), never root.
bool ordinaryAccount(uid_t uid);

/// "V8.0.8" style caption text (one trailing ".0" cut).
QString versionCaption(const QString& version);

/// What to do about rights at start: the installer needs root.
enum class RootDecision { Proceed, RelaunchWithPkexec, Refuse };
RootDecision decideRoot(uid_t effectiveUid, bool pkexecAvailable, bool alreadyRelaunched);

class WizardController;

/// The install flows the wizard's buttons start. Each returns true when its
/// install finished; it writes to its page's log through the controller.
class InstallFlows {
public:
    virtual ~InstallFlows() = default;
    virtual bool installServer(WizardController& wizard) = 0;
    virtual bool installDatabase(WizardController& wizard) = 0;
    virtual bool installClient(WizardController& wizard) = 0;
    virtual bool installPos(WizardController& wizard) = 0;
    virtual bool uninstall(WizardController& wizard, Log log) = 0;
};

/// The automatic-logon and session settings of the display manager.
struct SessionSettings {
    QString autologonUser;   ///< empty: no automatic logon
    QString shellProgram;    ///< empty: the desktop's own session
};
class DisplayManager {
public:
    virtual ~DisplayManager() = default;
    /// Applies @p settings as one change: afterwards either all of it is in
    /// effect or nothing changed. False (with @p error) on failure.
    virtual bool apply(const SessionSettings& settings, QString& error) = 0;
};

/// LightDM: one drop-in "<root>/etc/lightdm/lightdm.conf.d/60-korvellin.conf"
/// written atomically; the session file for the café login program goes to
/// "<root>/usr/share/xsessions/korvellin-brimwell.desktop" before it.
class LightDmDisplayManager : public DisplayManager {
public:
    bool apply(const SessionSettings& settings, QString& error) override;
    static QString dropInPath();
    static QString sessionPath();
    static QString sessionName() { return QStringLiteral("korvellin-brimwell"); }
};

struct WizardOptions {
    QStringList arguments;   ///< command-line parameters without the program
    QString programPath;     ///< the installer's own path
    QString version;         ///< empty: GetOwnVersion()
};

class WizardController : public QObject {
    Q_OBJECT
public:
    explicit WizardController(std::shared_ptr<InstallFlows> flows = nullptr,
                              std::shared_ptr<DisplayManager> displayManager = nullptr,
                              QObject* parent = nullptr);
    ~WizardController() override;

    /// The form's creation steps: defaults, keys, folders, the uninstall
    /// entry, the command line, the café folder, the firewall probe.
    void start(const WizardOptions& options);

    // ---- state ----
    int page() const { return page_; }
    QString statusHtml() const { return statusHtml_; }
    QString folder(Folder which) const;
    QString startMenuFolder() const { return startMenu_; }
    bool firewallAvailable() const { return firewallAvailable_; }
    bool windows9x() const { return windows9x_; }
    bool autoUpdateRequested() const { return autoUpdate_; }
    bool busy() const { return busy_; }
    QString log(Log which) const;

    bool checkYes() const { return checkYes_; }
    bool checkNo() const { return !checkYes_; }
    bool nextEnabled() const { return checkYes_; }

    int skinIndex() const { return skinIndex_; }
    QString skinName() const { return skinName_; }
    int previewImage() const { return previewImage_; }
    QString clientDescription() const { return clientDesc_; }
    QTimer& rollTimer() { return rollTimer_; }

    bool shellBoxVisible() const { return shellBoxVisible_; }
    bool shellBoxTicked() const { return shellBoxTicked_; }
    void setShellBoxTicked(bool ticked) { shellBoxTicked_ = ticked; }
    bool autologonPanelVisible() const { return autologonPanel_; }
    QString autologonUser() const { return autologonUser_; }
    QString autologonResult() const { return autologonResult_; }

    bool rebootEnabled(int page) const;
    bool runEnabled(int page) const;

    bool serverInstalled = false;
    bool clientInstalled = false;
    bool databaseInstalled = false;
    /// Check_UninstallDB: the uninstall of all parts also removes the
    /// database server and its data.
    bool uninstallDatabase = true;

    // ---- seams ----
    using FirewallProbe = std::function<bool()>;
    void setFirewallProbe(FirewallProbe probe) { firewallProbe_ = std::move(probe); }
    using Launcher = std::function<bool(const QString& program, const QString& folder)>;
    void setLauncher(Launcher launcher) { launcher_ = std::move(launcher); }
    void setAutologonPause(int ms) { autologonPauseMs_ = ms; }

    // ---- events of the controls ----
    void clickCheckYes(bool ticked);
    void clickCheckNo(bool ticked);
    void clickNext();
    void clickCustomInstall() { showPage(PageCustom); }
    void clickUninstallLink() { showPage(PageUninstall); }
    void clickBackToChoose() { showPage(PageChoose); }
    void clickBackToCustom() { showPage(PageCustom); }
    void clickGoInstall(int page);
    void clickGoInstallClient();
    void clickSkinNext();
    void clickSkinPrev();
    void previewEnter();
    void previewLeave();
    /// Why an edit's text cannot be a folder value; empty when it can.
    /// Nothing is stored.
    static QString checkFolder(const QString& text);
    /// An edit's whole text stored as the folder value; the error text when
    /// the folder is refused (then nothing is stored).
    QString editFolder(Folder which, const QString& text);
    void clickExpressServer();
    void clickExpressClient();
    bool clickInstall(int page);
    bool clickUninstall(Log log);
    void clickReboot();
    void clickRun(int page);
    void clickClose() { emit closeRequested(); }

    /// Shows the automatic-logon panel for @p user (the client install does).
    void showAutologonPanel(const QString& user);
    void clickAutologonYes(const QString& user);
    void clickAutologonNo();

    /// Writes the shell choice and the automatic logon. No password: the
    /// display manager logs the user on without one.
    bool ConfigureShell(bool shell, bool logon, const QString& userName);

    // ---- for the flows ----
    void appendLog(Log which, const QString& text);
    void setLog(Log which, const QString& text);
    void showPage(int page);
    void setRebootEnabled(int page, bool enabled);
    void setRunEnabled(int page, bool enabled);
    void writeSkinInReg(int index);

signals:
    void pageChanged(int page);
    void logChanged(installer::Log which);
    void stateChanged();
    void busyChanged(bool busy);
    void closeRequested();

private:
    bool runFlow(const std::function<bool()>& flow);
    void storeFolder(Folder which, const QString& value);
    void rollTimeout();

    std::shared_ptr<InstallFlows> flows_;
    std::shared_ptr<DisplayManager> displayManager_;
    int page_ = PageLicence;
    QString statusHtml_;
    std::map<Folder, QString> folders_;
    std::map<Log, QString> logs_;
    std::map<int, bool> rebootEnabled_;
    std::map<int, bool> runEnabled_;
    QString startMenu_;
    QString programPath_;
    bool firewallAvailable_ = false;
    bool windows9x_ = false;
    bool autoUpdate_ = false;
    bool busy_ = false;
    bool checkYes_ = false;
    int skinIndex_ = 0;
    QString skinName_ = QStringLiteral("Clean");
    int previewImage_ = 0;
    QString clientDesc_;
    QTimer rollTimer_;
    bool shellBoxVisible_ = false;
    bool shellBoxTicked_ = false;
    bool autologonPanel_ = false;
    QString autologonUser_;
    QString autologonResult_;
    int autologonPauseMs_ = 2000;
    FirewallProbe firewallProbe_;
    Launcher launcher_;
};

} // namespace installer
