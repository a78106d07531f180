#include "server/RuntimeState.h"

#include "board/BoardAlarmStatistic.h"
#include "host/Clock.h"

namespace quilmserver {

RuntimeState::RuntimeState(const std::string& version) : metrics(version) {
  metrics.readAtRender("rtstat_publish_cycles_total",
                       "Publishing cycles the library has begun (its publishing thread's pauses)",
                       true, [this] { return static_cast<double>(cycles()); });
  metrics.readAtRender("rtstat_board_sessions",
                       "Board statistic sessions open: one per start not yet ended", false,
                       [] { return static_cast<double>(quilmfm::BoardAlarmStatistic::openSessions()); });
}

uint64_t RuntimeState::cycles() const { return quilmcommon::Clock::current().pausesEntered(); }

}  // namespace quilmserver
