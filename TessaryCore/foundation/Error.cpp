#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

std::string genericErrorDescription(std::string_view domain, long long code) {
  // U+2019 in "couldn’t", as the platform writes it.
  return "The operation couldn\u2019t be completed. (" + std::string(domain) + " error " + std::to_string(code) + ".)";
}

}  // namespace tessary
