#include "server/RuntimeState.h"

#include "host/Clock.h"

namespace quilmserver {

uint64_t RuntimeState::cycles() const { return quilmcommon::Clock::current().pausesEntered(); }

}  // namespace quilmserver
