/*
 * Picks the one stored value that the kind tag marks as set and turns it into text.
 */
#include "TessaryCore/localization/FormatArgument.hpp"

namespace tessary {

std::string FormatArgument::rendered() const {
  switch (kind_) {
    case Kind::text:
      return text_;
    case Kind::signedInteger:
      return std::to_string(signed_);
    case Kind::unsignedInteger:
      return std::to_string(unsigned_);
  }
  return {};
}

}  // namespace tessary
