/*
 * Turns cupsd configuration text into a form ready for watching, working line by line. Tag lines
 * such as "<Policy x>" are found case-insensitively, and the lines of a named policy block are cut
 * out as one run. A base policy is copied under the prefixed name: a leading Limit sends every
 * restricted operation to @SYSTEM, and those operations are removed from the copied Limits.
 * watchedConfiguration rebuilds forms already present, appends missing ones and adds a top-level
 * DirtyCleanInterval 0 only when the last top-level value is not 0.
 */
#include "owner_policy.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace dellisor {

// Every operation cupsd knows that releases, holds (a hold may carry a time
// at which cupsd releases the job), runs again, moves or changes a job, or
// releases a printer's held jobs.
const char* const kOwnerRestrictedOperations[13] = {
    "Release-Job", "Restart-Job", "Resume-Job", "Set-Job-Attributes", "CUPS-Move-Job",
    "Hold-Job", "CUPS-Authenticate-Job", "Reprocess-Job", "Resubmit-Job", "Suspend-Current-Job",
    "Promote-Job", "Schedule-Job-After", "Release-Held-New-Jobs"};

namespace {

// isGatePolicy takes the prefix length as sizeof minus one, so the terminating NUL is not counted.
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

// Strips spaces, tabs and carriage returns from both ends, so CRLF files parse too; a blank line
// gives "". For example, "  <Limit All>\r" becomes "<Limit All>".
std::string trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool equalNoCase(const std::string& a, const std::string& b)
{
    // Strings of different lengths never match. Each char is cast to unsigned char before tolower,
    // which keeps bytes above 127 defined.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// "<Word rest>" -> word and rest; false for other lines.
bool tagLine(const std::string& line, std::string& word, std::string& rest)
{
    const std::string t = trimmed(line);
    // Needs at least one character between the brackets, so "<>" is not a tag.
    if (t.size() < 3 || t.front() != '<' || t.back() != '>')
        return false;
    const std::string inner = t.substr(1, t.size() - 2);
    const size_t space = inner.find_first_of(" \t");
    // For "  <Limit Hold-Job Cancel-Job>" the word is "Limit" and the rest is "Hold-Job
    // Cancel-Job". For "</Policy>" the word is "/Policy" and the rest is empty.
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
        const bool tag = tagLine(line, word, rest);
        // The keyword "Policy" matches in any case, but the policy name must match exactly. Only
        // the first block with that name is collected.
        if (!inside && tag && equalNoCase(word, "Policy") && rest == name)
            inside = true;
        if (inside) {
            lines.push_back(line);
            if (tag && equalNoCase(word, "/Policy"))
                return lines;
        }
    }
    // Reached when no block opened, or when the block never closed; both cases count as no policy.
    return {};
}

bool plainName(const std::string& s)
{
    // Empty names, and names with blanks or '>' that would break a tag line, are rejected.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

// The value of the last top-level @p directive of @p conf; empty when none.
std::string lastDirective(const std::string& conf, const std::string& directive)
{
    std::istringstream in(conf);
    std::string line, value;
    int depth = 0;
    while (std::getline(in, line)) {
        std::string word, rest;
        if (tagLine(line, word, rest)) {
            // Any tag not starting with '/' opens a level and a closing tag leaves it. Directives
            // inside Policy, Location or other blocks are therefore ignored.
            depth += word.empty() || word[0] != '/' ? 1 : -1;
            continue;
        }
        std::istringstream words(line);
        std::string key, v;
        if (depth == 0 && words >> key && equalNoCase(key, directive))
            value = words >> v ? v : "?";
    }
    return value;
}

// The names of the watched forms that @p conf defines, with their bases.
std::vector<std::string> gateBases(const std::string& conf)
{
    std::vector<std::string> bases;
    std::istringstream in(conf);
    std::string line, word, rest, base;
    while (std::getline(in, line))
        if (tagLine(line, word, rest) && equalNoCase(word, "Policy") && isGatePolicy(rest, base))
            bases.push_back(base);
    return bases;
}

const char kDirtyClean[] =
    "\n# Written by the print-job monitor: cupsd writes its queues and jobs to\n"
    "# disk at once, so that a cupsd killed at any time comes back with the\n"
    "# gates of the watched queues.\n"
    "DirtyCleanInterval 0\n";

} // namespace

std::string gatePolicyName(const std::string& base)
{
    return kPrefix + base;
}

bool isGatePolicy(const std::string& name, std::string& base)
{
    const size_t n = sizeof kPrefix - 1;
    // The bare prefix "dellisor-" has no base and is rejected.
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
    // Only "default" falls back to cupsd's built-in text; any other undefined base fails.
    if (lines.empty() && base == "default")
        lines = policyLines(kBuiltInDefault, base);
    if (lines.empty())
        return false;
    std::ostringstream block;
    block << "<Policy " << gatePolicyName(base) << ">\n"
          << "  # Written by the print-job monitor: as policy \"" << base << "\", except that\n"
          << "  # only administrators hold, release, restart, move or change jobs.\n"
          << "  <Limit";
    for (const char* op : kOwnerRestrictedOperations)
        block << ' ' << op;
    block << ">\n    AuthType Default\n    Require user @SYSTEM\n    Order deny,allow\n  </Limit>\n";
    bool skipping = false;  // inside a <Limit> left with no operation
    // Starts at 1 and stops before the last line. This skips the base's own opening and closing
    // tags, which are replaced by the new name and the closing line written below.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::string word, rest;
        const bool tag = tagLine(lines[i], word, rest);
        if (skipping) {
            // Drops every line up to and including the matching </Limit>.
            skipping = !(tag && equalNoCase(word, "/Limit"));
            continue;
        }
        if (tag && equalNoCase(word, "Limit")) {
            std::istringstream ops(rest);
            std::string op, kept;
            while (ops >> op)
                if (!restricted(op))
                    kept += (kept.empty() ? "" : " ") + op;
            // A Limit naming only restricted operations, such as "<Limit Hold-Job Release-Job>",
            // disappears with its body. "<Limit Send-Document Hold-Job Cancel-Job>" becomes
            // "<Limit Send-Document Cancel-Job>".
            if (kept.empty()) {
                skipping = true;
                continue;
            }
            // Keeps the original indentation by copying whatever precedes '<'.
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

std::string watchedConfiguration(const std::string& conf, const std::vector<std::string>& bases)
{
    std::string out = conf;
    // Watched forms already there are made again from their bases, in place.
    for (const std::string& base : gateBases(conf)) {
        std::string block;
        // Each form is rebuilt from the current text, so a base changed in this same pass is taken
        // into account.
        if (!plainName(base) || !gatePolicyBlock(out, base, block))
            continue;
        // joined ends every line with "\n", so this finds the block only when it was stored with
        // plain newlines. Only its first occurrence is replaced.
        const std::string old = joined(policyLines(out, gatePolicyName(base)));
        const size_t at = out.find(old);
        if (!old.empty() && old != block && at != std::string::npos)
            out.replace(at, old.size(), block);
    }
    for (const std::string& base : bases) {
        std::string block;
        // Skips forms that already exist, since the first loop has rebuilt them; this prevents a
        // second block of the same name.
        if (!plainName(base) || definesPolicy(out, gatePolicyName(base)) ||
            !gatePolicyBlock(out, base, block))
            continue;
        // A final line lacking its newline gets one first, so the blank separator line and the new
        // block start on their own lines.
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        out += "\n" + block;
    }
    if (lastDirective(out, "DirtyCleanInterval") != "0") {
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        // Appended at the end, at top level. When the value is already 0 nothing is added, so a
        // ready configuration comes back identical.
        out += kDirtyClean;
    }
    return out;
}

} // namespace dellisor
