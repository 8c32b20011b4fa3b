// The watched form of a queue's policy: the same rules, except that release,
// restart and move need an administrator.

#include "owner_policy.h"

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

TEST(DellisorOwnerPolicy, OnlyAdministratorsReleaseRestartOrMoveJobs)
{
    std::string block;
    ASSERT_TRUE(dellisor::gatePolicyBlock(kConf, "default", block));
    EXPECT_EQ(block.rfind("<Policy dellisor-default>\n", 0), 0u) << block;
    EXPECT_NE(block.find("JobPrivateAccess default"), std::string::npos);
    const std::vector<std::string> expected{
        "Release-Job Restart-Job Resume-Job Set-Job-Attributes CUPS-Move-Job",
        "Create-Job Print-Job",
        "Send-Document Hold-Job",  // the owner may still hold and add to their job
        "All",                     // the emptied Resume-Job block is gone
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
    EXPECT_EQ(ops[0], "Release-Job Restart-Job Resume-Job Set-Job-Attributes CUPS-Move-Job");
    for (size_t i = 1; i < ops.size(); ++i)
        for (const char* op : dellisor::kOwnerRestrictedOperations)
            EXPECT_EQ((" " + ops[i] + " ").find(std::string(" ") + op + " "), std::string::npos)
                << op << " in " << ops[i];
    EXPECT_FALSE(dellisor::gatePolicyBlock("Listen /run/cups.sock\n", "missing", block));
    EXPECT_FALSE(dellisor::gatePolicyBlock(kConf, "missing", block));
}
