/*
 * Decides whether a container identifier is on the configured list. isConfigured asks the source
 * set through setSource, or environmentSource when none is set, anew on each call, so a changed
 * setting takes effect at the next check.
 */
#include "TessaryCore/icloud/CloudKitRuntimeAvailability.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace tessary {

namespace {

std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}

CloudKitRuntimeAvailability::Source& currentSource() {
  static CloudKitRuntimeAvailability::Source source;
  return source;
}

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool CloudKitRuntimeAvailability::isConfigured(std::string_view identifier) {
  Source source;
  {
    // The source is copied under the lock and called after its release, so a slow source holds up
    // no other thread and may itself call setSource.
    std::lock_guard lock(sourceMutex());
    source = currentSource();
  }
  const auto list = source ? source() : environmentSource();
  if (!list) return false;
  return std::find(list->begin(), list->end(), identifier) != list->end();
}

void CloudKitRuntimeAvailability::setSource(Source source) {
  std::lock_guard lock(sourceMutex());
  currentSource() = std::move(source);
}

std::optional<std::vector<std::string>> CloudKitRuntimeAvailability::environmentSource() {
  const char* value = std::getenv(environmentVariable);
  if (!value) return std::nullopt;
  std::vector<std::string> items;
  std::string_view rest(value);
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma, substr takes the whole remainder, so the last item is kept too: "a,, b"
    // gives a and b. A variable set to nothing gives an empty list, not a missing one.
    const auto item = trimmed(rest.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace tessary
