// Reading the small files an operator names in a configuration (the web
// configuration, certificates, keys), and telling cheaply whether one
// changed since it was read.
//
// A path that is not a regular file (a FIFO, a device, a directory) is
// refused before it is opened, and again after, so that a FIFO swapped in
// between never blocks the reader: it is opened without waiting for a
// writer.
//
// Thread safety: plain functions of their arguments.
#ifndef RTSTAT_LIVE_FILEREAD_H
#define RTSTAT_LIVE_FILEREAD_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtstat::live {

// The whole content of the regular file at path, at most limit bytes;
// false with the reason alone ("no such file or directory", "not a regular
// file (a FIFO)", "larger than 1048576 bytes") for the caller to put after
// the file's name.
bool readRegularFile(const std::string& path, size_t limit, std::string& content, std::string& why);

// "" when path is a regular file or nothing is there (opening it will
// say), otherwise "not a regular file (a FIFO)" and the like: a check
// before opening a file that is too large to read whole, or that may be
// made.
std::string notRegularFile(const std::string& path);

// What stat() says of a file that changes when it is written, replaced
// (rename over it, a symbolic link turned elsewhere) or removed.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;  // the inode's change time: a chmod, a rename over it

  bool operator==(const FileStamp& other) const;
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of path now (following symbolic links); exists is false when
// stat() fails.
FileStamp stampOf(const std::string& path);

}  // namespace rtstat::live

#endif
