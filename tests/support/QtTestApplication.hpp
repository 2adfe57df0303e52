#pragma once

#include <QApplication>

namespace tessary::test {

// True when DISPLAY names an X server that accepts a connection.
bool xDisplayAvailable();

// The one QApplication of the test process, on the xcb platform, made on first use. Call only
// after xDisplayAvailable() (Qt aborts the process when it cannot open the display).
QApplication& qtApplication();

}  // namespace tessary::test
