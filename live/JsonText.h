// The one way the live stack writes a JSON value as text: on one line,
// without spaces, and with the bytes of a string that are not UTF-8 (an
// FDN's, an input line's) written as U+FFFD instead of failing.
#ifndef RTSTAT_LIVE_JSONTEXT_H
#define RTSTAT_LIVE_JSONTEXT_H

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace rtstat::live {

std::string jsonText(const nlohmann::ordered_json& value);

}  // namespace rtstat::live

#endif
