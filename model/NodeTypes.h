// The node types of the statistics: the type a node of the NE tree is
// built with, and the type every status record reports (lNodeType).
//
// Thread safety: constants.
#ifndef RTSTAT_MODEL_NODETYPES_H
#define RTSTAT_MODEL_NODETYPES_H

namespace quilmfm {

// A node of the NE tree: an NE, or an object inside one (a rack, a board).
constexpr char NE_NODE_TYPE = 1;
constexpr char OBJECT_NODE_TYPE = 2;
// A link, as queries and events report it.
constexpr long LINK_NODE_TYPE = 3;

}  // namespace quilmfm

#endif
