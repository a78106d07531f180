// A temporary installation root for the dump files: a fresh directory with
// var/logs, named by QUILM_ROOT while the object lives. The destructor
// restores QUILM_ROOT as it was (or unsets it) and removes the directory.
#ifndef RTSTAT_TESTS_SUPPORT_SCOPEDINSTALLROOT_H
#define RTSTAT_TESTS_SUPPORT_SCOPEDINSTALLROOT_H

#include <string>

namespace rtstat_test {

class ScopedInstallRoot {
 public:
  // name becomes part of the directory's name under the temporary
  // directory. Throws std::runtime_error when the directory cannot be made.
  explicit ScopedInstallRoot(const std::string& name);
  ~ScopedInstallRoot();
  ScopedInstallRoot(const ScopedInstallRoot&) = delete;
  ScopedInstallRoot& operator=(const ScopedInstallRoot&) = delete;

  const std::string& path() const { return m_root; }
  // The path of a file in var/logs.
  std::string logFile(const std::string& name) const { return m_root + "/var/logs/" + name; }

 private:
  std::string m_root;
  bool m_hadRoot = false;
  std::string m_oldRoot;
};

}  // namespace rtstat_test

#endif
