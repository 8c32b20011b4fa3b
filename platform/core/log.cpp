/*
 * Keeps the logger's level, tag, sink and journal flag in one process-wide State made on first
 * use, and every setter and write takes its mutex. A write drops lines below the level and hands
 * the rest to a sink when one is set. Otherwise it formats "<priority>tag: level: text" on
 * standard error and flushes each line.
 */
#include "kv/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::log {
namespace {

struct State {
    std::mutex mutex;
    Level level = Level::Info;
    std::string tag;
    std::function<void(Level, std::string_view)> sink;
    bool journal = false;
};

State& state()
{
    // Made once by the static initialiser and never freed, so the logger still works while other
    // statics are destroyed.
    static State* s = [] {
        auto* st = new State;
        if (const char* env = std::getenv("KV_LOG_LEVEL")) {
            std::string v = env;
            // Any other value, such as "info" or an unknown word, keeps Info.
            if (v == "debug") st->level = Level::Debug;
            else if (v == "warning") st->level = Level::Warning;
            else if (v == "error") st->level = Level::Error;
        }
        // JOURNAL_STREAM is "device:inode" of the stream the journal gave us.
        if (const char* js = std::getenv("JOURNAL_STREAM")) {
            struct stat sb {};
            unsigned long long dev = 0, ino = 0;
            // The prefix is used only when descriptor 2 is still the very stream the journal
            // named; if standard error was redirected, the inherited variable no longer matches
            // and lines stay plain.
            if (std::sscanf(js, "%llu:%llu", &dev, &ino) == 2 && ::fstat(2, &sb) == 0)
                st->journal = sb.st_dev == dev && sb.st_ino == ino;
        }
        return st;
    }();
    return *s;
}

const char* name(Level l)
{
    switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    }
    return "";
}

// These are the syslog priorities: warning maps to 4 and error to 3, so notice (5) is never used.
int priority(Level l)
{
    switch (l) {
    case Level::Debug: return 7;
    case Level::Info: return 6;
    case Level::Warning: return 4;
    case Level::Error: return 3;
    }
    return 6;
}

} // namespace

void setLevel(Level level)
{
    std::lock_guard lock(state().mutex);
    state().level = level;
}

Level level()
{
    std::lock_guard lock(state().mutex);
    return state().level;
}

void setTag(std::string_view tag)
{
    std::lock_guard lock(state().mutex);
    state().tag = tag;
}

void setSink(std::function<void(Level, std::string_view)> sink)
{
    std::lock_guard lock(state().mutex);
    state().sink = std::move(sink);
}

void write(Level lvl, std::string_view text)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (lvl < s.level)
        return;
    // A sink gets the bare text, with no tag, level name or line break. It runs under the mutex,
    // so a sink that logs would deadlock.
    if (s.sink) {
        s.sink(lvl, text);
        return;
    }
    std::string line;
    if (s.journal)
        line += "<" + std::to_string(priority(lvl)) + ">";
    if (!s.tag.empty())
        line += s.tag + ": ";
    line += name(lvl);
    line += ": ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string maskCard(std::string_view number)
{
    std::string digits;
    for (char c : number)
        if (c >= '0' && c <= '9')
            digits += c;
    // For example, "4111 1111 1111 1234" keeps 16 digits and becomes twelve stars then "1234".
    // Non-digits are dropped, and four or fewer digits are all masked.
    if (digits.size() <= 4)
        return std::string(digits.size(), '*');
    return std::string(digits.size() - 4, '*') + digits.substr(digits.size() - 4);
}

} // namespace kv::log
