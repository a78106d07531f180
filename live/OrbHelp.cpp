#include "live/OrbHelp.h"

namespace quilmlive {

std::string describe(const CORBA::Exception& e) {
  std::string text = e._name();
  if (const CORBA::SystemException* se = CORBA::SystemException::_downcast(&e)) {
    const char* minor = se->NP_minorString();
    if (minor != nullptr) text += std::string(" (") + minor + ")";
  }
  return text;
}

CosNaming::Name nameOf(const std::string& id) {
  CosNaming::Name name;
  name.length(1);
  name[0].id = id.c_str();
  name[0].kind = "";
  return name;
}

}  // namespace quilmlive
