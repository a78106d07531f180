// The code blocks of the guides in docs/, for tests that run them as
// written.
#ifndef RTSTAT_TESTS_SUPPORT_DOCBLOCKS_H
#define RTSTAT_TESTS_SUPPORT_DOCBLOCKS_H

#include <string>
#include <vector>

namespace rtstat_test {

// The blocks of a markdown text that open with the fence line given
// ("```sh", "```yaml"), each without its fences.
std::vector<std::string> codeBlocks(const std::string& markdown, const std::string& fence);

// text with every occurrence of from replaced by to.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

}  // namespace rtstat_test

#endif
