// Small helpers around CORBA calls, shared by the live stack and its
// programs.
#ifndef RTSTAT_LIVE_ORBHELP_H
#define RTSTAT_LIVE_ORBHELP_H

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <string>

namespace quilmlive {

// An exception for a message: its name, and for a system exception the
// ORB's minor code text when it has one ("TRANSIENT (TRANSIENT_ConnectFailed)").
std::string describe(const CORBA::Exception& e);

// The one-component naming-service name id (kind empty).
CosNaming::Name nameOf(const std::string& id);

}  // namespace quilmlive

#endif
