// What the programs say about their build: the version of the project, the
// revision it was built from (the commit of the source tree when the build
// was configured; "unknown" outside a git checkout) and the build's date
// (the day it was configured, UTC, or SOURCE_DATE_EPOCH's day when set).
// --version prints them; the metric rtstat_build_info carries the first two.
#ifndef RTSTAT_LIVE_BUILDINFO_H
#define RTSTAT_LIVE_BUILDINFO_H

#include <string>

namespace rtstat::live {

const char* buildVersion();
const char* buildRevision();
const char* buildDate();

// --version's text: "PROGRAM VERSION\nrevision REV\nbuilt DATE\n".
std::string versionText(const std::string& program);

}  // namespace rtstat::live

#endif
