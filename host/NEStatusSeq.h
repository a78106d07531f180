// Conversion between status lists and the CORBA status sequence.
#ifndef RTSTAT_HOST_NESTATUSSEQ_H
#define RTSTAT_HOST_NESTATUSSEQ_H

#include <list>

#include "host/FMRecords.h"
#include "host/NEStatus.hh"

namespace quilmfm {

// Appends one sequence element per status of list, in order.
void NeStatusListToStatuSeq(std::list<NEStatus_t>& list, NEStatusSeq& seq);

// The reverse, for receivers: appends one status per element of seq.
void StatuSeqToNeStatusList(const NEStatusSeq& seq, std::list<NEStatus_t>& list);

}  // namespace quilmfm

namespace quilmcommon {

// Makes sure the process has an initialised ORB, as every server process
// has: copying a CORBA::Any that holds strings needs the ORB's code sets.
// Called by the host's event and sequence services; safe from any thread.
void ensureOrb();

}  // namespace quilmcommon

#endif
