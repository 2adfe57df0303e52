#include "Tessary/views/AppResources.hpp"

#include <QtCore/QtGlobal>
#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace.
static void registerTessaryResources() { Q_INIT_RESOURCE(tessary); }

namespace tessary {

void initializeAppResources() {
  static std::once_flag once;
  std::call_once(once, registerTessaryResources);
}

}  // namespace tessary
