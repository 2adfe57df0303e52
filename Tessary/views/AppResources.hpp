#pragma once

namespace tessary {

// Registers the application's embedded resources (string tables, icons). They live in a static
// library, so nothing registers them unless asked; safe to call from any thread, any number of times.
void initializeAppResources();

}  // namespace tessary
