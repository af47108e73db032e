#pragma once
// Whole transfers between memory and a file at a given offset, and a descriptor that closes itself.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace fileio {

// Writes exactly len bytes at offset off; false with errno set on an error.
bool write_all(int fd, const void* buf, std::int64_t len, std::int64_t off);
// Reads exactly len bytes; false with errno set on an error, or with errno = 0 at an early end.
bool read_all(int fd, void* buf, std::int64_t len, std::int64_t off);
// The reason for the last failed transfer: strerror(errno), or "unexpected end of file".
std::string reason();

// What a file of type `mode` (st_mode of stat) is, for a message about a file that is not a
// regular one: "a directory", "a FIFO", "a character device", ...
std::string kind(mode_t mode);

// Opens a run file that must be a regular file (or a symbolic link to one), the one way every run
// file is opened: never in a way that could wait on a FIFO (O_NONBLOCK, cleared once the file is
// known to be regular), never a device, a directory or a socket. `flags` are those of open(2)
// (O_CLOEXEC is added; O_CREAT creates the file with mode 0666). Returns the descriptor, or -1
// with `why` set: "it is a FIFO, not a regular file" (errno EINVAL), or strerror(errno) (errno as
// open left it, ENOENT for a file that is not there).
int open_regular(const char* name, int flags, std::string& why);

// A file descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  // Closes now; false when the close reports an error (data not on disk).
  bool close();
};

}  // namespace fileio
