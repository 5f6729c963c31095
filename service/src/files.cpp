/*
 * Opens the server's input files so that only a regular file within a size limit is ever read,
 * then reads it in full with pread. OpenRegularFile hands an open descriptor and the size to the
 * caller, ReadAt fills a buffer from an offset, and ReadSmallFile joins the two and also refuses a
 * file whose size changed during the read.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

std::string SystemError(const char* what) {
  // errno is read when this runs, so it must be called right after the failing call.
  return std::string(what) + " (" + std::generic_category().message(errno) + ")";
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::string OpenRegularFile(const std::string& path, uint64_t maxSize, int& fd, size_t& size) {
  size = 0;
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, for ever. Reads of a regular
  // file are not affected by it.
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return SystemError("cannot open");
  struct stat st{};
  std::string error;
  // fstat on the open descriptor checks the very file that was opened, not whatever the path names
  // later.
  if (::fstat(fd, &st) != 0) error = SystemError("cannot read");
  else if (!S_ISREG(st.st_mode))
    error = std::string("not a regular file (") + KindOf(st.st_mode) + ")";
  else if (static_cast<uint64_t>(st.st_size) > maxSize)
    error = "too large (" + std::to_string(st.st_size) + " bytes, at most " +
            std::to_string(maxSize) + ")";
  if (!error.empty()) {
    ::close(fd);
    fd = -1;
    return error;
  }
  size = static_cast<size_t>(st.st_size);
  return {};
}

std::string ReadAt(int fd, char* into, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("cannot read");
    // Zero bytes before size is reached means the file ended early.
    if (n == 0) return "the file shrank while it was read";
    got += static_cast<size_t>(n);
  }
  return {};
}

std::string ReadSmallFile(const std::string& path, size_t maxSize, std::string& contents) {
  contents.clear();
  int fd = -1;
  size_t size = 0;
  std::string error = OpenRegularFile(path, maxSize, fd, size);
  if (!error.empty()) return error;
  contents.resize(size);
  error = ReadAt(fd, contents.data(), size, 0);
  char extra;
  // A byte found past the size that was read shows the file grew meanwhile.
  if (error.empty() && ::pread(fd, &extra, 1, static_cast<off_t>(size)) > 0)
    error = "the file grew while it was read";
  ::close(fd);
  // No partial contents are left on failure.
  if (!error.empty()) contents.clear();
  return error;
}
