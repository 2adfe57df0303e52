#include "TessaryCore/protocol/ReconnectionPolicy.hpp"

#include <algorithm>
#include <cmath>

namespace tessary {

double ReconnectionPolicy::delay(long long attempt, double randomUnit) const {
  const long long n = std::clamp<long long>(attempt, 0, 32);
  double d = initialDelay * std::pow(multiplier, static_cast<double>(n));
  // `!(d < max)` also catches NaN.
  if (!(d < maximumDelay)) d = maximumDelay;
  // A NaN randomUnit fails `r < 1` and counts as the top of the range.
  const double r = randomUnit;
  const double u = r < 1 ? 2 * std::max(r, 0.0) - 1 : 1.0;
  const double wait = d + u * (jitterFraction * d);
  if (!(wait >= 0)) return 0;
  return wait;
}

}  // namespace tessary
