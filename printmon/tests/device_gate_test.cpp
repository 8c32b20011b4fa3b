// The gated device address: what the monitor writes must be read back the
// same by the backend and by a later monitor, and nothing else may pass as one.

#include "device_gate.h"

#include <gtest/gtest.h>

using dellisor::GatedAddress;

TEST(DellisorGate, AddressesRoundTripWithAnyHoldDefaultAndOriginal)
{
    const GatedAddress cases[] = {
        {"0123456789abcdef0123456789abcdef", "no-hold", "file:///dev/null"},
        {"ab", "23:59", "ipp://printer.local:631/ipp/print?waitjob=false"},
        {"ab", "a name/with spaces%and slashes", "socket://10.0.0.5:9100"},
        {"ab", "", "usb://Maker/Model?serial=1%2F2"},
    };
    for (const GatedAddress& a : cases) {
        const std::string uri = dellisor::gateDeviceUri(a);
        GatedAddress back;
        ASSERT_TRUE(dellisor::parseGatedUri(uri, back)) << uri;
        EXPECT_EQ(back.token, a.token);
        EXPECT_EQ(back.holdDefault, a.holdDefault) << uri;
        EXPECT_EQ(back.original, a.original) << uri;
        EXPECT_EQ(uri.find(' '), std::string::npos) << uri;
    }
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
    };
    for (const char* uri : cases) {
        GatedAddress a;
        EXPECT_FALSE(dellisor::parseGatedUri(uri, a)) << uri;
    }
}

TEST(DellisorGate, AddressesNamingAUserCannotBePutBackAndAreRecognised)
{
    EXPECT_TRUE(dellisor::uriHasCredentials("ipp://user:secret@host/ipp/print"));
    EXPECT_TRUE(dellisor::uriHasCredentials("smb://user@server/share"));
    EXPECT_FALSE(dellisor::uriHasCredentials("ipp://host/printers/a@b"));
    EXPECT_FALSE(dellisor::uriHasCredentials("file:///dev/null"));
    EXPECT_FALSE(dellisor::uriHasCredentials("socket://10.0.0.5:9100"));
}
