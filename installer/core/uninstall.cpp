#include "installer/uninstall.h"

#include "installer/flows.h"
#include "installer/system.h"
#include "installer/wizard.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <map>
#include <sys/stat.h>

namespace installer {

namespace {

std::string s(const QString& text) { return text.toStdString(); }

const QString CR = QStringLiteral("\r");
const QString kThanks = QStringLiteral("Thank you for using ") + brand::maker + QStringLiteral(" software.");
const QString kPosName = brand::maker + QLatin1Char(' ') + brand::posWord;
const QString kDbName = brand::maker + QStringLiteral(" DBServer");
const char* kPosUninstallKey = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvellin\\POS";

QuestionHandler& questionHandler()
{
    static QuestionHandler handler;
    return handler;
}

QString withoutSlash(const QString& folder)
{
    QString f = QDir::cleanPath(folder);
    while (f.size() > 1 && f.endsWith(u'/'))
        f.chop(1);
    return f;
}

bool inside(const QString& path, const QString& folder)
{
    const QString f = withoutSlash(folder);
    return !f.isEmpty() && withoutSlash(path).startsWith(f + u'/');
}

/// Phase failures: the text goes to the phase's log.
class PhaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace

void setQuestionHandler(QuestionHandler handler) { questionHandler() = std::move(handler); }

bool askYesNo(const QString& text)
{
    return questionHandler() ? questionHandler()(text) : false;
}

// ---- the flows ----

/// One run of an uninstall flow: the wizard, the install records and the
/// steps the flows share.
class InstallerFlows::Removal {
public:
    Removal(InstallerFlows& flows, WizardController& wizard) : o(flows.options_), w(wizard)
    {
        for (const char* flow : {"Server", "Client", "DBServer", "POS"}) {
            InstallRecord r = InstallRecord::load(QLatin1String(flow));
            if (!r.folder.isEmpty() || !r.entries.isEmpty())
                records[QLatin1String(flow)] = r;
        }
    }

    FlowOptions& o;
    WizardController& w;
    std::map<QString, InstallRecord> records;

    void log(Log which, const QString& text) { w.appendLog(which, text); }
    /// @p text on a line of its own, after whatever the log holds.
    void line(Log which, const QString& text)
    {
        const QString now = w.log(which);
        log(which, (now.isEmpty() || now.endsWith(CR) ? QString() : CR) + text);
    }

    /// A phase's closing line: @p usual, or, when something stayed, what did.
    QString closing(const QString& name, const QString& usual)
    {
        if (stayed.isEmpty())
            return usual;
        stayed.removeDuplicates();
        const QString text = name + QStringLiteral(" has not been uninstalled completely. Still in place: ") +
                             stayed.join(QStringLiteral(", ")) + u'.';
        stayed.clear();
        return text;
    }

    /// An uninstall question, naming the folders that go to the Trash.
    static QString question(const QString& text, QStringList folders)
    {
        folders.removeAll(QString());
        folders.removeDuplicates();
        return folders.isEmpty() ? text
                                 : text + QStringLiteral("\nMoved to the Trash: ") + folders.join(QStringLiteral(", "));
    }

    /// What a flow leaves in place although it was to go: the flow's last
    /// line names it.
    QStringList stayed;

    /// Whether one of @p flows recorded installing to @p folder.
    bool recorded(const QString& folder, const QStringList& flows) const
    {
        for (const QString& flow : flows) {
            auto it = records.find(flow);
            if (it != records.end() && withoutSlash(it->second.folder) == withoutSlash(folder))
                return true;
        }
        return false;
    }

    /// Why @p value (a folder value, the one the flow started with) is not
    /// to be moved to the Trash; empty when one of @p flows recorded
    /// installing to that very folder and it is safe to remove.
    QString folderKept(const QString& value, const QStringList& flows) const
    {
        const QString problem = folderProblem(value);
        if (!problem.isEmpty())
            return problem;
        const QString folder = withoutSlash(value);
        if (!recorded(folder, flows))
            return QStringLiteral("no install to this folder is recorded.");
        // The folder may not hold the user's home or the Trash it would go to.
        if (const auto user = invokingUser(); user && (inside(user->home, folder) || withoutSlash(user->home) == folder))
            return QStringLiteral("it holds a home folder.");
        // Nor the folder of another part still installed (the maker's folder
        // holding the database server's, say).
        for (const auto& [name, r] : records)
            if (!flows.contains(name) && !r.folder.isEmpty() &&
                (inside(r.folder, folder) || withoutSlash(r.folder) == folder))
                return QStringLiteral("it holds the folder of ") + name + QStringLiteral(", which is still installed.");
        return {};
    }

    /// The folder a flow will remove, for its question: empty when none.
    QString folderToRemove(const QString& value, const QStringList& flows) const
    {
        return folderKept(value, flows).isEmpty() && QFileInfo::exists(withoutSlash(value)) ? value : QString();
    }

    /// Moves @p value to the Trash when folderKept() allows it; logs @p done
    /// after the move, or why nothing was moved.
    bool removeFolder(const QString& value, const QStringList& flows, Log which, const QString& done)
    {
        const QString folder = withoutSlash(value);
        if (folderProblem(value).isEmpty() && !QFileInfo::exists(folder)) {
            log(which, done + CR);
            return true;
        }
        const QString kept = folderKept(value, flows);
        if (!kept.isEmpty()) {
            log(which, value + QStringLiteral(" is not removed: ") + kept + CR);
            if (recorded(folder, flows) && QFileInfo::exists(folder))
                stayed << value;
            return false;
        }
        if (!DeleteToRecycleBin(folder)) {
            log(which, value + QStringLiteral(" could not be moved to the Trash.") + CR);
            kv::log::error(s(folder + QStringLiteral(" could not be moved to the Trash")));
            stayed << value;
            return false;
        }
        log(which, done + CR);
        return true;
    }

    /// Whether another install still recorded holds @p entry.
    bool heldElsewhere(const QString& flow, const QString& entry) const
    {
        for (const auto& [name, r] : records)
            if (name != flow && r.entries.contains(entry))
                return true;
        return false;
    }

    Firewall& firewall()
    {
        if (!o.firewall)
            o.firewall = std::make_shared<StoreFirewall>();
        return *o.firewall;
    }

    static void deleteRegistry(const QString& what)
    {
        // "user <key>|<value>" or "machine <key>|" (the whole key).
        const QString hive = what.section(u' ', 0, 0);
        const QString rest = what.section(u' ', 1);
        const QString key = rest.section(u'|', 0, 0);
        const QString value = rest.section(u'|', 1);
        // The record is the user's to change, and this runs as root: machine
        // keys go only through the driver step, user values only from our
        // own keys and the Run key.
        if (hive != QLatin1String("user") ||
            !(key.startsWith(QLatin1String("\\Software\\Korvellin\\")) || key == QLatin1String(keys::run)))
            return;
        kv::Registry reg(kv::RootKey::CurrentUser);
        if (value.isEmpty()) {
            reg.deleteKey(s(key));
            return;
        }
        if (!reg.openKey(s(key), false))
            return;
        reg.deleteValue(s(value));
        // An emptied key of ours goes too; the Run key is everybody's.
        const bool empty = reg.getValueNames().empty() && reg.getKeyNames().empty();
        reg.closeKey();
        if (empty && key != QLatin1String(keys::run))
            reg.deleteKey(s(key));
    }

    /// Where an install writes files outside its folder: the only places a
    /// recorded file is taken from (the record is a registry value anyone
    /// with the user's rights can change).
    bool ownFilePlace(const QString& path) const
    {
        const QString r = withoutSlash(rootPaths().root);
        const QString base = r == QLatin1String("/") ? QString() : r;
        const QStringList places = {GetSystemDir(), SystemRootDir() + brand::maker,
                                    o.programsDir.isEmpty() ? GetProgramsDir() : o.programsDir,
                                    o.autostartDir.isEmpty() ? GetAutostartDir() : o.autostartDir};
        for (const QString& place : places)
            if (!place.isEmpty() && inside(path, place))
                return true;
        return withoutSlash(path) == base + QStringLiteral("/usr/lib/cups/backend/dellisor");
    }

    /// Removes what @p flow's install recorded outside its folder, except
    /// what another install still recorded holds, then the record itself.
    /// When the folder was not removed (@p folderGone false) the files of
    /// the install stay too: the record no longer matches what is there.
    void removeRecorded(const QString& flow, Log which, bool folderGone)
    {
        auto it = records.find(flow);
        if (it == records.end())
            return;
        const InstallRecord record = it->second;
        for (const QString& entry : record.entries) {
            if (heldElsewhere(flow, entry))
                continue;
            const QString kind = entry.section(u' ', 0, 0);
            const QString what = entry.section(u' ', 1);
            if (kind == QLatin1String("file") || kind == QLatin1String("autostart") || kind == QLatin1String("shortcut")) {
                if (!folderGone || inside(what, record.folder) || !ownFilePlace(what))
                    continue;
                // The user's own entries are moved as the user, into the
                // user's Trash; root's files only along a path nobody else
                // can change.
                const bool users = kind != QLatin1String("file");
                struct stat st {};
                if (users) {
                    kv::AsAccount rights(invokingAccount());
                    if (::lstat(QFile::encodeName(what).constData(), &st) != 0)
                        continue;
                } else if (::lstat(QFile::encodeName(what).constData(), &st) != 0) {
                    continue;
                }
                const QString unsafe = users ? QString() : pathTrustProblem(what);
                if (!unsafe.isEmpty() || !(users ? MoveToTrashAs(what, invokingAccount()) : MoveToTrash(what))) {
                    log(which, what + QStringLiteral(" could not be moved to the Trash") +
                                   (unsafe.isEmpty() ? QString() : QStringLiteral(": ") + unsafe) + u'.' + CR);
                    stayed << what;
                }
            } else if (kind == QLatin1String("registry")) {
                deleteRegistry(what);
            } else if (kind == QLatin1String("service")) {
                // The boot-time units: the only units installs write.
                const bool removed = what == QLatin1String(gatewayUnitName)    ? removeGatewayUnit()
                                     : what == QLatin1String(databaseUnitName) ? removeDatabaseUnit()
                                                                               : true;
                if (!removed) {
                    log(which, what + QStringLiteral(" could not be removed.") + CR);
                    stayed << what;
                }
            } else if (kind == QLatin1String("certificate")) {
                kv::Registry(kv::RootKey::CurrentUser).deleteKey(s(QLatin1String(trustedPublisherKey) + what));
            } else if (kind == QLatin1String("firewall")) {
                bool removed = false;
                try {
                    removed = firewall().remove(what);
                } catch (const std::exception& e) {
                    kv::log::warning(std::string("firewall: ") + e.what());
                }
                if (!removed) {
                    log(which, QStringLiteral("The firewall entry of ") + what + QStringLiteral(" could not be removed.") + CR);
                    stayed << QStringLiteral("the firewall entry of ") + what;
                }
            }
        }
        InstallRecord::remove(flow);
        // A copy an earlier version kept in the user's hive goes too.
        kv::Registry(kv::RootKey::CurrentUser).deleteKey(s(QLatin1String(installRecordKey) + flow));
        records.erase(flow);
    }

    static void deleteUninstallEntry(const char* key)
    {
        kv::Registry(kv::RootKey::CurrentUser).deleteKey(key);
    }

    static void deleteRunValues(const QStringList& names)
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        if (!reg.openKey(keys::run, false))
            return;
        for (const QString& name : names)
            reg.deleteValue(s(name));
    }

    void removeMenuFolders(const QString& name, Log which)
    {
        QStringList dirs{o.programsDir.isEmpty() ? GetProgramsDir() : o.programsDir, w.startMenuFolder()};
        dirs.removeDuplicates();
        for (const QString& dir : dirs) {
            if (dir.isEmpty())
                continue;
            const QString folder = dir + u'/' + name;
            // The user's own folder: looked at and moved with the user's rights.
            bool there = false;
            {
                kv::AsAccount rights(invokingAccount());
                there = QFileInfo(folder).isDir();
            }
            if (there && !MoveToTrashAs(folder, invokingAccount())) {
                log(which, folder + QStringLiteral(" could not be moved to the Trash.") + CR);
                stayed << folder;
            }
        }
    }

    void resetFolder(Folder which) { w.editFolder(which, defaultFolder(which)); }

    /// Runs a program of an install folder for its own removal step; the
    /// log says when it could not.
    void runFromFolder(const QString& program, const QStringList& arguments, const QString& folder, Log which)
    {
        const QString problem = runProblem(program);
        if (!problem.isEmpty()) {
            log(which, QFileInfo(program).fileName() + QStringLiteral(" not run: ") + problem + CR);
            return;
        }
        const ExecResult r = ExecAndWait(program, arguments, false, folder);
        if (!r.started || r.crashed || r.exitCode != 0)
            log(which, QFileInfo(program).fileName() + QStringLiteral(" failed") + CR);
    }

    /// The gateway's cards that the install prepared are given back, through
    /// the set-up tool in the café folder; only from a folder that is ours
    /// to remove.
    void driverTool(const QString& cafe, const QStringList& flows, Log which)
    {
        if (!IsNT6() || !QFileInfo::exists(cafe + QStringLiteral("snetcfg.exe")) || !folderProblem(cafe).isEmpty())
            return;
        for (const QString& flow : flows) {
            if (!records.count(flow) || withoutSlash(records[flow].folder) != withoutSlash(cafe))
                continue;
            for (const QString& entry : records[flow].entries)
                if (entry.startsWith(QLatin1String("gateway ")))
                    runFromFolder(cafe + QStringLiteral("snetcfg.exe"), {QStringLiteral("undo"), entry.mid(8)}, cafe,
                                  which);
        }
    }

    void removeDriver(Log which)
    {
        kv::Registry reg(kv::RootKey::LocalMachine);
        if (IsWinNT()) {
            reg.deleteKey("\\System\\CurrentControlSet\\Services\\NDISKW");
            const QString driver = GetSystemDir() + QStringLiteral("/Drivers/ndiskw.sys");
            if (QFileInfo::exists(driver))
                log(which, (MoveToTrash(driver) ? QStringLiteral("Driver deleted")
                                                : QStringLiteral("Error deleting driver. You need to login as Administrator")) + CR);
        } else if (currentVersion().platform == Platform::Windows9x) {
            reg.deleteKey("\\System\\CurrentControlSet\\Services\\VxD\\NDISKW");
            const QString driver = GetSystemDir() + QStringLiteral("/NDISKW.VxD");
            if (QFileInfo::exists(driver))
                log(which, (MoveToTrash(driver) ? QStringLiteral("Driver deleted") : QStringLiteral("Error deleting driver")) + CR);
        }
    }

    /// The display manager's automatic logon and session go back to its
    /// own settings, when they are ours.
    void restoreSession()
    {
        std::string text;
        if (kv::readFile(QFile::encodeName(LightDmDisplayManager::dropInPath()).toStdString(), text) &&
            QString::fromStdString(text).startsWith(QStringLiteral("# Written by the Brimwell installer.")))
            MoveToTrash(LightDmDisplayManager::dropInPath());
        if (QFileInfo::exists(LightDmDisplayManager::sessionPath()))
            MoveToTrash(LightDmDisplayManager::sessionPath());
    }

    /// The keys that only the installs (and the database tools they run)
    /// make, deepest first: each goes when "Uninstall all" has left it
    /// without values and keys. A key that still holds something stays, as
    /// does every key of another program.
    static void removeEmptyKeys()
    {
        static const std::pair<kv::RootKey, const char*> kOwnKeys[] = {
            {kv::RootKey::CurrentUser, "\\Software\\Korvellin\\BRW\\Protection"},
            {kv::RootKey::CurrentUser, "\\Software\\Korvellin\\Dellisor\\Agent"},
            {kv::RootKey::CurrentUser, "\\Software\\Korvellin\\Dellisor"},
            {kv::RootKey::CurrentUser, trustedPublisherKey},
            {kv::RootKey::CurrentUser, "\\Software\\Microsoft\\SystemCertificates\\TrustedPublisher"},
            {kv::RootKey::CurrentUser, "\\Software\\Microsoft\\SystemCertificates"},
            {kv::RootKey::CurrentUser, "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvellin"},
            {kv::RootKey::CurrentUser, "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
            {kv::RootKey::CurrentUser, keys::run},
            {kv::RootKey::CurrentUser, "\\Software\\Microsoft\\Windows\\CurrentVersion"},
            {kv::RootKey::CurrentUser, "\\Software\\Microsoft\\Windows"},
            {kv::RootKey::CurrentUser, "\\Software\\Microsoft"},
            {kv::RootKey::LocalMachine, installRecordKey},
            {kv::RootKey::LocalMachine, "\\Software\\Korvellin\\DBServer"},
            {kv::RootKey::LocalMachine, "\\Software\\Korvellin"},
            {kv::RootKey::LocalMachine, "\\Software"},
        };
        for (const auto& [hive, path] : kOwnKeys) {
            try {
                std::string key = path;
                while (key.size() > 1 && key.back() == '\\')
                    key.pop_back();
                kv::Registry reg(hive);
                if (reg.openKeyReadOnly(key) && reg.getKeyNames().empty() && reg.getValueNames().empty())
                    reg.deleteKey(key);
            } catch (const std::exception& e) {
                kv::log::warning(std::string("uninstall: the empty key ") + path + " stays: " + e.what());
            }
        }
    }

    void remoteSupportCleanup()
    {
        KillTask(QStringLiteral("KRemoteSupport.exe"));
        const QString folder = SystemRootDir() + brand::maker + QStringLiteral("/Remote Support");
        if (QFileInfo(folder).isDir())
            DeleteToRecycleBin(folder);
    }

    /// Runs one phase in its guard: a failure ends it with a log line.
    bool phase(Log which, const std::function<void()>& body)
    {
        try {
            body();
            return true;
        } catch (const std::exception& e) {
            kv::log::warning(std::string("uninstall: ") + e.what());
            log(which, QStringLiteral("Uninstall stopped: ") + QString::fromStdString(e.what()) + CR);
            return false;
        }
    }

    // ---- the phases ----

    void cafeServer(const QString& cafe, bool allParts)
    {
        driverTool(cafe, {QStringLiteral("Server"), QStringLiteral("Client")}, Log::Server);
        const bool gone =
            removeFolder(cafe, {QStringLiteral("Server"), QStringLiteral("Client")}, Log::Server, QStringLiteral("Files removed"));
        deleteUninstallEntry(keys::uninstall);
        kv::Registry(kv::RootKey::CurrentUser).deleteKey(keys::cafe);
        log(Log::Server, QStringLiteral("Registry deleted") + CR);
        deleteRunValues({QStringLiteral("KorvellinBrimwell")});
        removeDriver(Log::Server);
        removeRecorded(QStringLiteral("Server"), Log::Server, gone);
        removeMenuFolders(brand::displayName, Log::Server);
        if (allParts)
            removeMenuFolders(kPosName, Log::Server);
        resetFolder(Folder::Cafe);
    }

    void database(const QString& folder)
    {
        KillTask(brand::dbServerProgram);
        kv::Registry reg(kv::RootKey::CurrentUser);
        if (reg.openKey(keys::run, false) && reg.valueExists("Korvellin DBServer AsService") &&
            reg.readBool("Korvellin DBServer AsService") && folderProblem(folder).isEmpty() &&
            records.count(QStringLiteral("DBServer")))
            runFromFolder(folder + brand::dbServerProgram, {QStringLiteral("/uninstall")}, folder, Log::Database);
        reg.closeKey();
        deleteRunValues({kDbName});
        // The key also holds the terminal's connection settings: only the
        // values the install wrote go (InstallPath comes back below).
        const bool gone = removeFolder(folder, {QStringLiteral("DBServer")}, Log::Database, QStringLiteral("Files removed"));
        removeRecorded(QStringLiteral("DBServer"), Log::Database, gone);
        removeMenuFolders(kDbName, Log::Database);
        resetFolder(Folder::Database);
    }

    void client(const QString& cafe)
    {
        restoreSession();
        const bool gone =
            removeFolder(cafe, {QStringLiteral("Client"), QStringLiteral("Server")}, Log::Server, QStringLiteral("Files removed"));
        deleteUninstallEntry(keys::uninstall);
        kv::Registry(kv::RootKey::CurrentUser).deleteKey(keys::cafe);
        log(Log::Server, QStringLiteral("Registry deleted") + CR);
        deleteRunValues({QStringLiteral("KorvellinBrimwellClient"), QStringLiteral("KorvellinBrimwellClientM"),
                         QStringLiteral("KorvellinBrimwellClientL"), QStringLiteral("KorvellinRemoteHost")});
        removeRecorded(QStringLiteral("Client"), Log::Server, gone);
        removeMenuFolders(brand::displayName, Log::Server);
        resetFolder(Folder::Cafe);
    }

    void pointOfSale(const QString& folder, const QString& done)
    {
        const bool gone = removeFolder(folder, {QStringLiteral("POS")}, Log::Server, done);
        deleteUninstallEntry(kPosUninstallKey);
        kv::Registry(kv::RootKey::CurrentUser).deleteKey(keys::pos);
        log(Log::Server, QStringLiteral("Registry deleted") + CR);
        deleteRunValues({QStringLiteral("KorvellinPOS")});
        removeRecorded(QStringLiteral("POS"), Log::Server, gone);
        removeMenuFolders(kPosName, Log::Server);
        resetFolder(Folder::PointOfSale);
        w.setRunEnabled(PagePos, false);
    }

    static void killClientPrograms()
    {
        for (const QString& program : {brand::coreProgram, brand::loginProgram, brand::menuProgram,
                                       QStringLiteral("KRemoteHost.exe")})
            KillTask(program);
    }

    bool refusedWhileRunning(const QString& name)
    {
        if (!IsWindowOpen(name))
            return false;
        showMessage(name + QStringLiteral(" can not be uninstalled while running."));
        return true;
    }
};

bool InstallerFlows::uninstall(WizardController& wizard, Log which)
{
    Removal r(*this, wizard);
    const QString cafe = wizard.folder(Folder::Cafe);
    const QString pos = wizard.folder(Folder::PointOfSale);
    const QString db = wizard.folder(Folder::Database);
    const QString display = brand::displayName;
    const QString done = QStringLiteral(" has been uninstalled ");
    const QString reboot = CR + kThanks + QStringLiteral(" Please reboot.");

    switch (which) {
    case Log::Server: {
        if (r.refusedWhileRunning(display) ||
            !askYesNo(Removal::question(QStringLiteral("Uninstall ") + display + QStringLiteral(" ?"),
                                        {r.folderToRemove(cafe, {QStringLiteral("Server"), QStringLiteral("Client")})})))
            return false;
        bool ok = r.phase(Log::Server, [&] {
            wizard.setLog(Log::Server, QStringLiteral("Uninstalling") + CR);
            r.cafeServer(cafe, false);
            r.log(Log::Server, r.closing(display, display + done + reboot));
            r.log(Log::Uninstall, CR + CR + display + done + CR + kThanks + u' ');
            wizard.setRebootEnabled(PageServer, true);
        });
        r.remoteSupportCleanup();
        return ok;
    }
    case Log::Database: {
        if (!askYesNo(Removal::question(QStringLiteral("Uninstall ") + kDbName + QStringLiteral(" ?"),
                                        {r.folderToRemove(db, {QStringLiteral("DBServer")})})))
            return false;
        return r.phase(Log::Database, [&] {
            wizard.setLog(Log::Database, QStringLiteral("Uninstalling") + CR);
            r.database(db);
            r.log(Log::Database, r.closing(kDbName, kDbName + done + reboot));
            r.log(Log::Uninstall, CR + CR + kDbName + done + CR + kThanks);
            wizard.setRebootEnabled(PageDatabase, true);
        });
    }
    case Log::Client: {
        Removal::killClientPrograms();
        if (!askYesNo(Removal::question(QStringLiteral("Uninstall ") + display + QStringLiteral(" ?"),
                                        {r.folderToRemove(cafe, {QStringLiteral("Client"), QStringLiteral("Server")})})))
            return false;
        bool ok = r.phase(Log::Server, [&] {
            wizard.setLog(Log::Server, QStringLiteral("Uninstalling") + CR);
            r.client(cafe);
            r.log(Log::Server, r.closing(display, display + done + reboot));
            r.log(Log::Uninstall, CR + CR + display + done + CR + kThanks + u' ');
            wizard.setRebootEnabled(PageServer, true);
        });
        r.remoteSupportCleanup();
        return ok;
    }
    case Log::Pos: {
        if (r.refusedWhileRunning(kPosName) ||
            !askYesNo(Removal::question(QStringLiteral("Uninstall ") + kPosName + QStringLiteral(" ?"),
                                        {r.folderToRemove(pos, {QStringLiteral("POS")})})))
            return false;
        return r.phase(Log::Server, [&] {
            wizard.setLog(Log::Server, QStringLiteral("Uninstalling") + CR);
            r.pointOfSale(pos, QStringLiteral("POS files removed"));
            r.log(Log::Server, r.closing(kPosName, kPosName + done + reboot));
            r.log(Log::Uninstall, CR + CR + kPosName + done + CR + kThanks + u' ');
            wizard.setRebootEnabled(PageServer, true);
        });
    }
    case Log::Uninstall:
        break;
    default:
        return false;
    }

    // All parts: one question before anything, naming the database data
    // when it goes too.
    if (r.refusedWhileRunning(display) || r.refusedWhileRunning(kPosName))
        return false;
    const bool withDatabase = wizard.uninstallDatabase;
    QString question = QStringLiteral("Uninstall ") + kPosName + QStringLiteral(", ") + display;
    question += withDatabase ? QStringLiteral(" and ") + kDbName + QStringLiteral(" with its database in ") + db +
                                   QStringLiteral("Database (all its accounts and invoices) ?")
                             : QStringLiteral(" ?");
    QStringList folders = {r.folderToRemove(pos, {QStringLiteral("POS")}),
                           r.folderToRemove(cafe, {QStringLiteral("Server"), QStringLiteral("Client")})};
    if (withDatabase)
        folders << r.folderToRemove(db, {QStringLiteral("DBServer")});
    if (!askYesNo(Removal::question(question, folders)))
        return false;
    KillTask(brand::posProgram);
    bool ok = r.phase(Log::Server, [&] {
        wizard.setLog(Log::Server, QStringLiteral("Uninstalling") + CR);
        r.pointOfSale(pos, QStringLiteral("Files removed"));
        r.log(Log::Server, r.closing(kPosName, kPosName + QStringLiteral(" has been uninstalled.")) + CR);
        r.log(Log::Uninstall, CR + kPosName + QStringLiteral(" has been uninstalled."));
        wizard.setRebootEnabled(PageServer, true);
    });
    ok = r.phase(Log::Server, [&] {
        r.line(Log::Server, QStringLiteral("Uninstalling") + CR);
        r.cafeServer(cafe, true);
        r.log(Log::Server, r.closing(display, display + QStringLiteral(" driver has been uninstalled ") + reboot));
        r.log(Log::Uninstall, CR + display + QStringLiteral(" driver has been uninstalled. "));
        wizard.setRebootEnabled(PageServer, true);
    }) && ok;
    if (withDatabase)
        ok = r.phase(Log::Database, [&] {
            r.line(Log::Database, QStringLiteral("Uninstalling") + CR);
            r.database(db);
            r.log(Log::Database, CR + r.closing(kDbName, kDbName + done + reboot));
            r.log(Log::Uninstall, CR + kDbName + QStringLiteral(" has been uninstalled."));
            wizard.setRebootEnabled(PageDatabase, true);
        }) && ok;
    ok = r.phase(Log::Server, [&] {
        Removal::killClientPrograms();
        r.line(Log::Server, QStringLiteral("Uninstalling") + CR);
        // The café folder the flow started with: the café phase has reset
        // the value to the default by now, which was never installed to.
        r.client(cafe);
        r.log(Log::Server, r.closing(display, display + done + reboot));
        r.log(Log::Uninstall, CR + display + QStringLiteral(" has been uninstalled.") + CR + kThanks + u' ');
        wizard.setRebootEnabled(PageServer, true);
    }) && ok;
    r.remoteSupportCleanup();
    Removal::removeEmptyKeys();
    return ok;
}

} // namespace installer
