/*
 * Runs sample texts through the classifier and compares the risk level of each, covering high and
 * medium phrases, their precedence, letter case and near misses that must stay low.
 */
#include <gtest/gtest.h>

#include "TessaryCore/agent/CommandRiskClassifier.hpp"

namespace tessary {
namespace {

TEST(CommandRiskClassifier, RatesByTheFixedPhrases) {
  struct Case {
    const char* text;
    RiskLevel risk;
  };
  // Phrases match inside longer words, so "npm installer" is medium. "git push --force" also
  // contains the medium "git push", and high must win, while the short "-f" stays medium. "echo
  // sudo" is low although "sudo apt-get install x" is high, so a closing "sudo" is not enough. The
  // Kelvin sign literal is split in two because the E that follows would otherwise be read as
  // another hex digit of the escape.
  const Case cases[] = {
      // every high phrase
      {"sudo apt-get install x", RiskLevel::high},
      {"rm -rf build", RiskLevel::high},
      {"git reset --hard HEAD~1", RiskLevel::high},
      {"git push --force origin main", RiskLevel::high},
      {"cat ~/.aws/credentials", RiskLevel::high},
      {"security find-generic-password -s keychain", RiskLevel::high},
      {"./scripts/deploy.sh", RiskLevel::high},
      {"export ENV=production", RiskLevel::high},
      // every medium phrase
      {"npm install left-pad", RiskLevel::medium},
      {"pnpm install", RiskLevel::medium},
      {"yarn add react", RiskLevel::medium},
      {"brew install jq", RiskLevel::medium},
      {"git push", RiskLevel::medium},
      {"run the package install step", RiskLevel::medium},
      {"open System Settings", RiskLevel::medium},
      // high wins over medium; case and word boundaries do not matter
      {"npm install && git push --force", RiskLevel::high},
      {"SUDO make install", RiskLevel::high},
      {"Deployment notes", RiskLevel::high},
      {"npm installer", RiskLevel::medium},
      {"git push origin feature", RiskLevel::medium},
      {"git push -f", RiskLevel::medium},
      // the Kelvin sign lower-cases to k
      {"security \xE2\x84\xAA" "EYCHAIN dump", RiskLevel::high},
      // must stay low
      {"", RiskLevel::low},
      {"ls -la", RiskLevel::low},
      {"echo sudo", RiskLevel::low},
      {"pseudo code", RiskLevel::low},
      {"rm -r build", RiskLevel::low},
      {"git status", RiskLevel::low},
      {"npm test", RiskLevel::low},
      {"git pull --rebase", RiskLevel::low},
      {"make -j8", RiskLevel::low},
  };
  // Prints the text on a mismatch, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(CommandRiskClassifier::classify(c.text), c.risk) << c.text;
}

}  // namespace
}  // namespace tessary
