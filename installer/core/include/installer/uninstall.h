#pragma once
// The uninstall flows behind the wizard's Uninstall buttons: café server,
// database server, client, point of sale and all parts (InstallerFlows::
// uninstall picks the flow by the page's log).
//
// What they remove is bounded by what the installs recorded (InstallRecord):
// - a folder goes only when it is the folder a successful install recorded,
//   it is no system or home folder and holds none, and it still is the
//   folder value the flow started with; otherwise the log says why not;
// - files and folders move to the freedesktop Trash, never deleted; a move
//   that fails is logged as a failure;
// - every other recorded entry (autostart files, shortcuts, the print
//   monitor's backend, firewall entries, certificates, registry values) is
//   removed with its part, unless another part still installed holds it;
// - of keys other parts share (the database server's key also holds the
//   terminal's connection settings) only the values the install wrote go.
// Each phase runs in its own guard: a failing step ends that phase with a
// log line, and the next phase still runs.

#include <QString>

#include <functional>

namespace installer {

/// How a Yes/No question reaches the operator; true for Yes. The default
/// answers No, so nothing is removed without an operator.
using QuestionHandler = std::function<bool(const QString& text)>;
void setQuestionHandler(QuestionHandler handler); ///< empty restores the default
bool askYesNo(const QString& text);

} // namespace installer
