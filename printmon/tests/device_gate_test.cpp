// The gated device address: what the monitor writes must be read back the
// same by the backend and by a later monitor, and nothing else may pass as one.

#include "device_gate.h"

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <fstream>
#include <random>

using dellisor::GatedAddress;

TEST(DellisorGate, AddressesRoundTripWithAnyHoldDefaultAndOriginal)
{
    const GatedAddress cases[] = {
        {"0123456789abcdef0123456789abcdef", "no-hold", "file:///dev/null"},
        {"ab", "23:59", "ipp://printer.local:631/ipp/print?waitjob=false"},
        {"ab", "a name/with spaces%and slashes", "socket://10.0.0.5:9100"},
        {"ab", "", "usb://Maker/Model?serial=1%2F2"},
        {"ab", "no-hold", "ipp://user:secret@host:631/printers/x"},
        {"ab", "night", "smb://WORKGROUP;user:p%40ss@server/share"},
        // A password holding '@', an empty user part or password: the user
        // part ends at the last '@' of the authority, both ways.
        {"ab", "no-hold", "smb://user:p@ss@server/printer"},
        {"ab", "no-hold", "ipp://@host/q"},
        {"ab", "no-hold", "ipp://:@host/q"},
        {"ab", "indefinite", "ipp://a@b:c@d@host:631/q@x?y=@"},
    };
    for (const GatedAddress& a : cases) {
        const std::string uri = dellisor::gateDeviceUri(a);
        GatedAddress back;
        ASSERT_TRUE(dellisor::parseGatedUri(uri, back)) << uri;
        EXPECT_EQ(back.token, a.token);
        EXPECT_EQ(back.holdDefault, a.holdDefault) << uri;
        EXPECT_EQ(back.original, a.original) << uri;
        EXPECT_EQ(uri.find(' '), std::string::npos) << uri;
        // What cupsd shows of the gated address (no user part) names no
        // credentials of the original either.
        EXPECT_EQ(dellisor::withoutCredentials(uri).find("secret"), std::string::npos) << uri;
        EXPECT_EQ(dellisor::withoutCredentials(uri).find("p%40ss"), std::string::npos) << uri;
    }
}

// Any address cupsd takes as a device address (it checks them with libcups'
// URI parser) comes back whole from its gated form, and the gated form that
// cupsd shows holds none of its user part.
TEST(DellisorGate, EveryAddressCupsdAcceptsRoundTrips)
{
    std::mt19937 random(52);
    auto pick = [&](const std::string& from, size_t most) {
        std::string out;
        for (size_t n = random() % (most + 1); n > 0; --n)
            out += from[random() % from.size()];
        return out;
    };
    const char* const schemes[] = {"ipp", "ipps", "smb", "socket", "lpd", "http", "usb", "dnssd"};
    const std::string userChars = "abcXYZ019-._~!$&'()*+,;=:@%20";
    const std::string hostChars = "abcz09.-";
    const std::string pathChars = "abcz09/-._~!$&'()*+,;=:@%41?#";
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string uri = schemes[random() % std::size(schemes)];
        uri += random() % 8 ? "://" : ":/";
        if (random() % 2)
            uri += pick(userChars, 12) + "@";
        uri += pick(hostChars, 10);
        if (random() % 3 == 0)
            uri += ":" + std::to_string(random() % 65536);
        uri += "/" + pick(pathChars, 16);
        char scheme[64], user[256], host[256], resource[1024];
        int port = 0;
        if (httpSeparateURI(HTTP_URI_CODING_MOST, uri.c_str(), scheme, sizeof scheme, user,
                            sizeof user, host, sizeof host, &port, resource,
                            sizeof resource) < HTTP_URI_STATUS_OK)
            continue;
        ++accepted;
        const GatedAddress a{"0a1b", "no-hold", uri};
        const std::string gated = dellisor::gateDeviceUri(a);
        GatedAddress back;
        ASSERT_TRUE(dellisor::parseGatedUri(gated, back)) << uri << " as " << gated;
        ASSERT_EQ(back.original, uri) << gated;
        ASSERT_EQ(back.token, a.token) << gated;
        // Shown: the original with no user part left.
        const std::string shown = dellisor::withoutCredentials(gated);
        const std::string original = dellisor::withoutCredentials(uri);
        ASSERT_TRUE(shown.size() > original.size() &&
                    shown.compare(shown.size() - original.size() - 9, std::string::npos,
                                  "/no-hold/" + original) == 0)
            << uri << " shown as " << shown;
        ASSERT_GE(httpSeparateURI(HTTP_URI_CODING_MOST, original.c_str(), scheme, sizeof scheme,
                                  user, sizeof user, host, sizeof host, &port, resource,
                                  sizeof resource),
                  HTTP_URI_STATUS_OK)
            << original;
        ASSERT_STREQ(user, "") << uri << " shown as " << shown;
    }
    EXPECT_GT(accepted, 5000);
}

TEST(DellisorGate, OtherAddressesAreNotGated)
{
    const char* const cases[] = {
        "file:///dev/null",
        "dellisor:/",
        "dellisor:/ab",
        "dellisor:/ab/no-hold",
        "dellisor:/ab/no-hold/",                        // no original
        "dellisor://ab/no-hold/file:///dev/null",       // empty token
        "dellisor:/AB/no-hold/file:///dev/null",        // token not lower-case hex
        "dellisor:/a.b/no-hold/file:///dev/null",
        "dellisor:/ab/%zz/file:///dev/null",            // bad escape
        "dellisor:/ab/%00/file:///dev/null",            // zero byte
        "dellisor:/ab/no-hold/dellisor:/cd/x/file:///dev/null",  // gated twice
        "dellisor:/ab/no-hold/no-scheme",
        "dellisor://u:p@ab/no-hold/file:/dev/null",     // credentials for an address without host
        "dellisor://u:p@ab/no-hold/ipp://v@host/x",     // credentials twice
    };
    for (const char* uri : cases) {
        GatedAddress a;
        EXPECT_FALSE(dellisor::parseGatedUri(uri, a)) << uri;
    }
}

// cupsd shows addresses without their user part; the printer file has them
// whole but is written some seconds after a change.
TEST(DellisorGate, WholeAddressComesFromThePrinterFileOnlyWhenItMatches)
{
    struct Case {
        const char* shown;
        const char* stored;
        bool known;
        const char* whole;
    } cases[] = {
        {"file:///dev/null", "", true, "file:///dev/null"},
        {"usb:/dev/usb/lp0", "", true, "usb:/dev/usb/lp0"},
        {"ipp://host/printers/x", "ipp://user:secret@host/printers/x", true,
         "ipp://user:secret@host/printers/x"},
        {"ipp://host/printers/x", "ipp://host/printers/x", true, "ipp://host/printers/x"},
        {"ipp://host/printers/x", "", false, ""},                         // not written yet
        {"ipp://host/printers/x", "ipp://u:p@old/printers/x", false, ""},  // older address
    };
    for (const Case& c : cases) {
        std::string whole;
        EXPECT_EQ(dellisor::wholeDeviceUri(c.shown, c.stored, whole), c.known) << c.shown;
        if (c.known) {
            EXPECT_EQ(whole, c.whole);
        }
    }
}

TEST(DellisorGate, PrinterFileGivesEachQueuesAddress)
{
    const std::string path = ::testing::TempDir() + "/dellisor-printers.conf";
    std::ofstream(path) << "# Printer configuration file\n"
                           "<DefaultPrinter a>\nDeviceURI ipp://u:p@h/printers/a\n</DefaultPrinter>\n"
                           "<Printer b c>\nInfo x\nDeviceURI file:///dev/null\n</Printer>\n"
                           "<Printer d>\nInfo DeviceURI no\n</Printer>\n";
    const auto uris = dellisor::storedDeviceUris(path);
    EXPECT_EQ(uris.size(), 2u);
    EXPECT_EQ(uris.at("a"), "ipp://u:p@h/printers/a");
    EXPECT_EQ(uris.at("b c"), "file:///dev/null");
    EXPECT_TRUE(dellisor::storedDeviceUris(path + ".missing").empty());
}

TEST(DellisorGate, FileAddressesAsCupsdAllowsThem)
{
    EXPECT_TRUE(dellisor::fileAddressAllowed("file:///dev/null", false));
    EXPECT_TRUE(dellisor::fileAddressAllowed("file:/dev/null", false));
    EXPECT_FALSE(dellisor::fileAddressAllowed("file:///tmp/out", false));
    EXPECT_FALSE(dellisor::fileAddressAllowed("file:///dev/null/../sda", false));
    EXPECT_TRUE(dellisor::fileAddressAllowed("file:///tmp/out", true));
}

TEST(DellisorGate, AddressesNamingAUserCannotBePutBackAndAreRecognised)
{
    EXPECT_TRUE(dellisor::uriHasCredentials("ipp://user:secret@host/ipp/print"));
    EXPECT_TRUE(dellisor::uriHasCredentials("smb://user@server/share"));
    EXPECT_FALSE(dellisor::uriHasCredentials("ipp://host/printers/a@b"));
    EXPECT_FALSE(dellisor::uriHasCredentials("file:///dev/null"));
    EXPECT_FALSE(dellisor::uriHasCredentials("socket://10.0.0.5:9100"));
}
