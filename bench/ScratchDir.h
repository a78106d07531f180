// A temporary folder for a benchmark's files, removed with everything in
// it when the object goes, also when the benchmark throws.
#ifndef RTSTAT_BENCH_SCRATCHDIR_H
#define RTSTAT_BENCH_SCRATCHDIR_H

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace rtstat_bench {

class ScratchDir {
 public:
  // prefix: the start of the folder's name in the system's temporary folder.
  explicit ScratchDir(const std::string& prefix) {
    std::string path = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    m_path = path;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace rtstat_bench

#endif
