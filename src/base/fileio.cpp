/*
 * Moves whole buffers to and from a file at explicit offsets, and opens files while turning away
 * anything that is not regular. Failures travel through errno: the transfer loops leave it set and
 * reason() turns it into text, so reason() must be called before anything else can change errno.
 * Opening puts its text directly in why and leaves errno for the caller to test.
 */
#include "base/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fileio {

// pwrite/pread move at most about 2 GB per call and may move less than asked.
constexpr std::int64_t max_chunk = std::int64_t(1) << 30;

bool write_all(int fd, const void* buf, std::int64_t len, std::int64_t off) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    const ssize_t w = ::pwrite(fd, p, std::size_t(std::min(len, max_chunk)), off_t(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero return moves nothing and sets no errno, so retrying could loop forever; EIO gives
    // reason() an error to name.
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    len -= w;
    off += w;
  }
  return true;
}

bool read_all(int fd, void* buf, std::int64_t len, std::int64_t off) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t r = ::pread(fd, p, std::size_t(std::min(len, max_chunk)), off_t(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = 0;
      return false;
    }
    p += r;
    len -= r;
    off += r;
  }
  return true;
}

std::string reason() { return errno ? std::strerror(errno) : "unexpected end of file"; }

std::string kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

int open_regular(const char* name, int flags, std::string& why) {
  const int fd = ::open(name, flags | O_CLOEXEC | O_NONBLOCK, 0666);
  struct stat st;
  if (fd < 0) {
    // Saved because the stat below may overwrite errno, and the caller must see what open
    // reported.
    const int err = errno;
    // A FIFO without a reader refuses a non-blocking open for writing, a directory one for writing.
    if (err != ENOENT && ::stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
      why = "it is " + kind(st.st_mode) + ", not a regular file";
      errno = EINVAL;
      return -1;
    }
    why = std::strerror(err);
    errno = err;
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    why = std::strerror(err);
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is " + kind(st.st_mode) + ", not a regular file";
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  // Only O_NONBLOCK is removed; writing back the flags just read keeps others such as O_APPEND.
  if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
    const int err = errno;
    why = std::strerror(err);
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

bool Fd::close() {
  const int f = fd;
  // Cleared before closing, so the destructor cannot close the same number again, even when this
  // close fails.
  fd = -1;
  return f < 0 || ::close(f) == 0;
}

}  // namespace fileio
