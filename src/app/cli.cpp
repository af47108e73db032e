/*
 * Compares the first argument with the known options and answers one only when it stands alone, so
 * that main can exit with the returned status before any start-up work.
 */
#include "app/cli.hpp"

#include <cstdio>
#include <cstring>

// Set by the build: the project version, the git commit it was configured from, and the source tree
// that holds the manual.
#ifndef MHD_VERSION
#define MHD_VERSION "unknown"
#endif
#ifndef MHD_GIT_COMMIT
#define MHD_GIT_COMMIT "unknown"
#endif
#ifndef MHD_SOURCE_DIR
#define MHD_SOURCE_DIR "the source tree"
#endif

namespace cli {

int handle_arguments(int argc, const char* const* argv, const char* program, const char* about) {
  // Covers an argc of 0 too, so argv[1] below always exists.
  if (argc <= 1) return -1;
  const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
  const bool version = std::strcmp(argv[1], "--version") == 0;
  if (argc == 2 && help) {
    std::printf("Usage: %s [--help | --version]\n\n%s\n"
                "  -h, --help print this text and exit\n"
                "  --version  print the version and the git commit of the build and exit\n\n"
                "Manual: %s/docs/README.md\n",
                program, about, MHD_SOURCE_DIR);
    // Flushing here lets a failed write to stdout turn the exit status into 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && version) {
    std::printf("%s %s (commit %s)\n", program, MHD_VERSION, MHD_GIT_COMMIT);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // After a known option argc is at least 3 here, so argv[2] exists: "--help foo" and "foo --help"
  // both name foo.
  const char* refused = help || version ? argv[2] : argv[1];
  std::fprintf(stderr, "%s: unexpected argument '%s': the program takes no arguments (see %s --help)\n", program,
               refused, program);
  return 2;
}

}  // namespace cli
