#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

// The cloud database's error codes; the numbers are CloudKit's, so code() and the
// retry rules read the same as on the phone.
enum class CloudErrorCode {
  internalError = 1,
  partialFailure = 2,
  networkUnavailable = 3,
  networkFailure = 4,
  badContainer = 5,
  serviceUnavailable = 6,
  requestRateLimited = 7,
  missingEntitlement = 8,
  notAuthenticated = 9,
  permissionFailure = 10,
  unknownItem = 11,
  invalidArguments = 12,
  resultsTruncated = 13,
  serverRecordChanged = 14,
  serverRejectedRequest = 15,
  assetFileNotFound = 16,
  assetFileModified = 17,
  incompatibleVersion = 18,
  constraintViolation = 19,
  operationCancelled = 20,
  changeTokenExpired = 21,
  batchRequestFailed = 22,
  zoneBusy = 23,
  badDatabase = 24,
  quotaExceeded = 25,
  zoneNotFound = 26,
  limitExceeded = 27,
  userDeletedZone = 28,
  tooManyParticipants = 29,
  alreadyShared = 30,
  referenceViolation = 31,
  managedAccountRestricted = 32,
  participantMayNeedVerification = 33,
  serverResponseLost = 34,
  assetNotAvailable = 35,
  accountTemporarilyUnavailable = 36,
};
TESSARY_ERROR_DOMAIN(CloudErrorCode, "TessaryCore.CloudDatabaseError");

// The code's name ("zoneBusy"), or its number for a code this build does not know.
std::string cloudErrorCodeName(CloudErrorCode code);

// A failed cloud database operation: its code and, when the service asks callers to
// wait, the interval in seconds.
class CloudDatabaseError : public Error<CloudErrorCode> {
 public:
  explicit CloudDatabaseError(CloudErrorCode code, std::optional<double> retryAfterSeconds = std::nullopt,
                              std::optional<std::string> message = std::nullopt)
      : Error<CloudErrorCode>(code, std::move(message)), retryAfterSeconds_(retryAfterSeconds) {}

  std::optional<double> retryAfterSeconds() const { return retryAfterSeconds_; }

  // serviceUnavailable, requestRateLimited, serverRecordChanged and zoneBusy: the codes
  // after which a write is tried again.
  bool isRetryableWriteFailure() const;

 private:
  std::optional<double> retryAfterSeconds_;
};

}  // namespace tessary
