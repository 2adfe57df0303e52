#pragma once

namespace tessary {

// The account status, numbered as CloudKit numbers it; only available counts as usable.
enum class CloudAccountStatus {
  couldNotDetermine = 0,
  available = 1,
  restricted = 2,
  noAccount = 3,
  temporarilyUnavailable = 4,
};

}  // namespace tessary
