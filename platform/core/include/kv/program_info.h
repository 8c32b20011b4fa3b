#pragma once
// The informational options every program of the tree answers before it
// does anything else: "--help" prints its usage and "--version" its name and
// the version of the tree, both on standard output, and the program ends
// with 0. Nothing is started, opened or written.

#include <string>

namespace kv {

/// The version of this tree's programs.
const char* treeVersion();

/// When @p argv holds "--help" or "--version" (before a "--"): the text to
/// print. @p usage is the usage text (ending with a line break), @p name the
/// program's name. Empty when neither is asked for.
std::string informationalAnswer(int argc, char** argv, const char* name, const char* usage);

/// informationalAnswer, printed: true when the program must now end with 0.
bool answeredHelpOrVersion(int argc, char** argv, const char* name, const char* usage);

} // namespace kv
