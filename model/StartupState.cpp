/*
 * Defines the start-up flag, false until initialisation marks the statistics loaded.
 */
#include "model/StartupState.h"

namespace quilmfm {

std::atomic<bool> StartupState::s_loaded{false};

}  // namespace quilmfm
