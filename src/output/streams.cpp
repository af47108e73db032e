#include "output/streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/error.hpp"
#include "layer/layer.hpp"

namespace io_m {

void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
    if (fd == 1) throw run_error("standard output is closed: the run's progress could not be written");
  }
}

void check_standard_output() {
  bool failed = std::cout.fail() || std::ferror(stdout);
  int err = 0;
  // With mhd-mpi the output goes on through mpirun's own standard output.
  const std::string lost = layer::master && !failed ? layer::launcher_output() : std::string();
  if (failed) {
    // The stream keeps no reason; one more byte, written straight to the descriptor, gives it.
    errno = 0;
    if (::write(1, "\n", 1) < 0) err = errno;
  }
  // A process whose launcher has gone stops with the others, as after a failed output.
  const std::string gone = layer::launcher_gone();
  if (!layer::all(!failed && lost.empty() && gone.empty())) {
    if (!gone.empty()) throw run_error(gone);
    throw run_error(std::string("standard output: the run's progress cannot be written") +
                    (err ? std::string(" (") + std::strerror(err) + ")" : std::string()) +
                    (lost.empty() ? std::string() : " (" + lost + ")") +
                    (failed || !lost.empty() ? "" : " on another process") + "; the run stops");
  }
}

}  // namespace io_m
