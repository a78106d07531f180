// Small helpers around the ORB, shared by the live stack and its programs:
// exception texts, naming-service names, and the ORB's start with the
// defaults of the live stack.
#ifndef RTSTAT_LIVE_ORBHELP_H
#define RTSTAT_LIVE_ORBHELP_H

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <string>
#include <vector>

namespace rtstat::live {

// An exception for a message: its name, for a system exception the ORB's
// minor code text when it has one, and what it means when it is one a live
// program meets ("TRANSIENT (TRANSIENT_ConnectFailed): cannot connect to it:
// nothing answers at its address").
std::string describe(const CORBA::Exception& e);

// What to do about a naming service that does not answer, for the end of
// the message that says so.
std::string namingServiceHint();

// The one-component naming-service name id (kind empty).
CosNaming::Name nameOf(const std::string& id);

// True for a name that nameOf() keeps whole: not empty, no '.' (the naming
// tools read "a.b" as id a, kind b) and no '/' (a path of contexts).
bool validName(const std::string& name);

// An ORB option the live stack gives unless the caller gives it too.
struct OrbDefault {
  std::string option;  // "-ORBendPoint"
  std::string value;
};

// The defaults of every program of the live stack: listen on a free port of
// the loopback address only, give up on a call after 5 s, and take messages
// of up to 256 MiB (a full refresh of a large network is one event, a full
// query one reply: both may pass the ORB's default limit of 2 MiB).
std::vector<OrbDefault> liveOrbDefaults();

// The ORB's argument vector: argv0, each default whose option is not among
// the caller's options (compared whole: -ORBendPointPublish does not replace
// -ORBendPoint), then the caller's options and values in their order.
std::vector<std::string> orbArguments(const std::string& argv0,
                                      const std::vector<OrbDefault>& defaults,
                                      const std::vector<std::string>& given);

// CORBA::ORB_init with those arguments, which the caller keeps for the
// ORB's life (ORB_init may keep pointers into them). Throws what ORB_init
// throws.
CORBA::ORB_ptr initOrb(std::vector<std::string>& arguments);

}  // namespace rtstat::live

#endif
