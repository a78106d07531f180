/*
 * Reads a small regular file whole under a byte limit, names the kind of a path that is not a
 * regular file, and takes a stat() stamp whose comparison tells whether a file changed.
 * readRegularFile checks the type by path before opening and again by descriptor after, so that a
 * FIFO swapped in between is still refused; notRegularFile does only the first check. A caller
 * keeps one stamp from stampOf and compares it with a later one.
 */
#include "live/FileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rtstat::live {

namespace {

// Only called for a mode that is not S_ISREG; each phrase reads right after "not a regular file
// (".
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown kind";
}

// Example: 2 s and 500 ns give 2000000500.
int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

bool readRegularFile(const std::string& path, size_t limit, std::string& content,
                     std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = std::string("not a regular file (") + kindOf(st.st_mode) + ")";
    return false;
  }
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer, and the
  // fstat() below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = std::string("not a regular file (") + kindOf(st.st_mode) + ")";
    ok = false;
  }
  content.clear();
  char buffer[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (content.size() + static_cast<size_t>(n) > limit) {
      why = "larger than " + std::to_string(limit) + " bytes";
      ok = false;
    } else {
      content.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // On any failure the caller gets no partial content.
  if (!ok) content.clear();
  return ok;
}

std::string notRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  return std::string("not a regular file (") + kindOf(st.st_mode) + ")";
}

bool FileStamp::operator==(const FileStamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

FileStamp stampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modifiedNs = nanoseconds(st.st_mtim);
  stamp.changedNs = nanoseconds(st.st_ctim);
  return stamp;
}

}  // namespace rtstat::live
