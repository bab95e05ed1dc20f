#include "node/names.h"

namespace names {

std::string RosName(const std::string& simulator_name, bool relative_names) {
  // "/" alone and names that begin with "//" stay as they are, for rcl to refuse with its reason.
  if (!relative_names || simulator_name.size() < 2 || simulator_name[0] != '/' ||
      simulator_name[1] == '/') {
    return simulator_name;
  }
  return simulator_name.substr(1);
}

}  // namespace names
