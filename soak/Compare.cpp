/*
 * Renders library and model values as one-line texts, so that the two can be compared as strings.
 * nodeText gives both kinds of node the same field order, so a library node and a model node with
 * equal fields produce equal text. firstDifference walks two lists of such texts in step. It
 * reports the first index where they differ; when one list is a prefix of the other, it reports
 * the sizes and the first extra or missing entry.
 */
#include "soak/Compare.h"

namespace rtstat::soak {

namespace {

std::string countsText(const std::vector<long>& counts) {
  std::string text = "[";
  for (size_t i = 0; i < counts.size(); ++i) {
    // Space-separated: counts {1, 0, 2} give "[1 0 2]".
    text += (i == 0 ? "" : " ") + std::to_string(counts[i]);
  }
  return text + "]";
}

std::string nodeText(const std::string& oid, const std::vector<long>& counts, long maxLevel,
                     bool changed, int32_t timestamp, const std::string& parent, int type,
                     bool deleted) {
  // The bool fields changed and deleted print through to_string as 0 or 1.
  return "{oid \"" + oid + "\" type " + std::to_string(type) + " counts " + countsText(counts) +
         " maxLevel " + std::to_string(maxLevel) + " changed " + std::to_string(changed) +
         " timestamp " + std::to_string(timestamp) + " parent \"" + parent + "\" deleted " +
         std::to_string(deleted) + "}";
}

}  // namespace

std::string statusText(const NEStatus_t& s) {
  // The cells follow in list order, each ending in a comma: FDN "a", type 1 and one cell with
  // count 2, status 1 and level 3 give "a#1:2/1/3,".
  std::string text = s.strFDN + "#" + std::to_string(s.lNodeType) + ":";
  for (const quilmfm::AlmStatInfo_t& c : s.lstAlmStat) {
    text += std::to_string(c.lNum) + "/" + std::to_string(c.cStatus) + "/" +
            std::to_string(c.cLevel) + ",";
  }
  return text;
}

std::string libNodeText(const quilmfm::ObjectStatNode& n) {
  return nodeText(n._oid, n._counts, n._maxLevel, n._maxLevelChanged, n._timestamp,
                  n._parent != nullptr ? n._parent->_oid : std::string(), n._nodeType, n._bdelete);
}

std::string modelNodeText(const Node& n) {
  return nodeText(n.oid, n.counts, n.maxLevel, n.maxLevelChanged, n.timestamp, n.parent, n.type,
                  n.deleted);
}

std::string almText(const StatusAlm_t& a) {
  return "{id " + std::to_string(a.lListId) + " level " + std::to_string(a.cLevel) + " status " +
         std::to_string(a.lStatus) + " ot " + std::to_string(a.lOperateTimes) + " ne \"" +
         a.strNEFDN + "\" fdn \"" + a.strFDN + "\" link \"" + a.strLinkFDN + "\"}";
}

std::string firstDifference(const std::vector<std::string>& lib,
                            const std::vector<std::string>& model) {
  const size_t n = std::min(lib.size(), model.size());
  for (size_t i = 0; i < n; ++i) {
    if (lib[i] != model[i]) {
      return "entry " + std::to_string(i) + ": library " + lib[i] + ", model " + model[i];
    }
  }
  // model[n] is read only when the model is the longer list, so the index is in range. Example: a
  // library of 3 entries and a model of 5 that agree on the first 3 give "library has 3 entries,
  // model 5; first missing entry " followed by model[3].
  if (lib.size() != model.size()) {
    return "library has " + std::to_string(lib.size()) + " entries, model " +
           std::to_string(model.size()) +
           (lib.size() > n ? "; first extra library entry " + lib[n]
                           : "; first missing entry " + model[n]);
  }
  // An empty string means the lists are equal.
  return {};
}

}  // namespace rtstat::soak
