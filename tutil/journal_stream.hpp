// The journal's stream protocol (sd-daemon(3)): when a service manager connects standard output or
// error to the journal it names that stream in JOURNAL_STREAM ("<device>:<inode>"); a program that
// finds its own stream named there starts each line with the line's syslog priority ("<3>") and
// leaves the time stamp to the journal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tutil {

// Syslog priority of a log line; the numbers are the prefixes' numbers.
enum class LogPriority : int { Error = 3, Warning = 4, Info = 6 };

// "<3>", "<4>", "<6>".
std::string PriorityPrefix(LogPriority p);

// Whether the descriptor is the stream that JOURNAL_STREAM names.
bool IsJournalStream(int fd);

// The JOURNAL_STREAM value that names the descriptor's file ("<device>:<inode>"); none when fstat
// fails.
std::optional<std::string> JournalStreamValue(int fd);

// A line that starts with a priority prefix ("<0>" to "<7>"): the priority (0 to 2 count as
// errors, 5 and 7 as info) and the text after the prefix. Lines without one are info, unchanged.
struct PrefixedLine {
  LogPriority priority = LogPriority::Info;
  std::string_view text;
};
PrefixedLine SplitPriorityPrefix(std::string_view line);

}  // namespace tutil
