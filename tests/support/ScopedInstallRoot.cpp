/*
 * Gives a test its own installation root. The constructor makes a unique temporary directory with
 * var/logs, points QUILM_ROOT at it and keeps any earlier value. The destructor puts QUILM_ROOT
 * back and deletes the tree.
 */
#include "support/ScopedInstallRoot.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace rtstat_test {

ScopedInstallRoot::ScopedInstallRoot(const std::string& name) {
  const std::string pattern =
      (std::filesystem::temp_directory_path() / ("rtstat-" + name + "-XXXXXX")).string();
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable copy of the pattern that ends in
  // a NUL byte.
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (mkdtemp(dir.data()) == nullptr) {
    throw std::runtime_error("cannot create a directory like " + pattern);
  }
  m_root = dir.data();
  std::filesystem::create_directories(m_root + "/var/logs");
  const char* old = std::getenv("QUILM_ROOT");
  m_hadRoot = old != nullptr;
  if (m_hadRoot) m_oldRoot = old;
  setenv("QUILM_ROOT", m_root.c_str(), 1);
}

ScopedInstallRoot::~ScopedInstallRoot() {
  if (m_hadRoot) {
    setenv("QUILM_ROOT", m_oldRoot.c_str(), 1);
  } else {
    unsetenv("QUILM_ROOT");
  }
  // The error_code overload of remove_all does not throw, so a leftover file cannot make the
  // destructor throw.
  std::error_code ignored;
  std::filesystem::remove_all(m_root, ignored);
}

}  // namespace rtstat_test
