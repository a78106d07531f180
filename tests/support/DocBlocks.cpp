/*
 * Splits markdown into lines and collects the text between an exact opening fence line and the
 * next line of exactly three backticks; replaceAll rewrites its copy of text from left to right.
 */
#include "support/DocBlocks.h"

#include <sstream>

namespace rtstat_test {

std::vector<std::string> codeBlocks(const std::string& markdown, const std::string& fence) {
  std::vector<std::string> blocks;
  std::istringstream in(markdown);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // Only an exact match opens a block: an indented fence or one with trailing spaces does not.
    if (!inside && line == fence) {
      inside = true;
      blocks.emplace_back();
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      blocks.back() += line + "\n";
    }
  }
  return blocks;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so "a" to "aa" on "a" gives "aa", not an endless
  // loop.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace rtstat_test
