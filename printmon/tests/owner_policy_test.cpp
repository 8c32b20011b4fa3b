// The watched form of a queue's policy: the same rules, except that every
// operation that changes a job, other than submitting and cancelling it,
// needs an administrator; and cupsd's configuration made ready for it.

#include "owner_policy.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

const char kConf[] =
    "LogLevel warn\n"
    "<Policy default>\n"
    "  JobPrivateAccess default\n"
    "  <Limit Create-Job Print-Job>\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit Send-Document Hold-Job Release-Job Restart-Job Set-Job-Attributes CUPS-Move-Job>\n"
    "    Require user @OWNER @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit Resume-Job>\n"
    "    Require user @OWNER @SYSTEM\n"
    "  </Limit>\n"
    "  <Limit All>\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "</Policy>\n"
    "<Policy other>\n"
    "  <Limit All>\n"
    "  </Limit>\n"
    "</Policy>\n";

// The operations of each <Limit> line of @p block, in order.
std::vector<std::string> limits(const std::string& block)
{
    std::vector<std::string> out;
    std::istringstream in(block);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("<Limit ");
        if (at != std::string::npos)
            out.push_back(line.substr(at + 7, line.find('>') - at - 7));
    }
    return out;
}

} // namespace

const char kRestricted[] =
    "Release-Job Restart-Job Resume-Job Set-Job-Attributes CUPS-Move-Job Hold-Job "
    "CUPS-Authenticate-Job Reprocess-Job Resubmit-Job Suspend-Current-Job Promote-Job "
    "Schedule-Job-After Release-Held-New-Jobs";

TEST(DellisorOwnerPolicy, OnlyAdministratorsHoldReleaseRestartMoveOrChangeJobs)
{
    std::string block;
    ASSERT_TRUE(dellisor::gatePolicyBlock(kConf, "default", block));
    EXPECT_EQ(block.rfind("<Policy dellisor-default>\n", 0), 0u) << block;
    EXPECT_NE(block.find("JobPrivateAccess default"), std::string::npos);
    const std::vector<std::string> expected{
        kRestricted,
        "Create-Job Print-Job",
        "Send-Document",  // the owner may still add to their job
        "All",            // the emptied Resume-Job block is gone
    };
    EXPECT_EQ(limits(block), expected) << block;
    const size_t ours = block.find("Require user @SYSTEM");
    EXPECT_NE(ours, std::string::npos);
    EXPECT_LT(ours, block.find("<Limit Create-Job"));
    EXPECT_EQ(block.substr(block.size() - 10), "</Policy>\n");
    // The result is found again under its own name, and knows its base.
    EXPECT_TRUE(dellisor::definesPolicy(std::string(kConf) + block, "dellisor-default"));
    EXPECT_FALSE(dellisor::definesPolicy(kConf, "dellisor-default"));
    std::string base;
    EXPECT_TRUE(dellisor::isGatePolicy("dellisor-default", base));
    EXPECT_EQ(base, "default");
    EXPECT_FALSE(dellisor::isGatePolicy("default", base));
}

TEST(DellisorOwnerPolicy, CupsdsBuiltInDefaultIsCopiedWhenTheConfigurationHasNone)
{
    std::string block;
    ASSERT_TRUE(dellisor::gatePolicyBlock("Listen /run/cups.sock\n", "default", block));
    const std::vector<std::string> ops = limits(block);
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops[0], kRestricted);
    for (size_t i = 1; i < ops.size(); ++i)
        for (const char* op : dellisor::kOwnerRestrictedOperations)
            EXPECT_EQ((" " + ops[i] + " ").find(std::string(" ") + op + " "), std::string::npos)
                << op << " in " << ops[i];
    EXPECT_FALSE(dellisor::gatePolicyBlock("Listen /run/cups.sock\n", "missing", block));
    EXPECT_FALSE(dellisor::gatePolicyBlock(kConf, "missing", block));
}

// cupsd refuses a configuration that names an operation it does not know.
TEST(DellisorOwnerPolicy, EveryRestrictedOperationIsOneCupsdKnows)
{
    for (const char* op : dellisor::kOwnerRestrictedOperations)
        EXPECT_NE(ippOpValue(op), static_cast<ipp_op_t>(-1)) << op;
}

TEST(DellisorOwnerPolicy, ConfigurationGetsCurrentWatchedFormsAndWritesChangesAtOnce)
{
    std::string current;
    ASSERT_TRUE(dellisor::gatePolicyBlock(kConf, "default", current));
    // A watched form as an older monitor wrote it: fewer operations restricted.
    const std::string older =
        "<Policy dellisor-default>\n"
        "  <Limit Release-Job Restart-Job Resume-Job Set-Job-Attributes CUPS-Move-Job>\n"
        "    AuthType Default\n    Require user @SYSTEM\n    Order deny,allow\n  </Limit>\n"
        "  <Limit Create-Job Print-Job>\n    Order deny,allow\n  </Limit>\n"
        "  <Limit Send-Document Hold-Job CUPS-Authenticate-Job>\n"
        "    Require user @OWNER @SYSTEM\n  </Limit>\n"
        "</Policy>\n";
    const std::string dirty = "DirtyCleanInterval 0\n";
    struct Case {
        const char* what;
        std::string conf;
        std::vector<std::string> bases;
        std::string expected;  // empty: as conf plus the lines to write at once
    };
    const std::string base = kConf;
    const Case cases[] = {
        {"nothing yet", base, {"default"}, ""},
        {"an older watched form", base + older, {}, ""},
        {"ready", base + current + dirty, {"default"}, base + current + dirty},
        {"written late", base + current + "DirtyCleanInterval 30\n", {}, ""},
        {"at once, then late again", base + current + dirty + "DirtyCleanInterval 5\n", {}, ""},
        {"unknown or odd bases", base + current + dirty, {"missing", "a b", "../x"},
         base + current + dirty},
    };
    for (const Case& c : cases) {
        const std::string out = dellisor::watchedConfiguration(c.conf, c.bases);
        if (!c.expected.empty()) {
            EXPECT_EQ(out, c.expected) << c.what;
            continue;
        }
        // The base's watched form is the current one, exactly once, and the
        // rest of the configuration is kept.
        const size_t at = out.find(current);
        EXPECT_NE(at, std::string::npos) << c.what << ":\n" << out;
        EXPECT_EQ(out.find("<Policy dellisor-default>", at + 1), std::string::npos) << c.what;
        EXPECT_EQ(out.rfind(base, 0), 0u) << c.what;
        EXPECT_EQ(out.find("CUPS-Authenticate-Job", at + current.size()), std::string::npos)
            << c.what;
        // The last word on DirtyCleanInterval is 0.
        const size_t last = out.rfind("DirtyCleanInterval");
        ASSERT_NE(last, std::string::npos) << c.what;
        EXPECT_EQ(out.compare(last, dirty.size(), dirty), 0) << c.what;
        EXPECT_EQ(dellisor::watchedConfiguration(out, c.bases), out) << c.what << ": not ready";
    }
}
