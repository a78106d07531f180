#include "text/Text.h"

namespace rtstat::text {

std::string clipped(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max > 3 ? max - 3 : 0;
  // Back to the first byte of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

}  // namespace rtstat::text
