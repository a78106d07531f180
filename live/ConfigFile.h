// A program's configuration file: its settings as `key = value` lines.
//
//   # a comment: the line starts with '#' (after blanks)
//   naming = corbaloc::127.0.0.1:2809/NameService
//   server = A
//   server = B
//
// Blank lines and comment lines are skipped. Every other line is a key, an
// '=', and the value: the rest of the line. Blanks around the key and the
// value are dropped (and a '\r' at the end of the line); nothing else is
// interpreted, so a value may hold '#', '=' or quotes as it is (corbaname
// URIs hold '#'). What the keys and values mean is the option table's
// business (live/OptionTable.h).
//
// Thread safety: a plain function of its arguments.
#ifndef RTSTAT_LIVE_CONFIGFILE_H
#define RTSTAT_LIVE_CONFIGFILE_H

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace rtstat::live {

struct ConfigEntry {
  std::string key;
  std::string value;
  size_t line = 0;  // from 1
};

// The entries of a file's text, in order; false with "NAME:LINE: message"
// for a line that is no setting.
bool parseConfig(std::istream& in, const std::string& name, std::vector<ConfigEntry>& entries,
                 std::string& error);

// The same for the file at path; false with "PATH: cannot read the
// configuration file: WHY" when it cannot be read (WHY "not a regular file
// (a FIFO)" for anything but a regular file, which is never opened
// waiting, or "larger than 1048576 bytes").
constexpr size_t kMaxConfigBytes = 1024 * 1024;
bool readConfigFile(const std::string& path, std::vector<ConfigEntry>& entries, std::string& error);

}  // namespace rtstat::live

#endif
