#pragma once
// A small logger for the system's programs and libraries. Lines go to
// standard error; when standard error is the systemd journal's stream
// (JOURNAL_STREAM names it) each line carries a "<N>" priority prefix that
// the journal turns into the entry's priority.
//
// Never pass a secret, a card number, a verification code or a message body
// of the window-message protocol to the logger: nothing here can filter them.

#include <string>
#include <string_view>
#include <functional>

namespace kv::log {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3 };

/// Lowest level written; from KV_LOG_LEVEL (debug, info, warning, error) at
/// first use, Info by default.
void setLevel(Level level);
Level level();

/// Tag printed before every line (usually the program or library name).
void setTag(std::string_view tag);

/// Replaces the output (tests); an empty function restores standard error.
void setSink(std::function<void(Level, std::string_view)> sink);

void write(Level level, std::string_view text);
inline void debug(std::string_view text) { write(Level::Debug, text); }
inline void info(std::string_view text) { write(Level::Info, text); }
inline void warning(std::string_view text) { write(Level::Warning, text); }
inline void error(std::string_view text) { write(Level::Error, text); }

/// Masks a card number to its last four digits ("************1234"), for
/// the few places that must name a card.
std::string maskCard(std::string_view number);

} // namespace kv::log
