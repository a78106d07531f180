/*
 * Turns configuration text into key and value entries: parseConfig reads line by line, trims each,
 * skips blank and '#' lines and splits the rest at the first '='. readConfigFile first loads the
 * whole file through readRegularFile, capped at kMaxConfigBytes, then parses that text from a
 * string stream, so a read failure and a parse failure each give their own message.
 */
#include "live/ConfigFile.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "live/FileRead.h"

namespace rtstat::live {

namespace {

std::string trim(const std::string& text) {
  // '\r' counts as a blank so files with CRLF line ends parse the same.
  const char* blanks = " \t\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

bool parseConfig(std::istream& in, const std::string& name, std::vector<ConfigEntry>& entries,
                 std::string& error) {
  std::string text;
  // Every line is counted, skipped ones too, so messages name the file's own line number.
  size_t number = 0;
  while (std::getline(in, text)) {
    ++number;
    const std::string line = trim(text);
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits, so "a = b=c" gives key "a" and value "b=c".
    const size_t equals = line.find('=');
    const std::string where = name + ":" + std::to_string(number) + ": ";
    if (equals == std::string::npos) {
      error = where + "expected KEY = VALUE, got \"" + line + "\"";
      return false;
    }
    ConfigEntry entry{trim(line.substr(0, equals)), trim(line.substr(equals + 1)), number};
    if (entry.key.empty()) {
      error = where + "a setting needs a key before '='";
      return false;
    }
    entries.push_back(std::move(entry));
  }
  // End of input ends the loop normally; only bad() marks a failed read.
  if (in.bad()) {
    error = name + ": cannot read: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool readConfigFile(const std::string& path, std::vector<ConfigEntry>& entries,
                    std::string& error) {
  // A FIFO or a device is refused without waiting on it.
  std::string text;
  std::string why;
  if (!readRegularFile(path, kMaxConfigBytes, text, why)) {
    error = path + ": cannot read the configuration file: " + why;
    return false;
  }
  std::istringstream in(text);
  return parseConfig(in, path, entries, error);
}

}  // namespace rtstat::live
