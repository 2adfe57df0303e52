#include "tests/support/QtTestApplication.hpp"

#include <xcb/xcb.h>

#include <cstdlib>

namespace tessary::test {

bool xDisplayAvailable() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  bool ok = connection && xcb_connection_has_error(connection) == 0;
  if (connection) xcb_disconnect(connection);
  return ok;
}

QApplication& qtApplication() {
  static int argc = 1;
  static char name[] = "tessary-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* application = [] {
    qputenv("QT_QPA_PLATFORM", "xcb");
    return new QApplication(argc, argv);
  }();
  return *application;
}

}  // namespace tessary::test

// Fontconfig, which Qt uses to list fonts, keeps allocations it never frees; they are not ours.
// LeakSanitizer reads this hook in sanitizer builds and ignores it otherwise.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
