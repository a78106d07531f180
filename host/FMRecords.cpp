#include "host/FMRecords.h"

namespace quilmfm {

// Out of line so that every user shares one copy of the record's code.
boardStatInfo_t::boardStatInfo_t() = default;
boardStatInfo_t::boardStatInfo_t(const boardStatInfo_t& other) = default;
boardStatInfo_t& boardStatInfo_t::operator=(const boardStatInfo_t& other) = default;
boardStatInfo_t::~boardStatInfo_t() = default;

}  // namespace quilmfm
