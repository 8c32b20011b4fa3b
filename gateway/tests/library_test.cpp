// Quorlen.dll as its host sees it: exactly the 26 exports, null pointers
// that do nothing, and a host program that loads it by file name.

#include "quorlen/quorlen.h"

#include "kv/test/support.h"

#include <dlfcn.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// The 26 names the library must export, no more and no fewer.
const std::set<std::string> kExports = {
    "OpenQuorlen", "CloseQuorlen", "SetInterfaceAndIpAddress", "SetActivityInterval",
    "SetRestrictedBody", "SetSmtpRoaming", "SetBlockedRedirect", "GetMACAddress",
    "EnableProxy", "GetClientTrafficInfo", "IsInLogList", "IsInRestrictedArea",
    "GetProxyRemoteHostByPort", "GetDialUpList", "ChangeUserList", "AddUserToUser",
    "ChangeWhiteIpList", "ChangeRemoteWhiteIpList", "ChangeWhiteMacList",
    "ChangeLogRedirectList", "ChangePortRuleList", "ChangeExtList", "ChangeCustomPageList",
    "ChangeRestrictedList", "EnableNATOnInterface", "DisableNAT",
};

std::string library() { return kv::test::binDir() + "/Quorlen.dll"; }

// Splits on newlines; a final newline does not add an empty line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class Library : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here instead of
        // at its first call.
        handle = dlopen(library().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (handle)
            dlclose(handle);
    }
    // The pointer is cast to the type of the declared export, so each call below is checked
    // against the header's signature. A missing name counts as a failure but still returns the
    // null pointer.
    template <class F>
    F fn(const char* name)
    {
        void* p = dlsym(handle, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }
    void* handle = nullptr;
};

} // namespace

TEST(Exports, ExactlyTheTwentySixNames)
{
    ASSERT_FALSE(kv::test::findProgram("nm").empty());
    std::string out;
    // nm -D --defined-only lists the dynamic symbols the library defines; only lines with address,
    // type and name add a name.
    ASSERT_EQ(kv::test::runCommand({"nm", "-D", "--defined-only", library()}, &out), 0) << out;
    std::set<std::string> names;
    for (const auto& l : lines(out)) {
        std::istringstream in(l);
        std::string addr, type, name;
        if (in >> addr >> type >> name)
            names.insert(name);
    }
    // Comparing the sets reports both missing and extra names.
    EXPECT_EQ(names, kExports);
    EXPECT_EQ(names.size(), 26u);
}

TEST_F(Library, NullPointersDoNothing)
{
    auto open = fn<decltype(&OpenQuorlen)>("OpenQuorlen");
    auto close = fn<decltype(&CloseQuorlen)>("CloseQuorlen");
    // With a null MAC, open returns null, and closing null does nothing.
    EXPECT_EQ(open(nullptr, 0, nullptr, nullptr), nullptr);
    close(nullptr);

    EXPECT_EQ(fn<decltype(&GetDialUpList)>("GetDialUpList")(nullptr), 0);
    EXPECT_EQ(fn<decltype(&ChangeUserList)>("ChangeUserList")(nullptr, 1, 1, 1, 1), 0);
    EXPECT_EQ(fn<decltype(&GetClientTrafficInfo)>("GetClientTrafficInfo")(nullptr, 1, nullptr, nullptr), 0);
    fn<decltype(&DisableNAT)>("DisableNAT")(nullptr);
    fn<decltype(&SetRestrictedBody)>("SetRestrictedBody")(nullptr, "x");

    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    // Null callbacks are accepted, and a real engine opens.
    GatewayEngine* e = open(mac, inet_addr("192.168.1.1"), nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(fn<decltype(&GetMACAddress)>("GetMACAddress")(e, inet_addr("192.168.1.2"), nullptr), 0);
    EXPECT_EQ(fn<decltype(&ChangeWhiteMacList)>("ChangeWhiteMacList")(e, nullptr, 1), 0);
    EXPECT_EQ(fn<decltype(&ChangeExtList)>("ChangeExtList")(e, nullptr, 1), 0);
    EXPECT_EQ(fn<decltype(&ChangeRestrictedList)>("ChangeRestrictedList")(e, nullptr, 1), 0);
    EXPECT_EQ(fn<decltype(&ChangeCustomPageList)>("ChangeCustomPageList")(e, "x", nullptr, 1), 0);
    EXPECT_EQ(fn<decltype(&EnableNATOnInterface)>("EnableNATOnInterface")(e, nullptr, 0, 0), 0);
    fn<decltype(&SetInterfaceAndIpAddress)>("SetInterfaceAndIpAddress")(e, nullptr, 0);
    fn<decltype(&SetRestrictedBody)>("SetRestrictedBody")(e, nullptr);
    // The output is preset to 5: with the second output null, the call returns 0 and leaves the
    // first one unwritten.
    uint32_t to = 5;
    EXPECT_EQ(fn<decltype(&GetClientTrafficInfo)>("GetClientTrafficInfo")(e, 1, &to, nullptr), 0);
    EXPECT_EQ(to, 5u);
    close(e);
}

TEST_F(Library, FixedResultsAndDialUpList)
{
    // EnableProxy returns the value it was given.
    EXPECT_EQ(fn<decltype(&EnableProxy)>("EnableProxy")(1), 1);
    EXPECT_EQ(fn<decltype(&EnableProxy)>("EnableProxy")(0), 0);
    EXPECT_EQ(fn<decltype(&GetProxyRemoteHostByPort)>("GetProxyRemoteHostByPort")(htons(1234)), 0u);
    auto list = std::make_unique<DialUpList>();
    // Filled with 0x5a so the check below shows that every byte of the list was written.
    std::memset(list.get(), 0x5a, sizeof *list);
    static_assert(sizeof(DialUpList) == 8324);
    EXPECT_EQ(fn<decltype(&GetDialUpList)>("GetDialUpList")(list.get()), 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(list.get());
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof *list, [](uint8_t b) { return b == 0; }));
}

// Drives the host program with a script of 21 commands, one per line. It expects one output line
// per command, in order. The unknown set-blocked gives an error line, yet the run goes on and
// exits with 0.
TEST(Host, DrivesTheLibraryLoadedByFileName)
{
    kv::test::TempDir dir("quorlen-host");
    const std::string script = dir.file("script");
    // The custom page is written with backslash escapes in place of spaces and line ends, so it
    // stays one word of its script line.
    std::ofstream(script) << "symbols\n"
                             "open 02:00:00:00:00:01 192.168.1.1\n"
                             "interval 30\n"
                             "user 192.168.1.50 100000 20000 1\n"
                             "user 192.168.1.50 100000 20000 0\n"
                             "user 192.168.1.51 1 1 0\n"
                             "share 192.168.1.50 192.168.1.60\n"
                             "traffic 192.168.1.60\n"
                             "traffic 192.168.1.50\n"
                             "white-ip 10.0.0.1 1\n"
                             "ext .php 1\n"
                             "custom-page promo HTTP/1.0\\s200\\sOK\\r\\n\\r\\n 1\n"
                             "set-blocked\n"
                             "blocked-redirect 192.168.1.1 8088\n"
                             "in-log-list 192.168.1.50 40000\n"
                             "in-restricted 192.168.1.50 40000\n"
                             "mac 192.168.1.50\n"
                             "dialup\n"
                             "nat 02:00:00:00:00:02 8.8.8.8\n"
                             "nat-off\n"
                             "close\n";
    std::string out;
    const std::string host = kv::test::binDir() + "/quorlen-host";
    // When the host program is not built, the test is reported as unavailable instead of failing.
    if (access(host.c_str(), X_OK) != 0)
        KV_SERVICE_UNAVAILABLE("quorlen-host is not built (tools/quorlen-host)");
    ASSERT_EQ(kv::test::runCommand({host, script}, &out), 0) << out;
    EXPECT_EQ(lines(out), (std::vector<std::string>{
                              "ok 26", "ok 1", "ok 30", "ok 1", "ok 1", "ok 1", "ok 1",
                              "ok 0 0 0", "ok 0 0 0", "ok 1", "ok 1", "ok 1",
                              "error unknown command set-blocked", "ok 1", "ok 0", "ok 0",
                              "ok 0 00:00:00:00:00:00", "ok 1 0", "ok 1", "ok 1", "ok 1"}))
        << out;
}
