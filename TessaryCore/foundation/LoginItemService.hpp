#pragma once

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

enum class LoginItemError { executableUnavailable, writeFailed, removeFailed };
TESSARY_ERROR_DOMAIN(LoginItemError, "TessaryCore.LoginItemError");

// Starts the application when the user logs in.
class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual LoginItemStatus status() const = 0;
  // Both throw Error<LoginItemError>.
  virtual void registerItem() = 0;
  virtual void unregisterItem() = 0;
};

}  // namespace tessary
