#pragma once
// The command line of the executables: none of them takes arguments; "--help" and "--version" are
// answered on stdout without touching any file, and anything else is refused.

namespace cli {

// Handles argv for `program` (the name shown in messages), whose help describes it with `about`.
// Returns -1 when there are no arguments and the program should run; otherwise the exit status: 0
// after printing the help (usage line, `about`, the options, where the manual is) or the version line
// "<program> <version> (commit <git commit>)", 2 after a one-line refusal on stderr.
int handle_arguments(int argc, const char* const* argv, const char* program, const char* about);

}  // namespace cli
