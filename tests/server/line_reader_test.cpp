// rtstatd's feed reader: lines beyond the longest line are answered
// TOO_LONG and dropped as they are read (never held whole), and the lines
// around them come through intact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/LineReader.h"
#include "server/StopSignal.h"

namespace {

namespace fs = std::filesystem;
using rtstat::server::LineReader;

TEST(LineReader, LinesBeyondTheLimitAreDroppedAsTheyAreRead) {
  constexpr size_t kMax = 16;
  struct Expected {
    LineReader::Result result;
    std::string line;
  };
  constexpr size_t kRead = 4096;
  const std::string z(20000, 'z');  // spans several reads
  const std::vector<Expected> expected = {
      {LineReader::LINE, "short"},
      {LineReader::TOO_LONG, ""},  // one byte over, its newline in the same read
      {LineReader::LINE, std::string(kMax, 'y')},
      {LineReader::TOO_LONG, ""},  // z
      {LineReader::LINE, ""},
      {LineReader::LINE, "after"},
      {LineReader::TOO_LONG, ""},  // the last line, without a newline
      {LineReader::END, ""},
  };
  const std::string content = "short\n" + std::string(kMax + 1, 'x') + "\n" +
                              std::string(kMax, 'y') + "\n" + z + "\n\nafter\n" +
                              std::string(100, 'w');

  std::string tmpl = (fs::temp_directory_path() / "line-reader-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

  rtstat::server::StopSignal stop;  // not installed: never stops
  LineReader reader(fd, stop, kMax, kRead);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    std::string line = "stale";
    EXPECT_EQ(reader.next(line), expected[i].result);
    if (expected[i].result != LineReader::END) {
      EXPECT_EQ(line, expected[i].line);
    }
    // At most one read's bytes beyond the limit are ever held.
    EXPECT_LE(reader.buffered(), kMax + kRead);
  }
  ::close(fd);
  fs::remove(tmpl);
}

}  // namespace
