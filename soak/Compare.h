// Texts of statuses, nodes and alarm records, and the first difference of two
// lists of them: how the soak and the fuzz targets compare library and model.
#ifndef RTSTAT_SOAK_COMPARE_H
#define RTSTAT_SOAK_COMPARE_H

#include <algorithm>
#include <string>
#include <vector>

#include "host/FMRecords.h"
#include "model/ObjectStatNode.h"
#include "soak/Model.h"

namespace rtstat::soak {

// "fdn#type:count/status/level,...".
std::string statusText(const NEStatus_t& s);

// The texts of a list of statuses; sorted when the order carries no meaning.
template <class Container>
std::vector<std::string> statusTexts(const Container& statuses, bool ordered) {
  std::vector<std::string> out;
  for (const NEStatus_t& s : statuses) out.push_back(statusText(s));
  if (!ordered) std::sort(out.begin(), out.end());
  return out;
}

// Every field of a library node (its parent by key: the parent must still be
// filed, so call it while no other thread changes the statistic).
std::string libNodeText(const quilmfm::ObjectStatNode& n);
std::string modelNodeText(const Node& n);
std::string almText(const StatusAlm_t& a);

// The first difference of two lists, or empty when they are equal.
std::string firstDifference(const std::vector<std::string>& lib,
                            const std::vector<std::string>& model);

}  // namespace rtstat::soak

#endif
