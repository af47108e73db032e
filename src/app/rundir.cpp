#include "app/rundir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/error.hpp"
#include "base/fileio.hpp"
#include "mesh/grid.hpp"
#include "layer/layer.hpp"
#include "output/snapshot.hpp"

namespace {

using fileio::write_all;

// Held locked by the run that writes in the directory, and removed when it ends.
constexpr const char* lock_file = "mhd.lock";
int lock_fd = -1;

// Whether snapshot.dat or time.dat holds anything (or is there but cannot be looked at).
bool holds_snapshots() {
  for (const char* f : {"snapshot.dat", "time.dat"}) {
    struct stat st;
    if (::stat(f, &st) != 0) {
      if (errno != ENOENT) return true;
    } else if (!S_ISREG(st.st_mode) || st.st_size > 0) {
      return true;
    }
  }
  return false;
}

// The lock holder's process number as it wrote it into the lock file, or "" when there is none.
std::string holder(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string r;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) r += buf[i];
  return r;
}

// Takes the lock of the run directory; "" when it is held now (or cannot be had on this file
// system, after a warning), else the message why the run cannot go on.
std::string take_lock() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(lock_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int err = errno;
      // A directory that takes no new file takes no snapshot either: its writes will say so.
      if (err == EACCES || err == EROFS || err == EPERM) return "";
      struct stat st;
      if (::lstat(lock_file, &st) == 0 && !S_ISREG(st.st_mode))
        return std::string(lock_file) + ": cannot lock the run directory: " + lock_file + " is " +
               fileio::kind(st.st_mode) + ", not a regular file; remove it";
      return std::string(lock_file) + ": cannot lock the run directory: " + std::strerror(err);
    }
    struct stat mine;
    if (::fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode)) {
      ::close(fd);
      return std::string(lock_file) + ": cannot lock the run directory: " + lock_file + " is not a regular file; remove it";
    }
    // A run that is ending (the processes of a job its launcher has ended) may hold the lock for a
    // moment after its job is gone: a second run waits up to a second for it before it stops.
    int rc = ::flock(fd, LOCK_EX | LOCK_NB);
    for (int wait = 0; rc != 0 && errno == EWOULDBLOCK && wait < 20; ++wait) {
      ::usleep(50000);
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    }
    if (rc != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        const std::string pid = holder(fd);
        ::close(fd);
        return std::string(lock_file) + ": another run" + (pid.empty() ? "" : " (process " + pid + ")") +
               " holds this directory; two runs in one directory would mix their snapshots, so this one stops";
      }
      // File systems without locks (some network mounts): the run goes on, unguarded.
      std::fprintf(stderr, "warning: %s: this file system cannot lock files (%s); a second run in this directory would "
                   "not be stopped\n", lock_file, std::strerror(err));
      lock_fd = fd;
      return "";
    }
    // The run that held the lock may have removed the file between our open and our lock; then
    // the lock is on a name that no longer exists, and another run could lock a new file.
    struct stat now;
    if (::stat(lock_file, &now) != 0 || now.st_ino != mine.st_ino || now.st_dev != mine.st_dev) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(long(::getpid())) + "\n";
    if (::ftruncate(fd, 0) != 0 || !write_all(fd, pid.data(), std::int64_t(pid.size()), 0)) {
      // The process number is only a courtesy to the next run's message.
    }
    lock_fd = fd;
    return "";
  }
  return std::string(lock_file) + ": cannot lock the run directory: the lock file keeps being replaced";
}

}  // namespace

void lock_run_directory() {
  const std::string why = layer::master ? take_lock() : std::string();
  if (!layer::all(why.empty()))
    throw run_error(why.empty() ? std::string(lock_file) + ": the run directory cannot be locked" : why);
}

void release_run_directory() {
  if (lock_fd < 0) return;
  // Removed while still locked, so that a run waiting on the old file sees that it is gone.
  ::unlink(lock_file);
  ::close(lock_fd);
  lock_fd = -1;
}

void check_fresh_directory() {
  using namespace grid_m;
  std::string why;
  if (layer::master) {
    const StoredMesh m = stored_mesh();
    const std::string keep = " and would leave the old run's later snapshots in place; remove snapshot.dat, time.dat and "
                             "grid.nml, or run in another directory";
    // A grid.nml that cannot be read cannot tell the mesh of the snapshots beside it, which the
    // first snapshot would then rename over (a directory in its place is for that write to report).
    struct stat st;
    const bool directory = ::stat("grid.nml", &st) == 0 && S_ISDIR(st.st_mode);
    if (!m.unreadable.empty() && !directory) {
      why = "grid.nml: cannot read it to check the mesh of the snapshots in this directory (" + m.unreadable +
            "); this run from the initial state (iread = 0) could mix its snapshots with theirs; remove snapshot.dat, "
            "time.dat and grid.nml, or run in another directory";
    } else if (m.present && m.unreadable.empty()) {
      if (!m.damaged.empty()) {
        // Without snapshots beside it, a grid.nml that tells nothing is simply replaced.
        if (holds_snapshots())
          why = "grid.nml: cannot tell the mesh of the snapshots in this directory (" + m.damaged +
                "); this run from the initial state (iread = 0) could mix its snapshots with theirs; remove "
                "snapshot.dat, time.dat and grid.nml, or run in another directory";
      } else if (!m.same_mesh()) {
        why = "grid.nml: this directory holds snapshots of a " + mesh_text(m.mx, m.my, m.mz) +
              " mesh, but this run from the initial state (iread = 0) has " + mesh_text(mx, my, mz) + keep;
      } else if (!m.same_box()) {
        why = "grid.nml: this directory holds snapshots in a box of " + box_text(m.sx, m.sy, m.sz) +
              ", but this run from the initial state (iread = 0) has " + box_text(sx, sy, sz) + " (sx, sy, sz)" + keep;
      }
    }
  }
  if (!layer::all(why.empty()))
    throw run_error(why.empty() ? "grid.nml: this directory holds snapshots of another mesh" : why);
}

