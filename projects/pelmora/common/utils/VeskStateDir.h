// The per-user directory under which the kit keeps its state files, one
// sub-directory per purpose: HOME/.vesk/<sub>, created on demand, with the
// temporary directory standing in when HOME is unset or unusable.
//
//   std::string dir = pelmora::getVeskStateDir("multi-device-session");
#pragma once

#include <string>

namespace pelmora {

// The directory for `sub`; never fails: at worst the primary path comes back
// uncreated after the errors were logged on "VeskStateDir".
std::string getVeskStateDir(const std::string& sub);

} // namespace pelmora
