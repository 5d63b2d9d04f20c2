/*
 * Turns the record's views into owned strings; a protocol added to the record joins the list only
 * when added here too.
 */
#include "control/cli/protocol_names.hpp"

namespace quorvel::control {

std::vector<std::string> owned_protocol_names(const ServedProtocols& n) {
  return {std::string(n.control), std::string(n.update),  std::string(n.network), std::string(n.dns),
          std::string(n.trust),   std::string(n.subnet),  std::string(n.console), std::string(n.https)};
}

}  // namespace quorvel::control
