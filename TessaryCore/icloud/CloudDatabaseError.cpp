/*
 * Gives cloud error codes a readable name and decides which failed writes are worth another
 * attempt.
 */
#include "TessaryCore/icloud/CloudDatabaseError.hpp"

namespace tessary {

std::string cloudErrorCodeName(CloudErrorCode code) {
  static constexpr std::string_view names[] = {
      "internalError",        "partialFailure",        "networkUnavailable",
      "networkFailure",       "badContainer",          "serviceUnavailable",
      "requestRateLimited",   "missingEntitlement",    "notAuthenticated",
      "permissionFailure",    "unknownItem",           "invalidArguments",
      "resultsTruncated",     "serverRecordChanged",   "serverRejectedRequest",
      "assetFileNotFound",    "assetFileModified",     "incompatibleVersion",
      "constraintViolation",  "operationCancelled",    "changeTokenExpired",
      "batchRequestFailed",   "zoneBusy",              "badDatabase",
      "quotaExceeded",        "zoneNotFound",          "limitExceeded",
      "userDeletedZone",      "tooManyParticipants",   "alreadyShared",
      "referenceViolation",   "managedAccountRestricted", "participantMayNeedVerification",
      "serverResponseLost",   "assetNotAvailable",     "accountTemporarilyUnavailable",
  };
  const auto n = static_cast<long long>(code);
  // Codes start at 1 and the table at 0, so the names must keep the enum's order without gaps:
  // code 23 reads names[22], zoneBusy. A number outside 1 to 36 comes back as decimal text.
  if (n >= 1 && n <= static_cast<long long>(std::size(names))) return std::string(names[n - 1]);
  return std::to_string(n);
}

bool CloudDatabaseError::isRetryableWriteFailure() const {
  switch (value()) {
    case CloudErrorCode::serviceUnavailable:
    case CloudErrorCode::requestRateLimited:
    // Trying again helps here only if the caller reads the record afresh, since the same stale
    // change tag would be refused again.
    case CloudErrorCode::serverRecordChanged:
    case CloudErrorCode::zoneBusy:
      return true;
    // networkFailure and serverResponseLost land here too, so a caller following this rule gives
    // up on them at once.
    default:
      return false;
  }
}

}  // namespace tessary
