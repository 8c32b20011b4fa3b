/*
 * Runs the install wizard's state: WizardController holds the current page, the install folders,
 * the logs and per-page flags, and emits signals for a view. It hands the real work to an
 * InstallFlows object and session setup to a DisplayManager, with LightDM as the default. start
 * must come first: it seeds the current-user registry keys, loads and validates the stored folders
 * and writes the uninstall entry. Install clicks go through runFlow, which lets one flow run at a
 * time, and folder edits must pass folderProblem before they are stored in both the controller and
 * the registry.
 */
#include "installer/wizard.h"
#include "installer/flows.h"

#include "installer/system.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <unistd.h>

namespace installer {

namespace {

// Caption for the client description when no skin preview is active: at construction and after the
// roll timer fires.
const QString kClientIdle = QStringLiteral("Install on computers you wish to control");

std::string s(const QString& text) { return text.toStdString(); }

// Any Folder other than the three named maps to the cafe key.
const char* folderKey(Folder which)
{
    switch (which) {
    case Folder::Cafe: return keys::cafe;
    case Folder::Database: return keys::dbServer;
    case Folder::PointOfSale: return keys::pos;
    default: break;
    }
    return keys::cafe;
}

} // namespace

// Every default lies under SystemRootDir and the maker's folder and ends in a slash; an unknown
// Folder gives an empty string, which folderProblem refuses.
QString defaultFolder(Folder which)
{
    const QString c = SystemRootDir();
    switch (which) {
    case Folder::Cafe: return c + brand::maker + QLatin1Char('/') + brand::product + QLatin1Char('/');
    case Folder::Database: return c + brand::maker + QStringLiteral("/DBServer/");
    case Folder::PointOfSale: return c + brand::maker + QStringLiteral("/POS/");
    default: break;
    }
    return {};
}

namespace {

// Catches C0 controls and DEL only; characters above 0x7f are not checked.
bool hasControl(const QString& text)
{
    for (QChar ch : text)
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
            return true;
    return false;
}

} // namespace

// Eleven skins. writeSkinInReg picks one by half of an even image index, so each skin stands for
// two preview images.
const QStringList& skinNames()
{
    static const QStringList names = {
        QStringLiteral("Clean"),       QStringLiteral("Counter"),     QStringLiteral("City"),
        QStringLiteral("Minimal"),     QStringLiteral("Stealth"),     QStringLiteral("ThrillMe"),
        QStringLiteral("Small Win7"),  QStringLiteral("Small Black"), QStringLiteral("Small Green"),
        QStringLiteral("Small Gray"),  QStringLiteral("Quad")};
    return names;
}

// Returns an empty string when the folder is acceptable and a sentence for the user otherwise; the
// text checks run first and the file-system trust check runs last.
QString folderProblem(const QString& folder)
{
    if (folder.isEmpty())
        return QStringLiteral("The folder is empty.");
    if (hasControl(folder))
        return QStringLiteral("The folder name holds a control character.");
    if (!folder.startsWith(QLatin1Char('/')))
        return QStringLiteral("The folder must be an absolute path.");
    // Checked before cleanPath, which would otherwise fold "." and ".." away.
    const QStringList parts = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts)
        if (part == QLatin1String("..") || part == QLatin1String("."))
            return QStringLiteral("The folder may not contain \".\" or \"..\".");
    // Compare below the root prefix, so tests under a temporary root meet the
    // same rules as the real system.
    QString root = QDir::cleanPath(rootPaths().root);
    QString path = QDir::cleanPath(folder);
    // With root "/tmp/r", "/tmp/r/opt/app/" becomes "/opt/app" and passes, while "/tmp/r/opt/"
    // becomes "/opt" and is refused as a container. A folder outside the root keeps its full path.
    if (root != QLatin1String("/")) {
        if (path == root)
            path = QStringLiteral("/");
        else if (path.startsWith(root + QLatin1Char('/')))
            path = path.mid(root.size());
    }
    // The system's own trees are never install folders, nor anything below
    // them: the flows write, run and later remove what is there.
    static const QStringList systemTrees = {
        QStringLiteral("bin"),  QStringLiteral("boot"),  QStringLiteral("dev"),    QStringLiteral("etc"),
        QStringLiteral("lib"),  QStringLiteral("lib32"), QStringLiteral("lib64"),  QStringLiteral("libx32"),
        QStringLiteral("proc"), QStringLiteral("root"),  QStringLiteral("run"),    QStringLiteral("sbin"),
        QStringLiteral("sys"),  QStringLiteral("usr"),   QStringLiteral("var"),    QStringLiteral("tmp"),
        QStringLiteral("snap"), QStringLiteral("lost+found")};
    // Folders that hold install folders but are not one themselves.
    static const QStringList containers = {QStringLiteral("opt"), QStringLiteral("srv"), QStringLiteral("home"),
                                           QStringLiteral("mnt"), QStringLiteral("media")};
    const QStringList p = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // An empty list means the folder is the root itself.
    if (p.isEmpty() || systemTrees.contains(p[0]) || (p.size() == 1 && containers.contains(p[0])))
        return QStringLiteral("A system folder cannot be an install folder.");
    // "/home/alice/" is refused, while "/home/alice/cafe/" passes.
    if (p.size() == 2 && p[0] == QLatin1String("home"))
        return QStringLiteral("A home folder cannot be an install folder.");
    // The installer writes there as root and may remove it later: a link on
    // the way, or a folder another account can change, could lead both
    // elsewhere (another user's files, the system's own trees).
    const QString unsafe = pathTrustProblem(folder);
    // Given the original folder, not the path with the root prefix removed.
    if (!unsafe.isEmpty())
        return QStringLiteral("The folder cannot be used: ") + unsafe + QLatin1Char('.');
    return {};
}

// Reads UID_MIN and UID_MAX from login.defs under the root prefix, keeping 1000 and 60000 when the
// file or a key is missing. Lines are split on collapsed whitespace, and a line whose second word
// is not an unsigned number is skipped. A key given twice takes its last value. uid 0 is refused
// even when UID_MIN would allow it, while UID_MIN 500 makes uid 500 ordinary.
bool ordinaryAccount(uid_t uid)
{
    // The login range of the system's account policy; root, system and
    // service accounts lie outside it.
    uid_t low = 1000, high = 60000;
    QFile defs(QDir(rootPaths().root).filePath(QStringLiteral("etc/login.defs")));
    if (defs.open(QIODevice::ReadOnly | QIODevice::Text)) {
        while (!defs.atEnd()) {
            const QStringList words = QString::fromUtf8(defs.readLine()).simplified().split(QLatin1Char(' '));
            if (words.size() < 2)
                continue;
            bool ok = false;
            const uint value = words[1].toUInt(&ok);
            if (!ok)
                continue;
            if (words[0] == QLatin1String("UID_MIN"))
                low = value;
            else if (words[0] == QLatin1String("UID_MAX"))
                high = value;
        }
    }
    return uid != 0 && uid >= low && uid <= high;
}

// Drops a single trailing ".0": "5.2.0" becomes "5.2", and "5.0.0" becomes "5.0".
QString versionCaption(const QString& version)
{
    QString v = version;
    if (v.endsWith(QLatin1String(".0")))
        v.chop(2);
    return QStringLiteral("<P align=\"center\">") + brand::maker + QLatin1Char(' ') + brand::product +
           QStringLiteral("  V") + v + QStringLiteral("</P>");
}

// The relaunch is offered once. A process already started through pkexec that still lacks root is
// refused, so it cannot relaunch itself over and over.
RootDecision decideRoot(uid_t effectiveUid, bool pkexecAvailable, bool alreadyRelaunched)
{
    if (effectiveUid == 0)
        return RootDecision::Proceed;
    if (pkexecAvailable && !alreadyRelaunched)
        return RootDecision::RelaunchWithPkexec;
    return RootDecision::Refuse;
}

// ---- LightDM ----

QString LightDmDisplayManager::dropInPath()
{
    // Lies under the root prefix, so tests can write into a temporary tree.
    return QDir(rootPaths().root).filePath(QStringLiteral("etc/lightdm/lightdm.conf.d/60-korvellin.conf"));
}

QString LightDmDisplayManager::sessionPath()
{
    return QDir(rootPaths().root).filePath(QStringLiteral("usr/share/xsessions/") + sessionName() +
                                           QStringLiteral(".desktop"));
}

bool LightDmDisplayManager::apply(const SessionSettings& settings, QString& error)
{
    // A lower-case letter or underscore, then up to 31 lower-case letters, digits, underscores,
    // dots or hyphens. An empty user skips this check and means no automatic logon.
    static const QRegularExpression userName(QStringLiteral("^[a-z_][a-z0-9_.-]{0,31}$"));
    if (!settings.autologonUser.isEmpty() && !userName.match(settings.autologonUser).hasMatch()) {
        error = QStringLiteral("Not a valid user name.");
        return false;
    }
    if (hasControl(settings.shellProgram)) {
        error = QStringLiteral("The program path holds a control character.");
        return false;
    }
    // Without LightDM nobody reads the drop-in: saying "enabled" would be
    // untrue. Going back to no automatic logon needs nothing there.
    if (!QFileInfo(QDir(rootPaths().root).filePath(QStringLiteral("etc/lightdm"))).isDir()) {
        // With both settings empty there is nothing to undo, so this succeeds without writing.
        if (settings.autologonUser.isEmpty() && settings.shellProgram.isEmpty())
            return true;
        error = QStringLiteral("Automatic logon is not possible here: LightDM is not installed.");
        return false;
    }
    // The drop-in is rewritten whole each time; with both settings empty it holds only the header,
    // which drops any autologon written before.
    QString conf = QStringLiteral("# Written by the Brimwell installer.\n[Seat:*]\n");
    if (!settings.shellProgram.isEmpty()) {
        const QString session = QStringLiteral("[Desktop Entry]\nType=Application\nName=") + brand::displayName +
                                QStringLiteral("\nExec=") + desktopExec({settings.shellProgram}) + QLatin1Char('\n');
        // The session file is written before the drop-in, so user-session is only set after its
        // file was written.
        QDir().mkpath(QFileInfo(sessionPath()).absolutePath());
        const kv::WriteResult r = kv::writeFileAtomic(s(sessionPath()), s(session), 0644);
        if (!r) {
            error = QString::fromStdString(r.message);
            return false;
        }
        conf += QStringLiteral("user-session=") + sessionName() + QLatin1Char('\n');
    }
    if (!settings.autologonUser.isEmpty()) {
        conf += QStringLiteral("autologin-user=") + settings.autologonUser + QLatin1Char('\n');
        conf += QStringLiteral("autologin-user-timeout=0\n");
        // autologin-session is set only when both an autologon user and a shell program are given.
        if (!settings.shellProgram.isEmpty())
            conf += QStringLiteral("autologin-session=") + sessionName() + QLatin1Char('\n');
    }
    QDir().mkpath(QFileInfo(dropInPath()).absolutePath());
    const kv::WriteResult r = kv::writeFileAtomic(s(dropInPath()), s(conf), 0644);
    if (!r) {
        error = QString::fromStdString(r.message);
        return false;
    }
    return true;
}

// ---- controller ----

WizardController::WizardController(std::shared_ptr<InstallFlows> flows,
                                   std::shared_ptr<DisplayManager> displayManager, QObject* parent)
    : QObject(parent),
      flows_(flows ? std::move(flows) : std::make_shared<InstallerFlows>()),
      displayManager_(displayManager ? std::move(displayManager) : std::make_shared<LightDmDisplayManager>()),
      clientDesc_(kClientIdle)
{
    // Seven seconds after the last preview click, rollTimeout restores the idle caption.
    rollTimer_.setInterval(7000);
    connect(&rollTimer_, &QTimer::timeout, this, &WizardController::rollTimeout);
    // True when nft is found on PATH or in /usr/sbin or /sbin; start calls it once and turns any
    // exception into false.
    firewallProbe_ = [] {
        return !QStandardPaths::findExecutable(QStringLiteral("nft")).isEmpty() ||
               !QStandardPaths::findExecutable(QStringLiteral("nft"), {QStringLiteral("/usr/sbin"),
                                                                     QStringLiteral("/sbin")}).isEmpty();
    };
    launcher_ = [](const QString& program, const QString& folder) {
        // Programs for the venue's user run as that user, never as root.
        const auto user = invokingUser();
        // When running as root with a known non-root invoking user, runuser starts the program as
        // that user; otherwise it starts as the current user. The folder becomes the working
        // directory.
        if (::geteuid() == 0 && user && user->uid != 0)
            return QProcess::startDetached(QStringLiteral("runuser"),
                                           {QStringLiteral("-u"), user->name, QStringLiteral("--"), program}, folder);
        return QProcess::startDetached(program, {}, folder);
    };
}

WizardController::~WizardController() = default;

void WizardController::start(const WizardOptions& options)
{
    // Each call resets the page, the skin and the licence choice, so start can run again to begin
    // afresh.
    programPath_ = options.programPath;
    skinIndex_ = 0;
    skinName_ = QStringLiteral("Clean");
    windows9x_ = currentVersion().platform == Platform::Windows9x;
    page_ = PageLicence;
    checkYes_ = false;

    statusHtml_ = versionCaption(options.version.isEmpty() ? GetOwnVersion() : options.version);

    kv::Registry reg(kv::RootKey::CurrentUser);
    // Opened with create set, so each key exists before the later reads and writes.
    for (const char* key : {keys::cafe, keys::run, keys::dbServer, keys::pos, keys::printAgent, keys::protection})
        reg.openKey(key, true);

    for (Folder which : {Folder::Cafe, Folder::Database, Folder::PointOfSale}) {
        QString value;
        if (reg.openKey(folderKey(which), true)) {
            // A missing InstallPath is seeded with the default. An invalid stored value is
            // replaced in memory only, and the registry keeps it until storeFolder writes a new
            // one.
            if (!reg.valueExists("InstallPath"))
                reg.writeString("InstallPath", s(defaultFolder(which)));
            value = QString::fromStdString(reg.tryReadString("InstallPath").value_or(std::string()));
        }
        // A stored value that is no valid install folder is not used.
        if (!folderProblem(value).isEmpty())
            value = defaultFolder(which);
        folders_[which] = value;
    }

    if (reg.openKey(keys::uninstall, true)) {
        // Quoted: a path with a space would otherwise name another program.
        reg.writeString("UninstallString", s(QLatin1Char('"') + programPath_ + QStringLiteral("\" -u")));
        reg.writeString("DisplayName", s(brand::displayName));
        reg.writeString("Publisher", s(brand::maker));
        reg.writeString("URLInfoAbout", s(brand::webAddress));
    }

    // "-u" counts only as the first argument, while "-autoupdate" counts anywhere.
    if (!options.arguments.isEmpty() && options.arguments.first() == QLatin1String("-u"))
        page_ = PageCustom;
    autoUpdate_ = options.arguments.contains(QStringLiteral("-autoupdate"));

    startMenu_ = GetProgramsDir();

    // One level only, as the folder value's parent is expected to exist.
    const QString cafe = folders_[Folder::Cafe];
    // Created only when it is absent and pathTrustProblem reports nothing.
    if (!QFileInfo::exists(cafe) && pathTrustProblem(cafe).isEmpty())
        QDir().mkdir(cafe);

    try {
        firewallAvailable_ = firewallProbe_ && firewallProbe_();
    } catch (...) {
        firewallAvailable_ = false;
    }

    rollTimer_.start();
    emit pageChanged(page_);
    emit stateChanged();
}

QString WizardController::folder(Folder which) const
{
    auto it = folders_.find(which);
    return it == folders_.end() ? QString() : it->second;
}

QString WizardController::log(Log which) const
{
    auto it = logs_.find(which);
    return it == logs_.end() ? QString() : it->second;
}

// A page with no explicit setting allows reboot only on the finished, uninstall and prepare pages.
bool WizardController::rebootEnabled(int page) const
{
    auto it = rebootEnabled_.find(page);
    if (it != rebootEnabled_.end())
        return it->second;
    return page == PageFinished || page == PageUninstall || page == PagePrepare;
}

bool WizardController::runEnabled(int page) const
{
    // Defaults to false for every page that was never set.
    auto it = runEnabled_.find(page);
    return it != runEnabled_.end() && it->second;
}

void WizardController::setRebootEnabled(int page, bool enabled)
{
    rebootEnabled_[page] = enabled;
    emit stateChanged();
}

void WizardController::setRunEnabled(int page, bool enabled)
{
    runEnabled_[page] = enabled;
    emit stateChanged();
}

void WizardController::appendLog(Log which, const QString& text)
{
    logs_[which] += text;
    emit logChanged(which);
}

void WizardController::setLog(Log which, const QString& text)
{
    logs_[which] = text;
    emit logChanged(which);
}

void WizardController::showPage(int page)
{
    // Out-of-range pages are ignored without a signal, so clickNext on the last page does nothing.
    if (page < 0 || page >= PageCount)
        return;
    page_ = page;
    emit pageChanged(page_);
}

void WizardController::clickCheckYes(bool ticked)
{
    checkYes_ = ticked;
    emit stateChanged();
}

void WizardController::clickCheckNo(bool ticked)
{
    // The two boxes are exclusive: ticking No clears Yes, and unticking No sets it.
    checkYes_ = !ticked;
    emit stateChanged();
}

void WizardController::clickNext()
{
    // The licence page is left only after Yes is ticked.
    if (page_ == PageLicence && !checkYes_)
        return;
    showPage(page_ + 1);
}

void WizardController::clickGoInstall(int page)
{
    // Pages other than these four are ignored.
    if (page == PageServer || page == PageDatabase || page == PagePos)
        showPage(page);
    else if (page == PageClient)
        clickGoInstallClient();
}

void WizardController::clickGoInstallClient()
{
    showPage(PageClient);
    // Index 10 covers NT 6.2 and 6.3, which includes the fallback "linux" profile, so without a
    // named profile the shell box is shown ticked.
    if (GetWinVersionIndex() == 10) {
        shellBoxTicked_ = true;
        shellBoxVisible_ = true;
        emit stateChanged();
    }
}

void WizardController::writeSkinInReg(int index)
{
    // Only a non-negative even index within the list changes the skin; 4, for example, selects
    // "City". Any other index, such as -1, rewrites the current skin name unchanged.
    if (index >= 0 && index % 2 == 0 && index / 2 < skinNames().size())
        skinName_ = skinNames().at(index / 2);
    kv::Registry reg(kv::RootKey::CurrentUser);
    if (reg.openKey(keys::cafe, true))
        reg.writeString("ClientSkin", s(skinName_));
}

void WizardController::clickSkinNext()
{
    // Steps two images at a time and stops at the last pair.
    if (skinIndex_ < skinImageCount - 2)
        skinIndex_ += 2;
    previewImage_ = skinIndex_;
    rollTimer_.start();
    writeSkinInReg(skinIndex_);
    clientDesc_ = QStringLiteral("Client login screen - ") + skinName_ + QStringLiteral(" skin");
    emit stateChanged();
}

void WizardController::clickSkinPrev()
{
    // Stays put at 0 or 1; otherwise moves back one pair.
    if (skinIndex_ > 1)
        skinIndex_ -= 2;
    previewImage_ = skinIndex_;
    rollTimer_.start();
    writeSkinInReg(skinIndex_);
    clientDesc_ = QStringLiteral("Client login screen - ") + skinName_ + QStringLiteral(" skin");
    emit stateChanged();
}

void WizardController::previewEnter()
{
    // The odd image after a skin's login image is its menu image.
    previewImage_ = skinIndex_ + 1;
    rollTimer_.start();
    clientDesc_ = QStringLiteral("Client menu interface - ") + skinName_ + QStringLiteral(" skin");
    emit stateChanged();
}

void WizardController::previewLeave()
{
    previewImage_ = skinIndex_;
    rollTimer_.start();
    clientDesc_ = QStringLiteral("Client login screen - ") + skinName_ + QStringLiteral(" skin");
    emit stateChanged();
}

void WizardController::rollTimeout()
{
    // Stopped here, the timer stays idle until the next preview click restarts it.
    rollTimer_.stop();
    clientDesc_ = kClientIdle;
    emit stateChanged();
}

void WizardController::storeFolder(Folder which, const QString& value)
{
    folders_[which] = value;
    kv::Registry reg(kv::RootKey::CurrentUser);
    if (reg.openKey(folderKey(which), true))
        reg.writeString("InstallPath", s(value));
}

QString WizardController::checkFolder(const QString& text)
{
    QString value = text;
    // A trailing slash is added before checking, so "/opt/app" and "/opt/app/" are judged alike;
    // nothing is stored.
    if (!value.endsWith(QLatin1Char('/')))
        value += QLatin1Char('/');
    return folderProblem(value);
}

QString WizardController::editFolder(Folder which, const QString& text)
{
    QString value = text;
    if (!value.endsWith(QLatin1Char('/')))
        value += QLatin1Char('/');
    // On a problem the previous folder stays and the message is returned; the folder is stored
    // only when there is none.
    const QString problem = folderProblem(value);
    if (!problem.isEmpty())
        return problem;
    storeFolder(which, value);
    return {};
}

bool WizardController::runFlow(const std::function<bool()>& flow)
{
    // The flows keep the event loop running while they wait; a second click
    // meanwhile must not start another install inside the first.
    if (busy_)
        return false;
    // The busy flag is cleared on both paths, and an exception is passed on after clearing it. A
    // refused second call returns false, the same as a failed flow.
    busy_ = true;
    emit busyChanged(true);
    bool ok = false;
    try {
        ok = flow();
    } catch (...) {
        busy_ = false;
        emit busyChanged(false);
        throw;
    }
    busy_ = false;
    emit busyChanged(false);
    return ok;
}

bool WizardController::clickInstall(int page)
{
    // Capturing by reference holds because runFlow calls the lambda before it returns.
    return runFlow([&] {
        switch (page) {
        case PageServer: return flows_->installServer(*this);
        case PageDatabase: return flows_->installDatabase(*this);
        case PageClient: return flows_->installClient(*this);
        case PagePos: return flows_->installPos(*this);
        default: return false;
        }
    });
}

bool WizardController::clickUninstall(Log log)
{
    return runFlow([&] { return flows_->uninstall(*this, log); });
}

void WizardController::clickExpressServer()
{
    runFlow([&] {
        // Reboot stays off on the finished page until both installs have run.
        setRebootEnabled(PageFinished, false);
        showPage(PageFinished);
        appendLog(Log::Installation, QStringLiteral("Installation may take up to one minute. Please wait ...\r"));
        // Cleared before the call, so code reading it during the flow sees false.
        serverInstalled = false;
        serverInstalled = flows_->installServer(*this);
        if (serverInstalled)
            appendLog(Log::Installation, QStringLiteral("\r") + brand::displayName +
                                             QStringLiteral(" has been installed to:  ") + folder(Folder::Cafe));
        else
            showPage(PageServer);
        // The database install runs even when the server install failed. The completion line and
        // the reboot button follow in either case, and the flow always reports success.
        databaseInstalled = false;
        databaseInstalled = flows_->installDatabase(*this);
        if (databaseInstalled)
            appendLog(Log::Installation, QStringLiteral("\r") + brand::maker +
                                             QStringLiteral(" Database Server has been installed to:  ") +
                                             folder(Folder::Database));
        else
            showPage(PageDatabase);
        appendLog(Log::Installation, QStringLiteral("\r\r\rCompleted. Please reboot."));
        setRebootEnabled(PageFinished, true);
        return true;
    });
}

void WizardController::clickExpressClient()
{
    runFlow([&] {
        setRebootEnabled(PageFinished, false);
        showPage(PageFinished);
        appendLog(Log::Installation, QStringLiteral("Installation started. Please wait ...\r"));
        if (GetWinVersionIndex() == 10) {
            shellBoxTicked_ = true;
            shellBoxVisible_ = true;
            emit stateChanged();
        }
        clientInstalled = false;
        clientInstalled = flows_->installClient(*this);
        // Rewrites the current skin name, since -1 selects no new skin.
        writeSkinInReg(-1);
        if (clientInstalled)
            appendLog(Log::Installation, QStringLiteral("\r") + brand::displayName +
                                             QStringLiteral(" has been installed to:  ") + folder(Folder::Cafe) +
                                             QStringLiteral("\r\rPlease reboot."));
        else
            showPage(PageClient);
        // Enabled whether or not the client install succeeded.
        setRebootEnabled(PageFinished, true);
        return true;
    });
}

void WizardController::clickReboot()
{
    // Ignored while a flow runs.
    if (busy_)
        return;
    RebootWindows(EWX_REBOOT | EWX_FORCE);
    // The window is asked to close whatever RebootWindows did.
    emit closeRequested();
}

void WizardController::clickRun(int page)
{
    if (busy_)
        return;
    // The point-of-sale page runs its program from the point-of-sale folder; every other page runs
    // the core program from the cafe folder.
    const Folder which = page == PagePos ? Folder::PointOfSale : Folder::Cafe;
    const QString program = page == PagePos ? brand::posProgram : brand::coreProgram;
    if (launcher_)
        launcher_(folder(which) + program, folder(which));
    // Close is requested whether or not a launcher is set or the start succeeded.
    emit closeRequested();
}

void WizardController::showAutologonPanel(const QString& user)
{
    autologonUser_ = user;
    // Clears the previous result so the panel opens without an old message.
    autologonResult_.clear();
    autologonPanel_ = true;
    emit stateChanged();
}

void WizardController::clickAutologonYes(const QString& user)
{
    autologonUser_ = user;
    autologonResult_ = ConfigureShell(shellBoxTicked_, true, user) ? QStringLiteral("Autologon is enabled")
                                                                    : QStringLiteral("Autologon can not be enabled");
    emit stateChanged();
    // The first stateChanged shows the result, and BusyWait holds it on screen for the pause
    // before the second hides the panel.
    if (autologonPauseMs_ > 0)
        BusyWait(autologonPauseMs_);
    autologonPanel_ = false;
    emit stateChanged();
}

void WizardController::clickAutologonNo()
{
    // With logon false, no autologon user is set, so apply rewrites the drop-in without an
    // autologon entry, turning off any earlier automatic logon.
    autologonResult_ = ConfigureShell(shellBoxTicked_, false, QString()) ? QStringLiteral("Shell is enabled")
                                                                         : QStringLiteral("Shell can not be enabled");
    emit stateChanged();
    if (autologonPauseMs_ > 0)
        BusyWait(autologonPauseMs_);
    autologonPanel_ = false;
    emit stateChanged();
}

bool WizardController::ConfigureShell(bool shell, bool logon, const QString& userName)
{
    try {
        SessionSettings settings;
        if (logon) {
            // Only an existing ordinary account is logged on automatically:
            // never root or a system account.
            if (userName.isEmpty())
                return false;
            // An unknown name, or an account outside the login range, gives false before anything
            // is written.
            const auto account = systemEnvironment().userByName(userName);
            if (!account || !ordinaryAccount(account->uid))
                return false;
            settings.autologonUser = userName;
        }
        // When unticked, shellProgram stays empty, so no session file is written and no session is
        // named.
        if (shell)
            settings.shellProgram = folder(Folder::Cafe) + brand::loginProgram;
        QString error;
        if (!displayManager_->apply(settings, error)) {
            kv::log::warning(error.toStdString());
            return false;
        }
        kv::Registry reg(kv::RootKey::CurrentUser);
        if (!reg.openKey(keys::protection, true))
            return false;
        // Written only after the display manager has accepted the settings.
        reg.writeBool("Shell", shell);
        return true;
    } catch (...) {
        // Any exception from the account lookup, apply or the registry becomes false, so the panel
        // shows the failure text.
        return false;
    }
}

} // namespace installer
