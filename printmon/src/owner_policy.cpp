#include "owner_policy.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace dellisor {

const char* const kOwnerRestrictedOperations[5] = {"Release-Job", "Restart-Job", "Resume-Job",
                                                   "Set-Job-Attributes", "CUPS-Move-Job"};

namespace {

const char kPrefix[] = "dellisor-";

// What cupsd uses when its configuration defines no policy "default".
const char kBuiltInDefault[] =
    "<Policy default>\n"
    "  JobPrivateAccess default\n"
    "  JobPrivateValues default\n"
    "  SubscriptionPrivateAccess default\n"
    "  SubscriptionPrivateValues default\n"
    "  <Limit Create-Job Print-Job Print-URI Validate-Job>\n"
    "    Order Deny,Allow\n"
    "  </Limit>\n"
    "  <Limit Send-Document Send-URI Cancel-Job Hold-Job Release-Job Restart-Job Purge-Jobs "
    "Set-Job-Attributes Create-Job-Subscription Renew-Subscription Cancel-Subscription "
    "Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job "
    "Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Authenticate-Job CUPS-Get-Document>\n"
    "    Order Deny,Allow\n"
    "    Require user @OWNER @SYSTEM\n"
    "  </Limit>\n"
    "  <Limit Pause-Printer Resume-Printer Set-Printer-Attributes Enable-Printer "
    "Disable-Printer Pause-Printer-After-Current-Job Hold-New-Jobs Release-Held-New-Jobs "
    "Deactivate-Printer Activate-Printer Restart-Printer Shutdown-Printer Startup-Printer "
    "Promote-Job Schedule-Job-After Cancel-Jobs CUPS-Add-Printer CUPS-Delete-Printer "
    "CUPS-Add-Class CUPS-Delete-Class CUPS-Accept-Jobs CUPS-Reject-Jobs CUPS-Set-Default>\n"
    "    Order Deny,Allow\n"
    "    AuthType Default\n"
    "    Require user @SYSTEM\n"
    "  </Limit>\n"
    "  <Limit All>\n"
    "    Order Deny,Allow\n"
    "  </Limit>\n"
    "</Policy>\n";

std::string trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool equalNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// "<Word rest>" -> word and rest; false for other lines.
bool directive(const std::string& line, std::string& word, std::string& rest)
{
    const std::string t = trimmed(line);
    if (t.size() < 3 || t.front() != '<' || t.back() != '>')
        return false;
    const std::string inner = t.substr(1, t.size() - 2);
    const size_t space = inner.find_first_of(" \t");
    word = inner.substr(0, space);
    rest = space == std::string::npos ? "" : trimmed(inner.substr(space));
    return true;
}

bool restricted(const std::string& op)
{
    return std::any_of(std::begin(kOwnerRestrictedOperations), std::end(kOwnerRestrictedOperations),
                       [&](const char* r) { return equalNoCase(op, r); });
}

// The lines of policy @p name's block in @p conf (its opening and closing
// lines included); empty when there is none.
std::vector<std::string> policyLines(const std::string& conf, const std::string& name)
{
    std::istringstream in(conf);
    std::string line, word, rest;
    std::vector<std::string> lines;
    bool inside = false;
    while (std::getline(in, line)) {
        const bool tag = directive(line, word, rest);
        if (!inside && tag && equalNoCase(word, "Policy") && rest == name)
            inside = true;
        if (inside) {
            lines.push_back(line);
            if (tag && equalNoCase(word, "/Policy"))
                return lines;
        }
    }
    return {};
}

} // namespace

std::string gatePolicyName(const std::string& base)
{
    return kPrefix + base;
}

bool isGatePolicy(const std::string& name, std::string& base)
{
    const size_t n = sizeof kPrefix - 1;
    if (name.size() <= n || name.compare(0, n, kPrefix) != 0)
        return false;
    base = name.substr(n);
    return true;
}

bool definesPolicy(const std::string& conf, const std::string& name)
{
    return !policyLines(conf, name).empty();
}

bool gatePolicyBlock(const std::string& conf, const std::string& base, std::string& out)
{
    std::vector<std::string> lines = policyLines(conf, base);
    if (lines.empty() && base == "default")
        lines = policyLines(kBuiltInDefault, base);
    if (lines.empty())
        return false;
    std::ostringstream block;
    block << "<Policy " << gatePolicyName(base) << ">\n"
          << "  # Written by the print-job monitor: as policy \"" << base << "\", except that\n"
          << "  # only administrators release, restart or move jobs.\n"
          << "  <Limit";
    for (const char* op : kOwnerRestrictedOperations)
        block << ' ' << op;
    block << ">\n    AuthType Default\n    Require user @SYSTEM\n    Order deny,allow\n  </Limit>\n";
    bool skipping = false;  // inside a <Limit> left with no operation
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::string word, rest;
        const bool tag = directive(lines[i], word, rest);
        if (skipping) {
            skipping = !(tag && equalNoCase(word, "/Limit"));
            continue;
        }
        if (tag && equalNoCase(word, "Limit")) {
            std::istringstream ops(rest);
            std::string op, kept;
            while (ops >> op)
                if (!restricted(op))
                    kept += (kept.empty() ? "" : " ") + op;
            if (kept.empty()) {
                skipping = true;
                continue;
            }
            const size_t indent = lines[i].find('<');
            block << lines[i].substr(0, indent) << "<Limit " << kept << ">\n";
            continue;
        }
        block << lines[i] << "\n";
    }
    block << "</Policy>\n";
    out = block.str();
    return true;
}

} // namespace dellisor
