/*
 * Answers --help and --version by scanning the arguments after the program name in order. The
 * first of the two found wins and a "--" ends the scan. The answer is printed to standard output
 * only when there is one.
 */
#include "kv/program_info.h"

#include <cstdio>
#include <cstring>

namespace kv {

const char* treeVersion()
{
    return KV_TREE_VERSION;
}

std::string informationalAnswer(int argc, char** argv, const char* name, const char* usage)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], "--help") == 0)
            return usage;
        if (std::strcmp(argv[i], "--version") == 0)
            return std::string(name) + " " + treeVersion() + "\n";
    }
    return {};
}

bool answeredHelpOrVersion(int argc, char** argv, const char* name, const char* usage)
{
    const std::string answer = informationalAnswer(argc, argv, name, usage);
    if (answer.empty())
        return false;
    std::fputs(answer.c_str(), stdout);
    std::fflush(stdout);
    return true;
}

} // namespace kv
