#include "TessaryCore/agent/CommandRiskClassifier.hpp"

#include <array>
#include <string>

namespace tessary {
namespace {

constexpr std::array<std::string_view, 8> kHighRisk{
    "sudo ", "rm -rf", "git reset --hard", "git push --force", "credential", "keychain", "deploy", "production"};
constexpr std::array<std::string_view, 7> kMediumRisk{"npm install", "pnpm install", "yarn add", "brew install",
                                                      "git push",    "package install", "system settings"};

// Every pattern is ASCII, so only characters whose lower-case form is ASCII matter:
// A-Z and the Kelvin sign U+212A, which lower-cases to "k". All other bytes stay.
std::string lowercasedForMatching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <std::size_t N>
bool containsAny(const std::string& text, const std::array<std::string_view, N>& patterns) {
  for (auto pattern : patterns)
    if (text.find(pattern) != std::string::npos) return true;
  return false;
}

}  // namespace

RiskLevel CommandRiskClassifier::classify(std::string_view text) {
  const std::string lowered = lowercasedForMatching(text);
  if (containsAny(lowered, kHighRisk)) return RiskLevel::high;
  if (containsAny(lowered, kMediumRisk)) return RiskLevel::medium;
  return RiskLevel::low;
}

}  // namespace tessary
