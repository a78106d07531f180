/*
 * Turns ORB exceptions into messages for an operator, builds one-component naming-service names,
 * and prepares and starts the ORB. orbArguments puts the caller's -ORB pairs after the defaults
 * the caller did not give, and initOrb passes that vector to ORB_init as a C argument array.
 */
#include "live/OrbHelp.h"

namespace rtstat::live {

namespace {

// What an exception means to an operator, for the ones a live program meets.
const char* meaning(const std::string& name) {
  // Looked up by exact, case-sensitive comparison with the exception's _name(); a name not in the
  // table gets nullptr.
  static const struct {
    const char* name;
    const char* words;
  } kMeanings[] = {
      {"TRANSIENT", "cannot connect to it: nothing answers at its address"},
      {"COMM_FAILURE", "the connection broke during the call"},
      {"TIMEOUT", "no answer within the call time-out"},
      {"OBJECT_NOT_EXIST", "the object is gone: its process stopped or started again"},
      {"BAD_PARAM", "a malformed address or argument"},
      {"INV_OBJREF", "not a valid object reference"},
      {"MARSHAL", "a message that cannot be read: larger than -ORBgiopMaxMsgSize, or damaged"},
      {"IMP_LIMIT", "a limit of the ORB, such as -ORBgiopMaxMsgSize, was reached"},
      {"NO_RESOURCES", "the ORB ran out of resources"},
      {"NO_MEMORY", "out of memory"},
      {"NO_PERMISSION", "refused by the other side"},
      {"INITIALIZE", "the ORB cannot start: check the -ORB options"},
      {"NotFound", "no such name in the naming service"},
      {"InvalidName", "not a valid name"},
      {"CannotProceed", "the naming service cannot resolve the name"},
      {"AlreadyConnected", "already connected"},
  };
  for (const auto& m : kMeanings) {
    if (name == m.name) return m.words;
  }
  return nullptr;
}

}  // namespace

std::string describe(const CORBA::Exception& e) {
  std::string text = e._name();
  const char* words = meaning(text);
  // _downcast gives null for a user exception such as NotFound, which then reads just "NotFound:
  // no such name in the naming service", with no minor part.
  if (const CORBA::SystemException* se = CORBA::SystemException::_downcast(&e)) {
    const char* minor = se->NP_minorString();
    if (minor != nullptr) text += std::string(" (") + minor + ")";
  }
  if (words != nullptr) text += std::string(": ") + words;
  return text;
}

std::string namingServiceHint() {
  return "start one (scripts/live-services.sh start in the source tree, or the rtstat-names "
         "service) or give its address with --naming";
}

CosNaming::Name nameOf(const std::string& id) {
  CosNaming::Name name;
  name.length(1);
  name[0].id = id.c_str();
  name[0].kind = "";
  return name;
}

bool validName(const std::string& name) {
  return !name.empty() && name.find('.') == std::string::npos &&
         name.find('/') == std::string::npos;
}

std::vector<OrbDefault> liveOrbDefaults() {
  return {{"-ORBendPoint", "giop:tcp:127.0.0.1:"},
          {"-ORBclientCallTimeOutPeriod", "5000"},
          {"-ORBgiopMaxMsgSize", "268435456"}};
}

std::vector<std::string> orbArguments(const std::string& argv0,
                                      const std::vector<OrbDefault>& defaults,
                                      const std::vector<std::string>& given) {
  std::vector<std::string> out = {argv0};
  for (const OrbDefault& d : defaults) {
    bool named = false;
    // given holds option, value, option, value, ...
    for (size_t i = 0; i < given.size() && !named; i += 2) named = given[i] == d.option;
    if (named) continue;
    out.push_back(d.option);
    out.push_back(d.value);
  }
  // With the live defaults and given {"-ORBendPoint", "giop:tcp::4000"}, the endpoint default is
  // skipped: out is argv0, the time-out pair, the message-size pair, then -ORBendPoint
  // giop:tcp::4000.
  out.insert(out.end(), given.begin(), given.end());
  return out;
}

CORBA::ORB_ptr initOrb(std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // &a[0] gives a writable char* into each string, as ORB_init takes char**; the pointer array
  // lives only for this call, while the strings must outlive the ORB.
  for (std::string& a : arguments) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());
  return CORBA::ORB_init(argc, argv.data());
}

}  // namespace rtstat::live
