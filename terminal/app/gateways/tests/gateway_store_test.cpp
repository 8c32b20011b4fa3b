// The gateway records and their file: round trip, the format's bytes, sealed
// secrets, older plain files, damaged files.

#include "kiostar/gateways/gateways.h"

#include "kv/atomic_file.h"
#include "kv/secretbox.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kiostar;

namespace {

// Every field is filled, and several values contain '+', '=' and '&'; later tests search the
// file's bytes for these exact strings. GatewayName comes from GatewayChoices().at(id), so an id
// beyond the list throws std::out_of_range. Only record number 2 gets AddConfigField, so the two
// records of a test differ in more than their number.
GatewayRecord record(int number, int id, const QString& user, const QString& password)
{
    GatewayRecord r;
    r.GatewayNumber = number;
    r.GatewayID = id;
    r.GatewayName = GatewayChoices().at(id);
    r.CurrencyCode = "USD";
    r.Username = user;
    r.Password = password;
    r.PayPalMode = 3;
    r.PayPalPort = "83";
    r.Certificate = "/etc/kiosk/cert.pem";
    r.CertificatePass = "cert+pass=word&1";
    r.AddSpecialField = true;
    r.SpecialField = "Partner=PayPal=x";
    r.AddConfigField = number == 2;
    r.ConfigField = "TerminalId=001";
    r.ChangeGateway = false;
    r.ChangeGatewayURL = "";
    r.GatewayEnabled = true;
    return r;
}

// Members initialise in declaration order, so dir must stand first: path and the SecretBox key
// file (secret.key) both live in it, and store uses path and box. Each test gets a fresh folder.
struct StoreTest : ::testing::Test {
    kv::test::TempDir dir{"gateway-store"};
    std::string path = dir.file("KiostarGateways.KConfig");
    std::shared_ptr<kv::SecretBox> box = std::make_shared<kv::SecretBox>(dir.file("secret.key"));
    GatewayStore store{QString::fromStdString(path), box};

    // Lists the files in the test folder whose names match "*.bad-*". The tests expect a damaged
    // file to be moved aside under such a name.
    std::vector<std::string> keptAside() const
    {
        std::vector<std::string> out;
        for (const QString& n : QDir(QString::fromStdString(dir.path())).entryList({"*.bad-*"}, QDir::Files))
            out.push_back(n.toStdString());
        return out;
    }
};

} // namespace

TEST(GatewayTable, SaveReplacesByNumberAndLooksUpByNumber)
{
    GatewayTable t;
    t.save(record(1, 2, "first", "p1"));
    t.save(record(2, 2, "backup", "p2"));
    // Saving number 1 again replaces the earlier primary. The list becomes [2 backup, 1 second],
    // so the replaced record is removed and the new one appended, not updated in place.
    t.save(record(1, 2, "second", "p3"));
    ASSERT_EQ(t.records().size(), 2u);
    // The newer primary stands at the end.
    EXPECT_EQ(t.records()[0].GatewayNumber, 2);
    EXPECT_EQ(t.records()[1].Username, "second");
    // Same GatewayID on both: the backup's credentials come by number.
    EXPECT_EQ(t.byNumber(2)->Username, "backup");
    EXPECT_EQ(t.byNumber(1)->Username, "second");
    // Both records have GatewayID 2. firstById returns the one that now stands first in the list,
    // which is the backup.
    EXPECT_EQ(t.firstById(2)->Username, "backup");
    EXPECT_EQ(t.byNumber(3), nullptr);

    EXPECT_TRUE(t.setEnabled(2, false));
    EXPECT_FALSE(t.byNumber(2)->GatewayEnabled);
    EXPECT_TRUE(t.byNumber(1)->GatewayEnabled);
    // setEnabled reports false when no record has that number.
    EXPECT_FALSE(t.setEnabled(3, true));
}

TEST(GatewayTable, InitialSetupCheck)
{
    GatewayTable t;
    // The check passes only once a record number 1 with a non-empty Username exists. A backup
    // alone is not enough.
    EXPECT_FALSE(t.InitialGatewaySetupCheck());
    t.save(record(2, 5, "backup", "p"));
    EXPECT_FALSE(t.InitialGatewaySetupCheck());
    GatewayRecord primary = record(1, 5, "", "p");
    t.save(primary);
    EXPECT_FALSE(t.InitialGatewaySetupCheck()) << "empty Username";
    primary.Username = "merchant";
    primary.GatewayEnabled = false;
    t.save(primary);
    EXPECT_TRUE(t.InitialGatewaySetupCheck()) << "the enabled flag plays no part";
}

TEST(GatewayTable, ChoicesAndKitIdentifiers)
{
    ASSERT_EQ(GatewayChoices().size(), 75);
    // The trailing spaces belong to the listed names and are compared exactly.
    EXPECT_EQ(GatewayChoices()[3], "eProcessing  ");
    EXPECT_EQ(GatewayChoices()[14], "Plug 'n Pay ");
    EXPECT_EQ(GatewayChoices()[73], "PayGate (South Africa, Mauritius)");
    EXPECT_EQ(GatewayChoices()[74], "eWay (New Zealand, UK and Europe)");
    EXPECT_EQ(KitGatewayIdentifier(2), 1);
    // Id 2 maps to 1 while id 47 maps to itself, so the mapping is not the identity.
    EXPECT_EQ(KitGatewayIdentifier(47), 47);
}

TEST(GatewayTable, ReplacementAddressMustBeHttps)
{
    GatewayRecord r = record(1, 2, "u", "p");
    r.ChangeGateway = true;
    for (const char* url : {"http://gw.example/transact", "ftp://gw.example/", "gw.example/x", ""})
        EXPECT_FALSE(ValidateGatewayRecord((r.ChangeGatewayURL = url, r)).isEmpty()) << url;
    r.ChangeGatewayURL = "https://gw.example/transact";
    EXPECT_TRUE(ValidateGatewayRecord(r).isEmpty());
    r.ChangeGateway = false;
    r.ChangeGatewayURL = "http://ignored.example/";
    EXPECT_TRUE(ValidateGatewayRecord(r).isEmpty()) << "not used while ChangeGateway is off";
}

TEST_F(StoreTest, RoundTripWith0600AndNoSecretInTheBytes)
{
    // saveRecord and setEnabled report success with an empty text and failure with a message.
    ASSERT_TRUE(store.saveRecord(record(1, 73, "pg-id", "Pa55+word&x=y")).isEmpty());
    ASSERT_TRUE(store.saveRecord(record(2, 2, "api-login", "TransKey-9f3Q")).isEmpty());
    ASSERT_TRUE(store.setEnabled(2, false).isEmpty());

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = kv::test::slurp(path);
    // Only Password and CertificatePass are sealed. The Username must still appear in the bytes as
    // written.
    for (const char* secret : {"Pa55+word&x=y", "TransKey-9f3Q", "cert+pass=word&1"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    EXPECT_NE(bytes.find("pg-id"), std::string::npos);

    GatewayStore again(QString::fromStdString(path), box);
    again.load();
    ASSERT_EQ(again.table().records().size(), 2u);
    EXPECT_EQ(again.table().records(), store.table().records());
    EXPECT_FALSE(again.table().byNumber(2)->GatewayEnabled) << "Enable is written at once";
    // Reading a file whose secrets are all sealed leaves its bytes untouched.
    EXPECT_EQ(kv::test::slurp(path), bytes) << "a sealed file is not rewritten by a load";
}

TEST_F(StoreTest, GoldenFile)
{
    // The format's bytes, fixed: a file of two records without secrets.
    GatewayTable t;
    GatewayRecord a = record(1, 1, "paypal-api-user", "");
    a.CertificatePass = "";
    a.PayPalMode = 2;
    GatewayRecord b = record(2, 73, "10011013800", "");
    b.CertificatePass = "";
    b.ChangeGateway = true;
    b.ChangeGatewayURL = "https://payxml.example/payxml/process.trans";
    b.GatewayEnabled = false;
    t.append(a);
    t.append(b);
    // Both secrets are empty, so the sealing callback must never be called: empty secrets are
    // written without sealing. Any call fails the test.
    const std::string bytes = gatewayfile::encode(t, [](const std::string&) -> std::string {
        ADD_FAILURE() << "no secret to seal";
        return {};
    });
    // GATEWAY_TEST_DATA is a string-literal macro naming the folder of stored files, and it is
    // joined to the file name at compile time.
    const std::string golden = kv::test::slurp(GATEWAY_TEST_DATA "/two-records-v1.KConfig");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(bytes, golden);
    // An opener that opens nothing still decodes the golden file, because it holds no sealed
    // values.
    const auto decoded = gatewayfile::decode(golden, [](const std::string&) { return std::nullopt; });
    EXPECT_EQ(decoded.table.records(), t.records());
    EXPECT_FALSE(decoded.hadPlainSecrets);
}

TEST_F(StoreTest, PlainSecretsLoadAndAreSealedAtOnce)
{
    GatewayTable t;
    t.append(record(1, 2, "login", "plain-Transaction-Key"));
    // The identity "sealer" writes the secrets as plain text with mode 0644, giving a file like
    // the older plain ones.
    ASSERT_TRUE(kv::writeFileAtomic(path, gatewayfile::encode(t, [](const std::string& s) { return s; }), 0644));
    ASSERT_NE(kv::test::slurp(path).find("plain-Transaction-Key"), std::string::npos);

    // Loading a plain file both reads the secrets and rewrites the file at once. The rewritten
    // file carries values prefixed "kvsb1:" and has mode 0600.
    store.load();
    ASSERT_NE(store.table().byNumber(1), nullptr);
    EXPECT_EQ(store.table().byNumber(1)->Password, "plain-Transaction-Key");
    EXPECT_EQ(store.table().byNumber(1)->CertificatePass, "cert+pass=word&1");
    const std::string rewritten = kv::test::slurp(path);
    EXPECT_EQ(rewritten.find("plain-Transaction-Key"), std::string::npos);
    EXPECT_EQ(rewritten.find("cert+pass=word&1"), std::string::npos);
    EXPECT_NE(rewritten.find("kvsb1:"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, DamagedFilesLeaveTheTableEmptyAndAreKeptAsTheyWere)
{
    ASSERT_TRUE(store.saveRecord(record(1, 2, "login", "secret-key-123")).isEmpty());
    const std::string good = kv::test::slurp(path);

    // One byte of a sealed secret changed: the checksum no longer matches.
    std::string tampered = good;
    const size_t sealed = tampered.find("kvsb1:");
    ASSERT_NE(sealed, std::string::npos);
    // Offset 12 from the "kvsb1:" prefix falls inside the sealed text. Swapping A and B guarantees
    // the byte really changes.
    tampered[sealed + 12] = tampered[sealed + 12] == 'A' ? 'B' : 'A';

    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"truncated by one byte", good.substr(0, good.size() - 1)},
        {"one byte changed", tampered},
        {"not a gateway file", "TPF0\x0btkbmMemTable"},
        {"empty", ""},
    };
    GatewayTable t;
    t.append(record(1, 2, "login", "x"));
    std::string newer = gatewayfile::encode(t, [](const std::string& s) { return s; });
    // The byte at offset 8 is set to 2, which this case treats as a newer format version.
    newer[8] = 2;
    cases.push_back({"newer version", newer});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases' kept-aside files are removed, so each case can require exactly one.
        for (const std::string& n : keptAside())
            std::remove(dir.file(n).c_str());
        ASSERT_TRUE(kv::writeFileAtomic(path, c.bytes, 0600));
        GatewayStore s(QString::fromStdString(path), box);
        // A damaged file throws GatewayFileError and leaves the table empty. The file is then
        // moved aside byte for byte, and the original path no longer exists.
        EXPECT_THROW(s.load(), GatewayFileError);
        EXPECT_TRUE(s.table().empty());
        const auto kept = keptAside();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kv::test::slurp(dir.file(kept[0])), c.bytes) << "kept aside unchanged";
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path))) << "never overwritten in place";
    }
}

TEST_F(StoreTest, SecretsThatDoNotOpenLeaveTheFileInPlaceAndRefuseWrites)
{
    ASSERT_TRUE(store.saveRecord(record(1, 2, "login", "secret-key-123")).isEmpty());
    ASSERT_TRUE(store.saveRecord(record(2, 73, "backup", "other-secret")).isEmpty());
    const std::string good = kv::test::slurp(path);

    // A sealed value changed with the checksum made right again: never taken
    // as plain text, and no reason to move the file either.
    GatewayTable t;
    t.append(record(1, 2, "login", "x"));
    // The sealed value is real but has its byte 20 flipped before encode computes the checksum.
    // The file therefore checks out, yet the value cannot be opened.
    const std::string forged = gatewayfile::encode(t, [&](const std::string& plain) {
        std::string s = box->protect(plain);
        s[20] = s[20] == 'A' ? 'B' : 'A';
        return s;
    });
    struct Case {
        const char* name;
        std::string bytes;
        std::shared_ptr<kv::SecretBox> box;
    } cases[] = {
        {"no key file", good, std::make_shared<kv::SecretBox>(dir.file("missing.key"))},
        {"another key", good, std::make_shared<kv::SecretBox>(dir.file("other.key"))},
        {"sealed value does not open", forged, box},
    };
    // Sealing once through the second box creates its key file. "another key" thus meets a key
    // that exists but differs, unlike "no key file".
    cases[1].box->protect("makes the other key");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kv::writeFileAtomic(path, c.bytes, 0600));
        GatewayStore s(QString::fromStdString(path), c.box);
        // A secret that cannot be opened throws GatewayKeyError rather than GatewayFileError and
        // moves nothing aside. locked() then explains why, and any save is refused.
        EXPECT_THROW(s.load(), GatewayKeyError);
        EXPECT_TRUE(s.table().empty());
        EXPECT_TRUE(keptAside().empty());
        EXPECT_FALSE(s.locked().isEmpty());
        // A save would replace both records with one: refused.
        EXPECT_FALSE(s.saveRecord(record(1, 2, "new", "k")).isEmpty());
        EXPECT_EQ(kv::test::slurp(path), c.bytes) << "the file is left as it was";
    }
    // With the right key the same file reads again, and writes are allowed.
    ASSERT_TRUE(kv::writeFileAtomic(path, good, 0600));
    GatewayStore again(QString::fromStdString(path), box);
    ASSERT_NO_THROW(again.load());
    EXPECT_EQ(again.table().records().size(), 2u);
    EXPECT_TRUE(again.locked().isEmpty());
    EXPECT_TRUE(again.saveRecord(record(1, 2, "new", "k")).isEmpty());
}

// What another account makes of the file (run as nobody, with or without
// the group korvellin): the report of its load.
std::string loadAsOtherAccount(const std::string& path, bool inGroup, gid_t group)
{
    int out[2];
    // Returns the empty text if the child could not drop its rights, since it then exits with 99
    // and writes nothing.
    if (::pipe(out) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const gid_t groups[] = {group};
        // setgroups and setgid must run before setuid: once the account is no longer root, those
        // calls would fail. With inGroup false, the supplementary groups are cleared.
        if (::setgroups(inGroup ? 1 : 0, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        std::string report;
        try {
            // Built without a SecretBox, unlike the fixture's store.
            GatewayStore s(QString::fromStdString(path));
            s.load();
            // The report names the record count and record 1's Password, so the parent can check
            // what was actually opened.
            report = "read " + std::to_string(s.table().records().size()) + " " +
                     s.table().byNumber(1)->Password.toStdString();
        } catch (const GatewayKeyError& e) {
            report = std::string("key: ") + e.what();
        } catch (const std::exception& e) {
            report = std::string("damaged: ") + e.what();
        }
        (void)!::write(out[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string report;
    char buf[1024];
    // Reads until end of file. That end comes only because the parent closed its own write end
    // before reading and the child has exited.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        report.append(buf, size_t(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return report;
}

TEST_F(StoreTest, SealedWithTheMachineKeyForEveryAccountOfTheGroup)
{
    // Runs only as root: creating the group and the machine key, and switching accounts, need it.
    if (::geteuid() != 0)
        KV_SERVICE_UNAVAILABLE("needs root to make the machine key and to run processes as other accounts");
    std::string out;
    // With --force, groupadd also succeeds when the group already exists.
    ASSERT_EQ(kv::test::runCommand({"groupadd", "--force", kv::SecretBox::kMachineGroup}, &out), 0) << out;
    const group* g = ::getgrnam(kv::SecretBox::kMachineGroup);
    ASSERT_NE(g, nullptr);
    const gid_t gid = g->gr_gid;
    ::setenv("KV_SECRETBOX_MACHINE_KEY", dir.file("machine.key").c_str(), 1);
    // The destructor removes the machine-key variable when the test leaves scope, also after a
    // failed ASSERT returns early.
    struct Unset {
        ~Unset() { ::unsetenv("KV_SECRETBOX_MACHINE_KEY"); }
    } unset;
    ::chmod(dir.path().c_str(), 0755);

    // This store also has no SecretBox of its own, so it seals with the machine key the variable
    // points to.
    GatewayStore root(QString::fromStdString(path));
    ASSERT_TRUE(root.saveRecord(record(1, 2, "login", "tr4ns+key")).isEmpty());
    // Only the file's own mode keeps other accounts out; opened for this
    // test, the key decides.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    EXPECT_EQ(loadAsOtherAccount(path, true, gid), "read 1 tr4ns+key");
    // Outside the group, load must fail with a key error whose text names the group. The password
    // must not appear anywhere in the report.
    const std::string outsider = loadAsOtherAccount(path, false, gid);
    EXPECT_EQ(outsider.rfind("key: ", 0), 0u) << outsider;
    EXPECT_NE(outsider.find("korvellin"), std::string::npos) << outsider;
    EXPECT_EQ(outsider.find("tr4ns"), std::string::npos);
    // A key error never moves the file aside.
    EXPECT_TRUE(keptAside().empty());
    GatewayStore again(QString::fromStdString(path));
    ASSERT_NO_THROW(again.load());
    EXPECT_EQ(again.table().byNumber(1)->Password, "tr4ns+key");
}

TEST_F(StoreTest, MissingFileIsAnEmptyTable)
{
    // A file that does not exist is not an error: load yields an empty table.
    EXPECT_NO_THROW(store.load());
    EXPECT_TRUE(store.table().empty());
    EXPECT_FALSE(store.table().InitialGatewaySetupCheck());
}

TEST_F(StoreTest, FailedWriteChangesNothing)
{
    ASSERT_TRUE(store.saveRecord(record(1, 2, "login", "k")).isEmpty());
    GatewayStore lost(QString::fromStdString(dir.file("no-such-folder/KiostarGateways.KConfig")), box);
    // The folder does not exist, so the write fails. The table is not changed before the write
    // succeeds.
    EXPECT_FALSE(lost.saveRecord(record(1, 2, "login", "k")).isEmpty());
    EXPECT_TRUE(lost.table().empty());

    GatewayRecord http = record(2, 2, "login", "k");
    http.ChangeGateway = true;
    http.ChangeGatewayURL = "http://gateway.example/";
    // A record that fails validation is refused before any write, and no record 2 appears.
    EXPECT_FALSE(store.saveRecord(http).isEmpty());
    EXPECT_EQ(store.table().byNumber(2), nullptr);
}

TEST_F(StoreTest, DamagedFieldsWithARightChecksumAreRefusedNeverMisread)
{
    // Bytes changed anywhere, the checksum made right again: the reader
    // refuses or reads, and never reads past the data or crashes.
    auto crc32 = [](std::string_view data) {
        // This is the common CRC-32 with the reflected polynomial 0xEDB88320, starting from all
        // ones and inverted at the end.
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char c : data) {
            crc ^= c;
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    GatewayTable t;
    t.append(record(1, 2, "login", "secret"));
    t.append(record(2, 73, "other", "secret2"));
    const std::string good = gatewayfile::encode(t, [](const std::string& s) { return s; });
    auto open = [](const std::string& s) { return std::optional<std::string>(s); };
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed makes all 5000 rounds the same on every
    // run.
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    int refused = 0, read = 0;
    for (int round = 0; round < 5000; ++round) {
        // Each round drops the trailing four checksum bytes and changes one to three random bytes.
        // In a quarter of the rounds the data is also cut to a random length, possibly zero.
        std::string bytes = good.substr(0, good.size() - 4);
        const int changes = 1 + static_cast<int>(next() % 3);
        for (int c = 0; c < changes; ++c)
            bytes[next() % bytes.size()] = static_cast<char>(next() >> 16);
        if (next() % 4 == 0)
            bytes.resize(next() % bytes.size());
        const uint32_t sum = crc32(bytes);
        // The fresh checksum is appended lowest byte first, matching the four bytes that were
        // dropped.
        for (int k = 0; k < 4; ++k)
            bytes += static_cast<char>((sum >> (8 * k)) & 0xFF);
        try {
            const auto decoded = gatewayfile::decode(bytes, open);
            EXPECT_LE(decoded.table.records().size(), 2u);
            ++read;
        } catch (const GatewayFileError&) {
            ++refused;
        }
    }
    // Both outcomes must occur: some changes are refused, and others land in text fields that
    // still decode.
    EXPECT_GT(refused, 0);
    EXPECT_GT(read, 0) << "a changed text byte still reads";
}
