/*
 * Runs the installer's flows for the server, point of sale, database server, client and remote
 * support. Each flow works through a Run that holds the wizard, the payload, the folder values and
 * an InstallRecord. Every step it takes adds an entry to that record: registry values, autostart
 * entries, folders, catalogue rows, shortcuts, firewall entries and services. finish() stores the
 * record only on the paths that reach it. Steps throw on failure, and each flow catches the
 * exception, writes its text into the wizard's logs and returns false. Files the invoking user
 * must own are written under kv::AsAccount or handed over by giveToUser.
 */
#include "installer/flows.h"

#include "installer/system.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/registry.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace installer {

namespace {

std::string s(const QString& text) { return text.toStdString(); }
std::string path8(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The wizard's logs separate their lines with a carriage return, so every log text here is joined
// with CR.
const QString CR = QStringLiteral("\r");

/// A step failed in a way that ends the flow; the text says why.
class FlowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Appends v least significant byte first: le32(out, 32) appends the bytes 0x20, 0, 0, 0.
void le32(QByteArray& out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}

/// Gives @p path, made by root in one of our own folders, to the invoking
/// user (under sudo or pkexec): the terminal runs as that user and keeps its
/// data there. A link is never followed.
void giveToUser(const QString& path)
{
    // When invokingAccount gives nothing, the path keeps the owner it was made with. With
    // AT_SYMLINK_NOFOLLOW a link has its own owner changed, not its target's.
    const auto account = invokingAccount();
    if (account && ::fchownat(AT_FDCWD, path8(path).c_str(), account->uid, account->gid, AT_SYMLINK_NOFOLLOW) != 0)
        throw FlowError(s(path + QStringLiteral(" cannot be given to its user")));
}

/// Creates @p folder when it does not exist, one level only (a folder whose
/// parent is missing is not made); true when it exists afterwards.
bool makeFolder(const QString& folder)
{
    // Trailing slashes are trimmed first, so "/a/b//" is checked and made as "/a/b", while a lone
    // "/" is kept. An existing folder is true without any call to mkdir.
    QString f = folder;
    while (f.size() > 1 && f.endsWith(u'/'))
        f.chop(1);
    if (QFileInfo(f).isDir())
        return true;
    return QDir().mkdir(f);
}

/// Makes a per-user folder and its parents; the caller holds the user's
/// rights (kv::AsAccount), so they are the user's.
bool makeUserFolder(const QString& folder)
{
    // cleanPath removes doubled slashes and "." parts before mkpath. The result is true only when
    // the folder is really there afterwards.
    const QString f = QDir::cleanPath(folder);
    return QDir().mkpath(f) && QFileInfo(f).isDir();
}

// For example, "KorvellinBrimwell" becomes "KorvellinBrimwell.desktop" in the autostart folder.
QString autostartName(const QString& value) { return value + QStringLiteral(".desktop"); }

} // namespace

// ---- certificates ----

PublisherCertificate publisherCertificate(const QByteArray& der)
{
    // The thumbprint is the SHA-1 of the DER bytes as 40 upper-case hex digits. The blob holds two
    // parts, each written as three little-endian words followed by bytes: 3, 1, 20 and the hash,
    // then 32, 1, the DER length and the DER. A 1000-byte certificate thus gives a blob of 12 + 20
    // + 12 + 1000 = 1044 bytes.
    PublisherCertificate c;
    const QByteArray sha1 = QCryptographicHash::hash(der, QCryptographicHash::Sha1);
    c.thumbprint = QString::fromLatin1(sha1.toHex().toUpper());
    le32(c.blob, 3);
    le32(c.blob, 1);
    le32(c.blob, quint32(sha1.size()));
    c.blob += sha1;
    le32(c.blob, 32);
    le32(c.blob, 1);
    le32(c.blob, quint32(der.size()));
    c.blob += der;
    return c;
}

// ---- the flows ----

/// One run of a flow: the wizard, the payload writer and what was written.
class InstallerFlows::Run {
public:
    // The payload comes from the options when one is set, otherwise from Payload::self(). The
    // folder values are copied once here, while checkedFolder reads the wizard again.
    Run(InstallerFlows& flows, WizardController& wizard, const QString& flowName)
        : o(flows.options_), w(wizard), resource(nullptr, o.payload ? o.payload : Payload::self())
    {
        record.flow = flowName;
        resource.setResourceCategory(QStringLiteral("EXECUTABLE"));
        folders.cafe = w.folder(Folder::Cafe);
        folders.database = w.folder(Folder::Database);
        folders.pointOfSale = w.folder(Folder::PointOfSale);
        folders.system = GetSystemDir();
        folders.remoteSupport = SystemRootDir() + brand::maker + QStringLiteral("/Remote Support/");
    }

    // A reference to the InstallerFlows' own options, so a firewall made lazily by firewall()
    // stays for later runs.
    FlowOptions& o;
    WizardController& w;
    TResourceExport resource;
    Folders folders;
    // The entries of this run only. Each flow's record is stored by its finish(), and
    // InstallRemoteSupport copies its entries into its caller's record.
    InstallRecord record;

    // Appends the text as it is; line() is the variant that starts a new line first.
    void log(Log which, const QString& text) { w.appendLog(which, text); }
    /// A line of the Finished page's installation log, which the flows'
    /// lines share: each on a line of its own, so that one flow's line does
    /// not run on into the next one's.
    void installationLine(const QString& text) { line(Log::Installation, text + CR); }
    /// @p text on a line of its own, after whatever the log holds.
    void line(Log which, const QString& text)
    {
        // With a log of "Installing ...\r" the text follows directly. With a log of "Done" it is
        // preceded by CR, and an empty log takes the text as it is.
        const QString now = w.log(which);
        log(which, (now.isEmpty() || now.endsWith(CR) ? QString() : CR) + text);
    }

    /// The folder value, checked again: the flows write and run things there.
    QString checkedFolder(Folder which)
    {
        // Any text from folderProblem ends the flow with "<folder>: <problem>".
        const QString folder = w.folder(which);
        const QString problem = folderProblem(folder);
        if (!problem.isEmpty())
            throw FlowError(s(folder + QStringLiteral(": ") + problem));
        return folder;
    }

    void writeString(kv::Registry& reg, const char* key, const char* name, const QString& value)
    {
        // The key is opened with creation allowed. The record names it as "user <key>|<name>".
        if (!reg.openKey(key, true))
            throw kv::RegistryError(std::string("cannot open ") + key);
        reg.writeString(name, s(value));
        record.add(QStringLiteral("registry"), QStringLiteral("user %1|%2").arg(QLatin1String(key), QLatin1String(name)));
    }

    /// The Run value and (with @p desktopFile) its autostart file, each
    /// written only when absent or different.
    void autostart(const QString& name, const QString& program, bool desktopFile = true)
    {
        // The Run value is rewritten only when its stored text differs, but it is recorded either
        // way so that the record lists everything the install relies on.
        kv::Registry reg(kv::RootKey::CurrentUser);
        if (!reg.openKey(keys::run, true))
            throw kv::RegistryError("cannot open the Run key");
        if (reg.tryReadString(s(name)).value_or(std::string()) != s(program))
            reg.writeString(s(name), s(program));
        record.add(QStringLiteral("registry"), QStringLiteral("user %1|%2").arg(QLatin1String(keys::run), name));
        // o.autostartDir overrides the system's autostart folder. With no folder, or with
        // desktopFile false, only the Run value is written.
        const QString dir = o.autostartDir.isEmpty() ? GetAutostartDir() : o.autostartDir;
        if (dir.isEmpty() || !desktopFile)
            return;
        const QString file = dir + u'/' + autostartName(name);
        // Path is the program's own folder, so the program starts in the folder where it is
        // installed.
        const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=") + name +
                             QStringLiteral("\nExec=") + desktopExec({program}) + QStringLiteral("\nPath=") +
                             QFileInfo(program).absolutePath() + QStringLiteral("\nX-GNOME-Autostart-enabled=true\n");
        {
            // The user's own file, made with the user's rights.
            kv::AsAccount rights(invokingAccount());
            std::string old;
            // The file is rewritten only when it cannot be read or its text differs, and its
            // folder is made first with the user's rights.
            if (!kv::readFile(path8(file), old) || old != s(text)) {
                if (!makeUserFolder(dir))
                    throw FlowError(s(dir + QStringLiteral(" cannot be created")));
                const kv::WriteResult r = kv::writeFileAtomic(path8(file), s(text), 0644);
                if (!r)
                    throw FlowError(r.message);
            }
        }
        // The record is root's again.
        record.add(QStringLiteral("autostart"), file);
    }

    void makeFolders(const QString& base, const QStringList& subs)
    {
        // Only the base folder is recorded, and only when it exists afterwards. Subfolders are
        // made one level each, so a parent must precede its children in subs, and their failures
        // are ignored.
        if (makeFolder(base))
            record.add(QStringLiteral("folder"), base);
        for (const QString& sub : subs)
            makeFolder(base + sub);
    }

    /// "C:\Korvellin\<name>" for the default folder: the parents made first.
    void defaultParents(const QString& folder, const QString& tail)
    {
        // Acts only when the folder is exactly <root><maker>/<tail>/, trailing slash included; any
        // other folder is left to the flow. Both levels are made separately because makeFolder
        // never makes parents, and the second call already makes the folder itself.
        const QString maker = SystemRootDir() + brand::maker;
        if (folder != maker + u'/' + tail + u'/')
            return;
        makeFolder(maker);
        makeFolder(maker + u'/' + tail);
    }

    void writeRows(const std::vector<CatalogueRow>& rows)
    {
        // Rows are written in order, and the first one that throws stops the rest.
        for (const CatalogueRow& row : rows)
            writeRow(row);
    }

    RowResult writeRow(const CatalogueRow& row)
    {
        // A damaged payload copy ends the flow. A written row is recorded, and any other outcome
        // is returned without a record entry.
        RowResult r = writeCatalogueRow(resource, row, folders, o.settings);
        if (r.outcome == RowOutcome::Damaged)
            throw FlowError(s(row.file + QStringLiteral(": the installer's copy is damaged")));
        if (r.outcome == RowOutcome::Written)
            record.add(QStringLiteral("file"), r.target);
        return r;
    }

    void unpack(const QString& zip, const QString& into)
    {
        // Refused archive entries are only logged as warnings: the unpack itself never fails the
        // step.
        const UnzipResult u = unzipArchive(zip, into, true, o.settings.maxUnpackedBytes);
        for (const RefusedEntry& e : u.refused)
            kv::log::warning(s(zip + QStringLiteral(": entry ") + e.name + QStringLiteral(" refused: ") + e.reason));
    }

    void shortcut(const QString& menu, const QString& target, const QString& description)
    {
        // o.programsDir overrides the system's programs folder. With neither, the shortcut is
        // silently skipped.
        const QString programs = o.programsDir.isEmpty() ? GetProgramsDir() : o.programsDir;
        if (programs.isEmpty())
            return;
        const QString folder = programs + u'/' + menu;
        QString link;
        {
            // Both the menu folder and the link are made with the user's rights, so the user owns
            // them. An empty link name means CreateShortcut failed.
            kv::AsAccount rights(invokingAccount());
            if (!makeUserFolder(folder))
                throw FlowError(s(folder + QStringLiteral(" cannot be created")));
            link = CreateShortcut(target, folder, description);
            if (link.isEmpty())
                throw FlowError(s(QStringLiteral("the shortcut to ") + target + QStringLiteral(" cannot be written")));
        }
        record.add(QStringLiteral("shortcut"), link);
    }

    /// Writes a payload item that no catalogue row names to @p target with
    /// @p mode; false when the payload does not carry it.
    bool writeItem(const QString& type, const QString& name, const QString& target, mode_t mode)
    {
        // An item missing from the payload is not an error, and false lets the caller skip what
        // depends on it. An item that is present but cannot be loaded ends the flow.
        const Payload& payload = resource.payload();
        const PayloadItem* item = payload.find(type, name);
        if (!item)
            return false;
        const auto bytes = payload.load(*item);
        if (!bytes)
            throw FlowError(s(QStringLiteral("the installer's copy of ") + QFileInfo(target).fileName() +
                              QStringLiteral(" is damaged")));
        const kv::WriteResult w = kv::writeFileAtomic(path8(target), *bytes, mode);
        if (!w)
            throw FlowError(w.message);
        record.add(QStringLiteral("file"), target);
        return true;
    }

    /// Both publisher certificates; false (nothing more written) at the first failure.
    bool certificates()
    {
        // Certificates are stored in the order of publisherCertificateItems, each as the "Blob"
        // value under trustedPublisherKey plus its thumbprint. Any exception is logged and turned
        // into false, and certificates stored before it stay written and recorded.
        try {
            const Payload& payload = resource.payload();
            for (const QString& item : publisherCertificateItems) {
                const PayloadItem* found = payload.find(QLatin1String(publisherCertificateType), item);
                if (!found)
                    throw FlowError(s(item + QStringLiteral(" is not in the installer")));
                const auto bytes = payload.load(*found);
                if (!bytes)
                    throw FlowError(s(item + QStringLiteral(" is damaged")));
                const PublisherCertificate c =
                    publisherCertificate(QByteArray(bytes->data(), qsizetype(bytes->size())));
                kv::Registry reg(kv::RootKey::CurrentUser);
                if (!reg.openKey(s(QLatin1String(trustedPublisherKey) + c.thumbprint), true))
                    throw kv::RegistryError("cannot open the certificate's key");
                reg.writeBinary("Blob", std::string(c.blob.constData(), size_t(c.blob.size())));
                record.add(QStringLiteral("certificate"), c.thumbprint);
            }
            return true;
        } catch (const std::exception& e) {
            kv::log::warning(std::string("certificate not installed: ") + e.what());
            return false;
        }
    }

    Firewall& firewall()
    {
        // The store-backed firewall is made on first use and kept in the options, so every later
        // run of these flows shares it.
        if (!o.firewall)
            o.firewall = std::make_shared<StoreFirewall>();
        return *o.firewall;
    }

    /// Authorises @p program; true when an entry was added. Throws when refused.
    bool allow(const QString& program)
    {
        // The entry is recorded whether or not it was new, so the record lists every program the
        // install relies on.
        const bool added = !firewall().isAuthorised(program);
        if (added)
            firewall().add(program, QFileInfo(program).fileName());
        record.add(QStringLiteral("firewall"), program);
        return added;
    }

    /// The firewall step of a flow: @p program allowed, the result line in
    /// @p which; true unless the firewall refused.
    bool firewallStep(const QString& program, Log which, const QString& displayName)
    {
        // A result line is logged only when an entry is new. A program that was already allowed
        // returns true silently, and a refusal is logged and returns false without ending the
        // flow.
        try {
            if (allow(program))
                log(which, CR + displayName + QStringLiteral(" has been allowed in the Windows Firewall"));
            return true;
        } catch (const std::exception& e) {
            kv::log::warning(std::string("firewall: ") + e.what());
            log(which, CR + displayName + QStringLiteral(" can not be allowed in the Windows Firewall"));
            return false;
        }
    }

    /// Runs @p program of an install folder and waits; the folder is its
    /// working folder. Throws FlowError when it may not run, cannot start,
    /// or ends with a failure.
    /// With @p output, the program's output is returned there, and a
    /// failure's text ends with it.
    void runChecked(const QString& program, const QStringList& arguments, const QString& folder,
                    QString* output = nullptr)
    {
        // runProblem is checked before anything runs. Failures are then reported in this order:
        // not started, crashed, non-zero exit. An exit code of 2 with output "no disk" gives
        // "<program> failed with exit code 2: no disk".
        const QString problem = runProblem(program);
        if (!problem.isEmpty())
            throw FlowError(s(QStringLiteral("not run: ") + problem));
        const ExecResult r = ExecAndWait(program, arguments, false, folder, output);
        const QString said = output && !output->trimmed().isEmpty() ? QStringLiteral(": ") + output->trimmed() : QString();
        if (!r.started)
            throw FlowError(s(QFileInfo(program).fileName() + QStringLiteral(" cannot be started: ") + r.error));
        if (r.crashed)
            throw FlowError(s(QFileInfo(program).fileName() + QStringLiteral(" crashed") + said));
        if (r.exitCode != 0)
            throw FlowError(s(QFileInfo(program).fileName() + QStringLiteral(" failed with exit code ") +
                              QString::number(r.exitCode) + said));
    }

    void finish()
    {
        try {
            // A record that cannot be stored is only logged: the flow's result does not change.
            record.store();
        } catch (const std::exception& e) {
            kv::log::warning(std::string("the install record cannot be written: ") + e.what());
        }
    }
};

// Missing hooks get defaults: detached starts go through startDetachedWithOutput, and stored
// passwords are used as they are.
InstallerFlows::InstallerFlows(FlowOptions options) : options_(std::move(options))
{
    if (!options_.startDetached)
        options_.startDetached = startDetachedWithOutput;
    if (!options_.decodePassword)
        options_.decodePassword = [](const QString& stored) { return stored; };
}

// ---- server ----

namespace {

// makeFolder makes one level only, so each parent is listed before its children: "Files" before
// "Files/In", "Skins" before "Skins/XML".
const QStringList kServerFolders = {
    QStringLiteral("www"),          QStringLiteral("www/Themes"),   QStringLiteral("Pages"),
    QStringLiteral("Language"),     QStringLiteral("Templates"),    QStringLiteral("Files"),
    QStringLiteral("Files/In"),     QStringLiteral("Files/XML"),    QStringLiteral("Files/Images"),
    QStringLiteral("Data"),         QStringLiteral("Sounds"),       QStringLiteral("Skins"),
    QStringLiteral("Skins/Skins"),  QStringLiteral("Skins/XML"),    QStringLiteral("Skins/Images"),
    QStringLiteral("PrintJobFiles"), QStringLiteral("Files/Updates")};

const QString kCertificateFailed =
    QStringLiteral("\rCertificate not installed !  Please install under Administrator account.\r");

// IsWow64 throwing counts as not WOW64, so installDriver falls through to its other checks.
bool isWow64Safe()
{
    try {
        return IsWow64();
    } catch (...) {
        return false;
    }
}

/// A card name as the set-up tool takes it: a plain interface name.
bool plainCardName(const QString& name)
{
    // IFNAMSIZ counts the terminating NUL, so at most 15 characters pass on Linux. A leading '-'
    // would be read as an option. "eth0" passes, while "-h", "..", "a b" and "eth0:1" do not.
    if (name.isEmpty() || name.size() >= IFNAMSIZ || name.startsWith(u'-') || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        return false;
    for (QChar c : name)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || c == u'/' || c == u':')
            return false;
    return true;
}

} // namespace


/// The gateway's packet-filter set-up, done by our set-up tool (carried as
/// the driver tool): every card of the gateway prepared, then the tool's
/// own report read back, so that a card it did not prepare is a failure.
/// Throws FlowError with the reason.
void InstallerFlows::prepareGateway(Run& run, const QString& cafe)
{
    // A problem already found in the settings ends the step before anything runs. Cards come from
    // the settings when given, otherwise from networkCards(). Each card is checked by
    // plainCardName before the tool runs for it, and it is recorded once its prepare has
    // succeeded.
    const QString tool = cafe + QStringLiteral("snetcfg.exe");
    if (!run.o.settings.gatewayCardsProblem.isEmpty())
        throw FlowError(s(run.o.settings.gatewayCardsProblem));
    const QStringList cards = run.o.settings.gatewayCards.isEmpty() ? networkCards() : run.o.settings.gatewayCards;
    if (cards.isEmpty())
        throw FlowError("there is no network card for the gateway");
    for (const QString& card : cards) {
        if (!plainCardName(card))
            throw FlowError(s(QStringLiteral("\"") + card + QStringLiteral("\" is not a network card's name")));
        QString said;
        run.runChecked(tool, {QStringLiteral("prepare"), card}, cafe, &said);
        run.record.add(QStringLiteral("gateway"), card);
    }
    QString status;
    run.runChecked(tool, {QStringLiteral("status")}, cafe, &status);
    // A card is ready when a status line starts with its name followed by " twin " and lacks the
    // no-program note. "eth0 twin eth0b" makes eth0 ready, and the space keeps eth01's line from
    // counting for eth0.
    const QStringList lines = status.split(u'\n', Qt::SkipEmptyParts);
    for (const QString& card : cards) {
        bool ready = false;
        for (const QString& line : lines)
            ready = ready || (line.startsWith(card + QStringLiteral(" twin ")) &&
                              !line.contains(QStringLiteral("(no program on the card)")));
        if (!ready)
            throw FlowError(s(card + QStringLiteral(" is not ready for the gateway: ") +
                              (status.trimmed().isEmpty() ? QStringLiteral("no card is prepared") : status.trimmed())));
    }
    // The same preparation at every start of the machine.
    if (installGatewayUnit(tool, cards))
        run.record.add(QStringLiteral("service"), QLatin1String(gatewayUnitName));
}

// The running server is stopped before its files are rewritten. Point of sale, certificates and
// the driver are attempted along the way, but their failures are only logged and do not fail the
// server flow. Any thrown exception clears serverInstalled, shows its text and returns false
// without storing the record.
bool InstallerFlows::installServer(WizardController& wizard)
{
    Run run(*this, wizard, QStringLiteral("Server"));
    wizard.serverInstalled = false;
    try {
        KillTask(brand::serverProgram);
        wizard.setLog(Log::Server, QStringLiteral("Installing ...") + CR);
        const QString cafe = run.checkedFolder(Folder::Cafe);
        run.record.begin(cafe);
        kv::Registry reg(kv::RootKey::CurrentUser);
        run.writeString(reg, keys::cafe, "InstallPath", cafe);
        run.defaultParents(cafe, brand::product);
        run.autostart(QStringLiteral("KorvellinBrimwell"), cafe + brand::serverProgram);
        run.makeFolders(cafe, kServerFolders);
        // Data/Sessions.KConfig is deleted on every server install, whether or not it exists.
        QFile::remove(cafe + QStringLiteral("Data/Sessions.KConfig"));
        run.writeRows(serverRows());

        // The point of sale runs as a flow of its own, with its own Run and record, and its result
        // only chooses the log line.
        const bool pos = installPos(wizard);
        run.log(Log::Server, CR + brand::maker + QLatin1Char(' ') + brand::posWord +
                                 (pos ? QStringLiteral(" has been installed.")
                                      : QStringLiteral(" has not been installed.")));

        if (!run.certificates())
            run.log(Log::Server, kCertificateFailed);

        installDriver(run, cafe);

        run.shortcut(brand::displayName, cafe + brand::serverProgram, brand::displayName);
        wizard.setRebootEnabled(PageServer, true);
        run.log(Log::Server, CR + brand::displayName + QStringLiteral(" has been installed. Please install DBServer then reboot."));
        wizard.serverInstalled = true;

        // An automatic update writes its extra rows and closes the wizard, skipping the firewall
        // and remote support steps.
        if (wizard.autoUpdateRequested()) {
            run.writeRows(autoUpdateRows());
            run.finish();
            wizard.clickClose();
            return true;
        }
        // When the firewall refuses the server, remote support is not installed, yet the flow
        // still returns true.
        if (wizard.firewallAvailable() && !run.firewallStep(cafe + brand::serverProgram, Log::Server, brand::displayName)) {
            run.finish();
            return true;
        }
        InstallRemoteSupport(wizard, &run.record);
        run.finish();
        return true;
    } catch (const std::exception& e) {
        wizard.serverInstalled = false;
        run.log(Log::Server, CR + QString::fromStdString(e.what()) + CR);
        showMessage(QString::fromStdString(e.what()));
        return false;
    }
}

// The branches are tried in order: WOW64 or NT6, then XP, NT5 or NT, then Windows 9x; otherwise
// nothing is done. Only the first branch catches every failure. In the other two, a registry key
// that cannot be opened throws out to installServer.
void InstallerFlows::installDriver(Run& run, const QString& cafe)
{
    const QString failed = CR + QStringLiteral("Error installing driver") + CR;
    if (isWow64Safe() || IsNT6()) {
        try {
            run.writeRows(driverRows(isWow64Safe() ? DriverVariant::Wow64 : DriverVariant::Nt6x86));
            run.log(Log::Server, CR + QStringLiteral("Driver installation may take up to one minute. Please wait ...") + CR);
            prepareGateway(run, cafe);
            // The tool's result is known: said as it is, as the other rows do.
            run.log(Log::Server, QStringLiteral("Driver installed") + CR);
        } catch (const std::exception& e) {
            kv::log::warning(std::string("driver: ") + e.what());
            run.log(Log::Server, failed + QString::fromStdString(e.what()) + CR);
        }
        return;
    }
    if (IsWinXP() || IsNT5OrLater() || IsWinNT()) {
        // nt4 is true only when IsWinNT holds without XP or NT5, and it selects the "Network"
        // group.
        const bool nt4 = !(IsWinXP() || IsNT5OrLater());
        const char* key = "\\System\\CurrentControlSet\\Services\\NDISKW";
        kv::Registry reg(kv::RootKey::LocalMachine);
        if (!reg.openKey(key, true))
            throw kv::RegistryError("cannot open the driver's service key");
        for (const char* name : {"Type", "Start", "Error Control", "ErrorControl"})
            reg.writeInteger(name, 1);
        reg.writeString("Group", nt4 ? "Network" : "Streams Drivers");
        run.record.add(QStringLiteral("registry"), QStringLiteral("machine %1|").arg(QLatin1String(key)));
        run.log(Log::Server, QStringLiteral("Registry updated") + CR);
        const QString driver = GetSystemDir() + QStringLiteral("/Drivers/ndiskw.sys");
        // An existing ndiskw.sys ends the step before any rows are written.
        if (QFileInfo::exists(driver)) {
            run.log(Log::Server, CR + QStringLiteral("Driver already installed") + CR);
            return;
        }
        try {
            QDir().mkpath(GetSystemDir() + QStringLiteral("/Drivers"));
            run.writeRows(driverRows(DriverVariant::Nt5));
            run.log(Log::Server, QStringLiteral("Driver installed") + CR);
        } catch (const std::exception&) {
            run.log(Log::Server, failed);
        }
        return;
    }
    if (run.w.windows9x()) {
        const char* key = "\\System\\CurrentControlSet\\Services\\VxD\\NDISKW";
        kv::Registry reg(kv::RootKey::LocalMachine);
        if (!reg.openKey(key, true))
            throw kv::RegistryError("cannot open the driver's key");
        reg.writeString("StaticVxD", "NDISKW.VxD");
        run.record.add(QStringLiteral("registry"), QStringLiteral("machine %1|StaticVxD").arg(QLatin1String(key)));
        try {
            const auto rows = driverRows(DriverVariant::Win9x);
            for (const CatalogueRow& row : rows) {
                // System-folder rows are skipped when their file exists. Each written system row
                // logs "Driver installed", while the other rows are always written.
                if (row.folder == Folder::System) {
                    if (QFileInfo::exists(run.folders.path(Folder::System) + u'/' + row.file))
                        continue;
                    QDir().mkpath(GetSystemDir());
                    run.writeRow(row);
                    run.log(Log::Server, CR + QStringLiteral("Driver installed") + CR);
                } else {
                    run.writeRow(row);
                }
            }
        } catch (const std::exception&) {
            run.log(Log::Server, failed);
        }
    }
}

void InstallerFlows::InstallRemoteSupport(WizardController& wizard, InstallRecord* record)
{
    // The folder value comes from the Run's folders, that is SystemRootDir() + maker + "/Remote
    // Support/". Its files are written only when SystemRootDir() is an existing folder, and a
    // firewall failure here is only logged.
    Run run(*this, wizard, QStringLiteral("RemoteSupport"));
    const QString c = SystemRootDir();
    const QString folder = run.folders.remoteSupport;
    if (QFileInfo(c).isDir()) {
        makeFolder(c + brand::maker);
        makeFolder(folder);
        run.writeRows(remoteSupportRows());
    }
    if (wizard.firewallAvailable()) {
        try {
            if (run.allow(folder + QStringLiteral("KRemoteSupport.exe")))
                run.log(Log::Server, CR + brand::maker + QStringLiteral(" Remote Support") +
                                         QStringLiteral(" has been allowed in the Windows Firewall"));
        } catch (const std::exception& e) {
            kv::log::warning(std::string("firewall: ") + e.what());
        }
    }
    // Entries are split at the first space: "firewall /x/KRemoteSupport.exe" becomes type
    // "firewall" and value "/x/KRemoteSupport.exe".
    if (record)
        for (const QString& entry : run.record.entries)
            record->add(entry.section(u' ', 0, 0), entry.section(u' ', 1));
}

// ---- point of sale ----

bool InstallerFlows::installPos(WizardController& wizard)
{
    // Errors before the firewall step are logged in the point-of-sale log, with a line in the
    // server's log, and return false. The firewall step's result does not change the return value.
    Run run(*this, wizard, QStringLiteral("POS"));
    const QString displayName = brand::maker + QLatin1Char(' ') + brand::posWord;
    QString folder;
    try {
        folder = run.checkedFolder(Folder::PointOfSale);
        run.record.begin(folder);
        kv::Registry reg(kv::RootKey::CurrentUser);
        run.writeString(reg, keys::pos, "InstallPath", folder);
        run.defaultParents(folder, brand::posWord);
        run.makeFolders(folder, {QStringLiteral("Language"), QStringLiteral("Templates"), QStringLiteral("Sounds")});
        run.writeRows(pointOfSaleRows());
        if (!run.certificates())
            run.log(Log::Pos, kCertificateFailed);
        run.shortcut(displayName, folder + brand::posProgram, displayName);
        wizard.setRunEnabled(PagePos, true);
        run.log(Log::Pos, CR + displayName + QStringLiteral(" has been installed."));
    } catch (const std::exception& e) {
        kv::log::warning(std::string("point-of-sale install: ") + e.what());
        run.log(Log::Pos, CR + QString::fromStdString(e.what()));
        run.line(Log::Server, QStringLiteral("Error installing ") + displayName + CR);
        return false;
    }
    if (wizard.firewallAvailable())
        run.firewallStep(folder + brand::posProgram, Log::Pos, displayName);
    run.finish();
    return true;
}

// ---- database server ----

namespace {

/// The installation's default database login, beside the server and its
/// schema tool, which read it there. Kept when present: the operator may
/// have changed it before the server's first start.
void writeDatabaseDefaults(InstallerFlows::Run& run, const QString& folder)
{
    // The login is written with mode 0600. A payload without the item leaves the folder without
    // the file.
    const QString target = folder + QStringLiteral("DBServerDefaults.ini");
    if (QFileInfo::exists(target))
        return;
    run.writeItem(QStringLiteral("SETTINGS"), QStringLiteral("DBSERVERDEFAULTS"), target, 0600);
}

} // namespace

// asUnit holds when the folder of the database unit file exists. In that case no autostart file is
// written, and systemd starts the server at boot. databaseInstalled is set only at the end of the
// try, and failures return false without storing the record.
bool InstallerFlows::installDatabase(WizardController& wizard)
{
    Run run(*this, wizard, QStringLiteral("DBServer"));
    const QString displayName = brand::maker + QStringLiteral(" DBServer");
    wizard.databaseInstalled = false;
    QString folder;
    try {
        wizard.setLog(Log::Database, QStringLiteral("Installing ...") + CR);
        folder = run.checkedFolder(Folder::Database);
        run.record.begin(folder);
        kv::Registry reg(kv::RootKey::CurrentUser);
        run.writeString(reg, keys::dbServer, "InstallPath", folder);
        run.defaultParents(folder, QStringLiteral("DBServer"));
        const QString server = folder + brand::dbServerProgram;
        const QString configurator = folder + brand::dbConfiguratorProgram;
        // The server starts with the machine where systemd runs it: the
        // user's logon cannot start it (its cluster belongs to the
        // database's account, its folder to root). The Run value stays.
        const bool asUnit = QFileInfo(QFileInfo(databaseUnitPath()).absolutePath()).isDir();
        run.autostart(displayName, server, !asUnit);
        run.makeFolders(folder, {QStringLiteral("Database")});
        const auto rows = databaseServerRows();
        // The server's program row is written only while no server runs, and the configurator is
        // stopped before its own row is rewritten. rows.at throws when the list is shorter than
        // the index.
        if (!IsProcessRunning(brand::dbServerProgram))
            run.writeRow(rows.at(0));
        writeDatabaseDefaults(run, folder);
        if (IsProcessRunning(brand::dbConfiguratorProgram))
            KillTask(brand::dbConfiguratorProgram);
        run.writeRow(rows.at(1));
        // Started at boot as root, the server takes the terminal's login
        // from the settings of the user the install is made for.
        const auto user = invokingAccount() ? invokingUser() : std::nullopt;
        if (asUnit && installDatabaseUnit(server, folder, user ? user->name : QString()))
            run.record.add(QStringLiteral("service"), QLatin1String(databaseUnitName));
        run.shortcut(displayName, server, displayName);
        wizard.setRebootEnabled(PageDatabase, true);
        if (!reg.openKey(keys::run, true))
            throw kv::RegistryError("cannot open the Run key");
        // The AsService value is always written false under the Run key, and is recorded there.
        reg.writeBool("Korvellin DBServer AsService", false);
        run.record.add(QStringLiteral("registry"),
                       QStringLiteral("user %1|Korvellin DBServer AsService").arg(QLatin1String(keys::run)));

        const bool wasRunning = IsProcessRunning(brand::dbServerProgram);
        // What the server says goes beside it, so that a server that stops
        // at once (no PostgreSQL, say) tells the install why.
        const QString serverLog = folder + QStringLiteral("KDBServer.log");
        qint64 serverPid = 0;
        // Only a server not already running is started: through its unit when systemd runs,
        // otherwise detached with its output in KDBServer.log. The old log is removed first, so
        // lastLineOf reports this start. With the unit, serverPid stays 0.
        if (!wasRunning) {
            const QString problem = runProblem(server);
            if (!problem.isEmpty())
                throw FlowError(s(QStringLiteral("not run: ") + problem));
            bool started = false;
            QFile::remove(serverLog);
            if (asUnit && systemdRuns()) {
                started = startDatabaseUnit();
            } else {
                serverPid = run.o.startDetached(server, folder, serverLog);
                started = serverPid > 0;
            }
            if (!started)
                throw FlowError(s(brand::dbServerProgram + QStringLiteral(" cannot be started")));
        }
        // The configurator needs the server: it starts once the port answers.
        bool serverEnded = false;
        // serverEnded lets a stopped server be told apart from one that is only slow to answer.
        // Both messages end with the last line of the server's log.
        if (!waitForPort(run.o.databasePort, run.o.databaseWaitMs, serverPid, &serverEnded)) {
            if (serverEnded)
                throw FlowError(s(brand::dbServerProgram + QStringLiteral(" has stopped") + lastLineOf(serverLog)));
            throw FlowError(s(QStringLiteral("%1 does not answer on port %2").arg(brand::dbServerProgram).arg(run.o.databasePort) +
                              lastLineOf(serverLog)));
        }
        run.installationLine(QStringLiteral("Configuring database ..."));
        // A server started just now may still be setting itself up after
        // its port opens; its configurator then fails and is run again
        // until the wait for the server is over.
        const QDeadlineTimer configured(run.o.databaseWaitMs);
        // The deadline starts only once the port answers, so with databaseWaitMs at 30000 the flow
        // waits up to 30 s for the port and then retries for up to 30 s more, once a second. A
        // server that was already running gets a single attempt.
        while (true) {
            try {
                run.runChecked(configurator, {QStringLiteral("/silent")}, folder);
                break;
            } catch (const FlowError&) {
                if (wasRunning || configured.hasExpired())
                    throw;
                BusyWait(1000);
            }
        }
        run.log(Log::Database, displayName + (wasRunning ? QStringLiteral(" has been configured. Please reboot.")
                                                         : QStringLiteral(" has been installed. Please reboot.")));
        wizard.databaseInstalled = true;
    } catch (const std::exception& e) {
        kv::log::warning(std::string("database-server install: ") + e.what());
        run.log(Log::Database, QString::fromStdString(e.what()) + CR);
        run.line(Log::Server, QStringLiteral("Error installing ") + displayName + CR);
        return false;
    }
    // The firewall step's result does not change the return value, and the record is stored after
    // it.
    if (wizard.firewallAvailable())
        run.firewallStep(folder + brand::dbServerProgram, Log::Database, displayName);
    run.finish();
    return true;
}

// ---- client ----

namespace {

// Parents precede their children here too, because makeFolder makes one level only.
const QStringList kClientFolders = {
    QStringLiteral("Language"),    QStringLiteral("Files"),         QStringLiteral("Files/In"),
    QStringLiteral("Files/XML"),   QStringLiteral("Files/Images"),  QStringLiteral("Data"),
    QStringLiteral("Sounds"),      QStringLiteral("Skins"),         QStringLiteral("Skins/Skins"),
    QStringLiteral("Skins/Browser"), QStringLiteral("Skins/XML"),   QStringLiteral("Skins/Images")};

} // namespace

namespace {

/// The print monitor's device gate where cupsd runs its backends: root's,
/// mode 0700, so that cupsd runs it as root. Nothing without CUPS.
void installPrintBackend(InstallerFlows::Run& run)
{
    // The folder lies below rootPaths().root. Without it the print backend is skipped and only a
    // log line says so, and a payload without the backend leaves it out silently.
    const QString folder = QDir(rootPaths().root).filePath(QStringLiteral("usr/lib/cups/backend"));
    if (!QFileInfo(folder).isDir()) {
        run.log(Log::Client, CR + QStringLiteral("CUPS is not installed: print jobs are not held"));
        return;
    }
    const QString target = folder + QStringLiteral("/dellisor");
    if (!run.writeItem(QStringLiteral("EXECUTABLE"), QStringLiteral("DELLISORBACKEND"), target, 0700))
        return;
    // The owner is changed only when running as root; otherwise the file keeps its writer's owner.
    if (::geteuid() == 0 && ::chown(path8(target).c_str(), 0, 0) != 0)
        throw FlowError(s(target + QStringLiteral(" cannot be given to root")));
}

/// The payment terminal serves PayPal's returns on port 83: it gets the
/// right to bind that port, and nothing more.
void grantCallbackPort(InstallerFlows::Run& run, const QString& program)
{
    // setcap is looked for on the PATH first, then in /usr/sbin and /sbin. Every failure is only
    // logged, so the client flow goes on without the port right.
    QString setcap = QStandardPaths::findExecutable(QStringLiteral("setcap"));
    if (setcap.isEmpty())
        setcap = QStandardPaths::findExecutable(QStringLiteral("setcap"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    QString why;
    if (setcap.isEmpty()) {
        why = QStringLiteral("setcap is not installed");
    } else {
        // The capability lets the program bind ports below 1024, such as 83, without running as
        // root.
        const ExecResult r = ExecAndWait(setcap, {QStringLiteral("cap_net_bind_service=+ep"), program}, false);
        if (!r.started || r.crashed || r.exitCode != 0)
            why = r.started ? QStringLiteral("setcap failed") : r.error;
    }
    if (!why.isEmpty())
        run.log(Log::Client, CR + QFileInfo(program).fileName() + QStringLiteral(" cannot serve PayPal's returns on port 83: ") + why);
}

/// A name of a terminal file as the payload carries it: a relative path
/// below the program folder.
bool terminalFileName(const QString& name)
{
    // "www/index.html" passes. "/etc/x", "../x", "a//b" (an empty part) and "a\\b" do not.
    if (name.isEmpty() || name.startsWith(u'/') || name.contains(u'\\'))
        return false;
    for (const QString& part : name.split(u'/'))
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    for (QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

/// What Kiostar.exe reads beside itself: its customer pages (www/) and
/// ticket templates (Templates/), and the installation's default database
/// login when there is none yet. The folders it writes, XML/ and Data/,
/// and its copy of the login belong to the user the install is for, who
/// runs the terminal.
void installTerminalFiles(InstallerFlows::Run& run, const QString& cafe)
{
    // Items are matched on terminalFileType without regard to case. One unusable name ends the
    // step, even after earlier items have been written. Each target's parent must exist or lie one
    // level below an existing folder, because makeFolder makes one level only.
    for (const PayloadItem& item : run.resource.payload().items()) {
        if (item.type.compare(QLatin1String(terminalFileType), Qt::CaseInsensitive) != 0)
            continue;
        if (!terminalFileName(item.name))
            throw FlowError(s(QStringLiteral("the installer's terminal file \"") + item.name +
                              QStringLiteral("\" has an unusable name")));
        const QString target = cafe + item.name;
        if (!makeFolder(QFileInfo(target).absolutePath()))
            throw FlowError(s(QFileInfo(target).absolutePath() + QStringLiteral(" cannot be created")));
        run.writeItem(item.type, item.name, target, 0644);
    }
    const QString login = cafe + QStringLiteral("DBServerDefaults.ini");
    // The login is handed to the user only when it was written just now; an existing file keeps
    // its owner.
    if (!QFileInfo::exists(login) &&
        run.writeItem(QStringLiteral("SETTINGS"), QStringLiteral("DBSERVERDEFAULTS"), login, 0600))
        giveToUser(login);
    // XML and Data are made if needed and handed to the user on every run, even when they already
    // exist.
    for (const char* sub : {"XML", "Data"}) {
        const QString folder = cafe + QLatin1String(sub);
        if (!makeFolder(folder))
            throw FlowError(s(folder + QStringLiteral(" cannot be created")));
        giveToUser(folder);
    }
}

} // namespace

/// The payment terminal's parts beyond its program file.
void InstallerFlows::terminalParts(Run& run, const QString& cafe)
{
    // Kiostar.exe is present only when the client rows wrote it. The print backend is attempted in
    // any case.
    if (QFileInfo::exists(cafe + QStringLiteral("Kiostar.exe"))) {
        installTerminalFiles(run, cafe);
        grantCallbackPort(run, cafe + QStringLiteral("Kiostar.exe"));
    }
    installPrintBackend(run);
}

bool InstallerFlows::installClient(WizardController& wizard)
{
    Run run(*this, wizard, QStringLiteral("Client"));
    wizard.clientInstalled = false;

    // A running client is only stopped by its administrator.
    const QStringList guarded = {brand::coreProgram, brand::loginProgram, brand::menuProgram,
                                 QStringLiteral("KRemoteHost.exe")};
    // Only when a guarded program runs is the password asked for. With no stored password the
    // programs are stopped without a prompt.
    bool running = false;
    for (const QString& program : guarded)
        running = running || IsProcessRunning(program);
    if (running) {
        auto stored = [&] {
            kv::Registry reg(kv::RootKey::CurrentUser);
            if (!reg.openKeyReadOnly(keys::cafe))
                return QString();
            return options_.decodePassword(
                QString::fromStdString(reg.tryReadString("ContextID").value_or(std::string())));
        };
        if (!stored().isEmpty()) {
            // Without an askPassword hook the answer is empty, so a stored password can never be
            // matched and the flow stops.
            const QString answer =
                options_.askPassword ? options_.askPassword(brand::product + QStringLiteral(" is running"),
                                                            QStringLiteral("Please enter Client Administrator password to continue"))
                                     : QString();
            if (!sameSecret(answer, stored())) {
                showMessage(QStringLiteral("Incorrect password. Please type password specified in Server > Setup > "
                                           "Employees > Client Administrator password field."));
                return false;
            }
        }
        // KPrintAgent.exe is stopped as well, and the optional pause follows the stops.
        for (const QString& program : guarded + QStringList{QStringLiteral("KPrintAgent.exe")})
            KillTask(program);
        if (options_.clientPauseMs > 0)
            BusyWait(options_.clientPauseMs);
    }

    const QString display = brand::displayName;
    try {
        kv::Registry reg(kv::RootKey::CurrentUser);
        if (!reg.openKey(keys::printAgent, true))
            throw kv::RegistryError("cannot open the print agent's key");
        // An existing PrintAgentPlugin value is kept as it is; only a missing one is set to true
        // and recorded.
        if (!reg.valueExists("PrintAgentPlugin")) {
            reg.writeBool("PrintAgentPlugin", true);
            run.record.add(QStringLiteral("registry"),
                           QStringLiteral("user %1|PrintAgentPlugin").arg(QLatin1String(keys::printAgent)));
        }
        const QString cafe = run.checkedFolder(Folder::Cafe);
        run.record.begin(cafe);
        run.writeString(reg, keys::cafe, "InstallPath", cafe);
        run.defaultParents(cafe, brand::product);
        run.autostart(QStringLiteral("KorvellinBrimwellClient"), cafe + brand::coreProgram);
        run.autostart(QStringLiteral("KorvellinBrimwellClientM"), cafe + brand::menuProgram);
        run.autostart(QStringLiteral("KorvellinBrimwellClientL"), cafe + brand::loginProgram);
        run.makeFolders(cafe, kClientFolders);
        run.writeRows(clientRows());
        terminalParts(run, cafe);
        run.shortcut(display, cafe + brand::loginProgram, display);
        wizard.setRunEnabled(PageClient, true);
        run.log(Log::Client, CR + QStringLiteral("Adding Windows Firewall rules"));
        run.installationLine(QStringLiteral("Adding Windows Firewall rules"));
        InstallRemoteSupport(wizard, &run.record);

        // Only the core program's new entry produces the success line. The first refusal stops the
        // loop and ends the flow with false: clientInstalled stays false and the record is not
        // stored.
        if (wizard.firewallAvailable()) {
            try {
                bool first = true;
                for (const QString& program : {brand::coreProgram, brand::loginProgram, brand::menuProgram,
                                               QStringLiteral("KRemoteHost.exe"), QStringLiteral("Kiostar.exe")}) {
                    const bool added = run.allow(cafe + program);
                    if (first && added)
                        run.log(Log::Client, CR + display + QStringLiteral(" has been allowed in the Windows Firewall"));
                    first = false;
                }
            } catch (const std::exception& e) {
                kv::log::warning(std::string("firewall: ") + e.what());
                run.log(Log::Client, CR + display + QStringLiteral(" can not be allowed in the Windows Firewall"));
                return false;
            }
        }

        const QString ini = cafe + QStringLiteral("BRW.ini");
        {
            // The value is written with the installer's own rights. A failed sync ends the flow
            // before clientInstalled is set.
            QSettings settings(ini, QSettings::IniFormat);
            settings.setValue(QStringLiteral("BRWCore/CU"), GetNetworkUserName());
            settings.sync();
            if (settings.status() != QSettings::NoError)
                throw FlowError(s(ini + QStringLiteral(" cannot be written")));
        }
        run.record.add(QStringLiteral("file"), ini);
        // The client counts as installed before the video driver. A driver failure is only logged.
        wizard.clientInstalled = true;

        run.log(Log::Client, CR + QStringLiteral("Installing video driver"));
        run.installationLine(QStringLiteral("Installing video driver"));
        wizard.showAutologonPanel(GetCurrentUserName());
        try {
            const QString video = cafe + QStringLiteral("Files/VideoDriver/");
            // The archive is unpacked into Files/VideoDriver/, and Install.bat runs with that
            // folder as its working folder.
            makeFolder(video);
            run.unpack(cafe + QStringLiteral("Files/VideoDriver.zip"), video);
            run.runChecked(video + QStringLiteral("Install.bat"), {}, video);
        } catch (const std::exception& e) {
            // The client itself is in place; the driver's failure is said as it is.
            kv::log::warning(std::string("video driver: ") + e.what());
            run.log(Log::Client, CR + QStringLiteral("Video driver not installed: ") + QString::fromStdString(e.what()));
        }
        run.log(Log::Client, CR + display + QStringLiteral(" has been installed."));

        // A wldlog.dll in either folder is renamed to wldlog-.dll. A failed rename is not checked.
        for (const char* folder : {"Program Files (x86)/Windows Live/Contacts/", "Program Files/Windows Live/Contacts/"}) {
            const QString base = SystemRootDir() + QLatin1String(folder);
            if (QFileInfo::exists(base + QStringLiteral("wldlog.dll")))
                QFile::rename(base + QStringLiteral("wldlog.dll"), base + QStringLiteral("wldlog-.dll"));
        }
        run.finish();
        return true;
    } catch (const std::exception& e) {
        wizard.clientInstalled = false;
        run.log(Log::Client, CR + QString::fromStdString(e.what()) + CR);
        showMessage(QString::fromStdString(e.what()));
        return false;
    }
}

} // namespace installer
