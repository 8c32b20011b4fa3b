#pragma once
// The install flows behind the wizard's Install buttons: server, client,
// database server and point of sale, with the remote-support step they share.
// Every effect lands below the root prefix (rootPaths()) or in the registry
// store, so tests run them in a temporary folder with the stand-in programs.
//
// Failures are reported as they are: a flow that stops early says why in its
// page's log and returns false; it never reports "installed" after a failed
// step. A successful install records what it wrote under
// \Software\Korvellin\Installer\<flow> (see InstallRecord) for the uninstall.

#include "installer/catalogue.h"
#include "installer/wizard.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace installer {

/// The firewall's list of authorised programs.
class Firewall {
public:
    virtual ~Firewall() = default;
    /// True when @p program (a full path) is authorised; any error counts as false.
    virtual bool isAuthorised(const QString& program) = 0;
    /// Authorises @p program under @p name, enabled. Throws std::runtime_error
    /// when the entry cannot be made.
    virtual void add(const QString& program, const QString& name) = 0;
    /// Withdraws @p program's authorisation; true when it is no longer
    /// authorised afterwards.
    virtual bool remove(const QString& program) { return !isAuthorised(program); }
};

/// The firewall store: one "<path>\t<name>" line per authorised program in
/// "<root>/var/lib/korvellin/firewall/authorised" (replaced atomically),
/// realised with nftables: the table "inet korvellin" accepts the known
/// ports of the authorised programs (portsOf), replaced as a whole on each
/// change. @p nft is the command that runs nft (a test runs it inside a
/// network namespace); empty: the store alone.
class StoreFirewall : public Firewall {
public:
    explicit StoreFirewall(QStringList nft = {QStringLiteral("nft")});
    bool isAuthorised(const QString& program) override;
    void add(const QString& program, const QString& name) override;
    bool remove(const QString& program) override;

    static QString storePath();
    /// The TCP ports a program of this file name serves.
    static QList<int> portsOf(const QString& programName);
    /// The nft script for the given authorised programs.
    static QString ruleset(const QStringList& programs);

private:
    QStringList nft_;
};

/// The two code-signing certificates of our publisher, as the payload
/// carries them (DER), and their registry form.
struct PublisherCertificate {
    QString thumbprint;   ///< 40 upper-case hex digits of the SHA-1 of the DER
    QByteArray blob;      ///< serialized store form: SHA-1 property, then the certificate
};
/// Serialized store form of one DER certificate: property records
/// (u32 id, u32 reserved = 1, u32 length, data), the SHA-1 hash first
/// (id 3), then the encoded certificate (id 32), little-endian.
PublisherCertificate publisherCertificate(const QByteArray& der);
inline constexpr const char* trustedPublisherKey =
    "\\Software\\Microsoft\\SystemCertificates\\TrustedPublisher\\Certificates\\";

/// What one successful install wrote, for the uninstall: the folder it
/// installed to and every entry it made, one per line in Entries:
/// "folder <path>", "file <path>", "registry <hive> <key>|<value>",
/// "autostart <path>", "shortcut <path>", "firewall <path>",
/// "certificate <thumbprint>", "gateway <card>" (a card prepared for the
/// gateway), "service <unit>" (the boot-time unit of those cards).
struct InstallRecord {
    QString flow;            ///< "Server", "Client", "DBServer", "POS"
    QString folder;
    QStringList entries;
    /// Set by begin(): every entry but the files inside the folder is
    /// stored as soon as it is added, so a stopped install is on record.
    bool storeEachEntry = false;
    /// The flow starts writing to @p installFolder: the entries of an
    /// earlier record of the same folder are kept, and the record is stored.
    void begin(const QString& installFolder);
    void add(const QString& kind, const QString& what);
    /// Written under \Software\Korvellin\Installer\<flow> of a hive only
    /// the acting account can change: the machine hive when run as root (the
    /// invoking user's hive is that user's to edit, so it is never believed
    /// for what root removes), else the user's own.
    void store() const;
    static InstallRecord load(const QString& flow);
    static void remove(const QString& flow);
};
inline constexpr const char* installRecordKey = "\\Software\\Korvellin\\Installer\\";

/// Why running @p program as root would be unsafe: a link on its way, or a
/// folder on its way (below the root prefix) or the file itself that is not
/// owned by root or this user, or can be written by group or others. Empty
/// when it is safe.
QString runProblem(const QString& program);

struct FlowOptions {
    std::shared_ptr<const Payload> payload;   ///< null: the program's own
    InstallerSettings settings;
    std::shared_ptr<Firewall> firewall;        ///< null: StoreFirewall
    QString programsDir;                       ///< empty: GetProgramsDir()
    QString autostartDir;                      ///< empty: GetAutostartDir()
    /// Starts a program detached in its folder (the database server), its
    /// output and errors appended to @p outputFile; its process id, 0 when
    /// it did not start.
    std::function<qint64(const QString& program, const QString& folder, const QString& outputFile)> startDetached;
    int databasePort = 12010;                  ///< the server waited for after its start
    int databaseWaitMs = 60000;
    int clientPauseMs = 2000;                  ///< after ending the client programs
    /// Asks for the client administrator password; the answer (empty when
    /// cancelled).
    std::function<QString(const QString& caption, const QString& prompt)> askPassword;
    /// Decodes the stored client administrator password.
    std::function<QString(const QString& stored)> decodePassword;
};

class InstallerFlows : public InstallFlows {
public:
    explicit InstallerFlows(FlowOptions options = {});
    bool installServer(WizardController& wizard) override;
    bool installDatabase(WizardController& wizard) override;
    bool installClient(WizardController& wizard) override;
    bool installPos(WizardController& wizard) override;
    /// The uninstall flows (uninstall.h): the page's log names the flow.
    bool uninstall(WizardController& wizard, Log log) override;

    /// The remote-support files and their firewall entry. Throws when a
    /// file cannot be written.
    void InstallRemoteSupport(WizardController& wizard, InstallRecord* record = nullptr);

    class Run;
    class Removal;

private:
    void installDriver(Run& run, const QString& cafe);
    void prepareGateway(Run& run, const QString& cafe);
    void terminalParts(Run& run, const QString& cafe);
    FlowOptions options_;
};

/// The boot-time unit of the driver step. A prepared card's twin and pass
/// programs do not survive a restart, so this systemd unit runs the set-up
/// tool's "prepare CARD" for every card once the network is up, before
/// anybody logs on (the gateway's host starts in the user's session).
/// It lives in "<root>/etc/systemd/system" and is enabled with a link in
/// multi-user.target.wants, as "systemctl enable" makes it.
inline constexpr const char* gatewayUnitName = "quorlen-setup.service";
QString gatewayUnitPath();
/// The enabling link in multi-user.target.wants.
QString gatewayUnitLink();
/// The unit's text: one ExecStart line "<tool> prepare <card>" per card,
/// each argument quoted for systemd where it must be.
QString gatewayUnitText(const QString& tool, const QStringList& cards);
/// Writes and enables the unit; false (nothing written) when systemd's unit
/// folder does not exist. Throws std::runtime_error when it cannot be
/// written, or when @p tool's path holds a quote or a backslash (systemd
/// starts no such program).
bool installGatewayUnit(const QString& tool, const QStringList& cards);
/// Disables the unit and moves it to the Trash when it is the one the
/// installer wrote; true when no unit of ours is left.
bool removeGatewayUnit();
/// One argument of a unit's command line as systemd reads it back: "%"
/// doubled, and "$" too except in the @p program (the first word, where
/// systemd replaces no variables); double-quoted (with "\" and "\"" escaped)
/// when it holds a blank, a quote, a backslash or ";".
QString systemdArgument(const QString& argument, bool program = false);

/// The database server's boot-time unit: the database server starts with
/// the machine, not with somebody's logon (its cluster belongs to the
/// database's account and its folder to root, so a user's autostart cannot
/// start it). Enabled like the gateway's unit; "systemctl start" starts it
/// at once when systemd runs the machine.
inline constexpr const char* databaseUnitName = "korvellin-dbserver.service";
QString databaseUnitPath();
/// The unit's text: @p server run in @p folder, started again when it fails.
/// With @p terminalUser the server takes the terminal's login from that
/// account's settings (the unit runs as root, whose own are not the
/// terminal's).
QString databaseUnitText(const QString& server, const QString& folder, const QString& terminalUser = {});
/// Writes and enables the unit; false (nothing written) without systemd's
/// unit folder. Throws as installGatewayUnit does.
bool installDatabaseUnit(const QString& server, const QString& folder, const QString& terminalUser = {});
/// Starts the unit now; true when systemd started it (or no systemd runs).
bool startDatabaseUnit();

/// Starts @p program detached in @p folder, its output and errors appended
/// to @p outputFile; its process id, 0 when it did not start.
qint64 startDetachedWithOutput(const QString& program, const QString& folder, const QString& outputFile);
/// Waits up to @p ms until @p port on the loopback takes connections. With
/// @p pid, stops as soon as that process has ended (a server that failed
/// opens no port later) and sets @p ended.
bool waitForPort(int port, int ms, qint64 pid = 0, bool* ended = nullptr);
/// ": " and the last line of text in @p file; empty when it holds none.
QString lastLineOf(const QString& file);
/// Stops and disables the unit and moves it to the Trash when it is ours;
/// true when no unit of ours is left.
bool removeDatabaseUnit();
/// True when systemd runs the machine the installer works on (the root
/// prefix is "/").
bool systemdRuns();

/// The network cards of this network namespace the gateway can work on:
/// every Ethernet card but loopback, TUN/TAP devices (the gateway's own
/// twins among them) and bridges, in the system's order.
QStringList networkCards();

/// Compares two texts in time that does not depend on where they differ.
bool sameSecret(const QString& a, const QString& b);

} // namespace installer
