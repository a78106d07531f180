// Small text helpers that every program of the repository shares: the
// scenario reader, the live stack's HTTP answers and its messages.
//
// Thread safety: pure functions.
#ifndef RTSTAT_TEXT_TEXT_H
#define RTSTAT_TEXT_TEXT_H

#include <cstddef>
#include <string>

namespace rtstat::text {

// text for a message: at most max bytes, cut at a character boundary and
// ended with "..." when longer. Values from the input (a key, a name, a
// value, a path) are shown through it, so that a line of megabytes is not
// echoed.
std::string clipped(const std::string& text, size_t max = 40);

}  // namespace rtstat::text

#endif
