/*
 * Dumps a JSON value unindented, with invalid UTF-8 bytes replaced instead of throwing.
 */
#include "live/JsonText.h"

#include <nlohmann/json.hpp>

namespace rtstat::live {

std::string jsonText(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace rtstat::live
