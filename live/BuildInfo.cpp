/*
 * Returns the build's version, revision and date from macros set at compile time, each "unknown"
 * when not set; versionText("p") then gives "p unknown\nrevision unknown\nbuilt unknown\n".
 */
#include "live/BuildInfo.h"

#ifndef RTSTAT_BUILD_VERSION
#define RTSTAT_BUILD_VERSION "unknown"
#endif
#ifndef RTSTAT_BUILD_REVISION
#define RTSTAT_BUILD_REVISION "unknown"
#endif
#ifndef RTSTAT_BUILD_DATE
#define RTSTAT_BUILD_DATE "unknown"
#endif

namespace rtstat::live {

const char* buildVersion() { return RTSTAT_BUILD_VERSION; }
const char* buildRevision() { return RTSTAT_BUILD_REVISION; }
const char* buildDate() { return RTSTAT_BUILD_DATE; }

std::string versionText(const std::string& program) {
  return program + " " + buildVersion() + "\nrevision " + buildRevision() + "\nbuilt " +
         buildDate() + "\n";
}

}  // namespace rtstat::live
