// What the host's own readers of local text cost: the agent's output lines and the
// settings file are read through the checked reader, so hostile nesting is refused and a
// large text costs a few times its size, never a multiple that grows with its shape.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AllocationMeter.hpp"
#include "Tessary/agent/CodexAppServerController.hpp"
#include "TessaryCore/agent/CodexAppServerLine.hpp"
#include "TessaryCore/foundation/SettingsDocument.hpp"
#include "TessaryCore/icloud/CloudHostRegistration.hpp"
#include "platform/settings/JsonFileSettingsStore.hpp"
#include "tests/agent/FakeAppServerScript.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
// The most a reader may hold at once, as a multiple of the text it reads.
constexpr std::size_t kCostFactor = 40;

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(unit);
  return out;
}
std::string nested(std::size_t depth) { return repeated("[", depth) + repeated("]", depth); }

std::string approvalLine(int id, const std::string& command, const std::string& permissions = {}) {
  std::string method = permissions.empty() ? "item/commandExecution/requestApproval" : "item/permissions/requestApproval";
  std::string line = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":{\"command\":\"" +
                     command + "\"";
  if (!permissions.empty()) line += ",\"permissions\":" + permissions;
  return line + "}}";
}

fs::path freshFolder(const std::string& name) {
  fs::path folder = fs::temp_directory_path() / ("tessary-cost-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

TEST(LocalReaderCost, AgentLinesAreRefusedOrReadAtTheirWeight) {
  struct Case {
    std::string name;
    std::string line;
    bool reads;
  };
  const Case cases[] = {
      // Once a stack overflow: the tree was built without a depth limit and copied recursively.
      {"75,000 nested brackets in permissions", approvalLine(3, "ls", "{\"a\":" + nested(75'000) + "}"), false},
      {"permissions nested to the limit", approvalLine(3, "ls", "{\"a\":" + nested(61) + "}"), true},
      {"permissions nested one past the limit", approvalLine(3, "ls", "{\"a\":" + nested(62) + "}"), false},
      {"1 MiB command", approvalLine(4, std::string(kMiB, 'x')), true},
      {"1 MiB of permission members",
       approvalLine(5, "npm install", "{" + repeated("\"network-access-for-the-tool\":true,", kMiB / 35) + "\"fs\":[\"/tmp\"]}"),
       true},
      {"1 MiB of tiny values", approvalLine(6, "ls", "{\"a\":[" + repeated("0,", kMiB / 2) + "0]}"), false},
      {"1 MiB of opening brackets (no object)", std::string(kMiB, '['), false},
  };
  for (const auto& c : cases) {
    test::AllocationMeter meter;
    bool overLimits = false;
    auto line = CodexAppServerLine::read(c.line, &overLimits);
    EXPECT_EQ(line.has_value(), c.reads) << c.name;
    // Refused for its nesting or its weight, not for its form (no object at all).
    EXPECT_EQ(overLimits, !c.reads && c.line.front() == '{') << c.name;
    if (line) {
      EXPECT_EQ(line->kind, CodexAppServerLine::Kind::approvalRequest) << c.name;
    }
    EXPECT_LE(meter.peakBytes(), kCostFactor * c.line.size())
        << c.name << ": " << meter.peakBytes() << " bytes for " << c.line.size();
  }
  // A line that is no JSON at all is not over the limits, only unreadable.
  bool overLimits = true;
  EXPECT_FALSE(CodexAppServerLine::read("{\"id\":", &overLimits));
  EXPECT_FALSE(overLimits);
  // What a permissions request keeps is the compact form of its object.
  auto line = CodexAppServerLine::read(approvalLine(7, "npm install", "{ \"network\" : true, \"fs\" : [ \"/tmp\" ] }"));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->permissions, R"({"fs":["/tmp"],"network":true})");
  EXPECT_EQ(line->command, "npm install");
}

class AgentControllerCost : public ::testing::Test {
 public:
  void SetUp() override {
    project = freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    CodexAppServerController::Environment environment;
    environment.findExecutable = [] { return std::optional<std::string>(std::string(TESSARY_TOOLS_DIR) + "/fake-app-server"); };
    controller = std::make_unique<CodexAppServerController>(queue, environment);
    controller->setProjectPath(project.string());
  }
  void TearDown() override {
    controller.reset();
    fs::remove_all(project);
  }
  std::string errors() { return test::readTextFile(project / "fake-app-server.errors"); }

  ManualMainQueue queue;
  fs::path project;
  std::unique_ptr<CodexAppServerController> controller;
};

// Once: a 1 MiB line peaked at 89 MB, and 34 queued approvals of 1 MiB held 933 MB. A
// line nested 75,000 deep overflowed the stack.
TEST_F(AgentControllerCost, LargeAndHostileApprovalsCostABoundedMultiple) {
  const std::string big(kMiB, 'x');
  std::string text = test::handshakeScript(project);
  text += "send " + approvalLine(40, "ls", "{\"a\":" + nested(75'000) + "}") + "\n";
  for (int id = 50; id < 84; ++id) text += "send " + approvalLine(id, big, "{\"fs\":[\"" + big + "\"]}") + "\n";
  text += "send {\"method\":\"item/started\",\"params\":{\"item\":{\"type\":\"webSearch\"}}}\nwait-eof\n";
  test::writeScript(project, text);
  // The script itself is text the fake reads; only what the host holds is counted.
  text = {};
  std::vector<std::string> details;
  QObject::connect(controller.get(), &CodexAppServerController::detailChanged,
                   [&] { details.push_back(controller->detail()); });
  test::AllocationMeter meter;
  controller->start("Run the tests");
  ASSERT_TRUE(queue.runUntil([&] { return controller->detail() == "Codex is searching the web."; }, 30s)) << errors();
  const std::size_t lineBytes = 2 * kMiB + 200;
  EXPECT_LE(meter.peakBytes(), kCostFactor * lineBytes) << meter.peakBytes() << " bytes for lines of " << lineBytes;
  std::printf("34 approvals of %zu bytes: peak %zu bytes, %zu queued\n", lineBytes, meter.peakBytes(),
              controller->queuedApprovalCount());
  // The deep line was dropped; the first large one is shown, a few wait, the rest were declined.
  ASSERT_TRUE(controller->pendingApproval());
  EXPECT_EQ(controller->pendingApproval()->command, big);
  EXPECT_GE(controller->queuedApprovalCount(), 1u);
  EXPECT_LT(controller->queuedApprovalCount(), 33u);
  // Allowing the shown one sends its permissions back as they came.
  controller->respond(true);
  ASSERT_TRUE(queue.runUntil(
      [&] {
        return test::readTextFile(project / "fake-app-server.received").find("{\"id\":50,") != std::string::npos;
      },
      15s));
  const std::string received = test::readTextFile(project / "fake-app-server.received");
  EXPECT_NE(received.find("{\"id\":50,\"result\":{\"permissions\":{\"fs\":[\"" + big + "\"]},\"scope\":\"turn\"}}"),
            std::string::npos);
  EXPECT_NE(received.find("{\"id\":83,\"result\":{\"permissions\":{},\"scope\":\"turn\"}}"), std::string::npos)
      << "the last request finds the queue full and is declined at once";
  EXPECT_EQ(received.find("\"id\":40,"), std::string::npos) << "the refused line is never answered";
  EXPECT_NE(std::find(details.begin(), details.end(), CodexAppServerController::oversizedLineDetail), details.end())
      << "the user learns that a line was skipped";
}

TEST(LocalReaderCost, SettingsFilesAreRefusedOrReadAtTheirWeight) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      // Once a crash on the next change (and at every start-up with an expired Away Mode).
      {"20,000 nested brackets", "{\"x\":" + nested(20'000) + "}", false},
      {"nested to the limit", "{\"x\":" + nested(63) + "}", true},
      {"nested one past the limit", "{\"x\":" + nested(64) + "}", false},
      // Once 256 MB for a 4 MiB file.
      {"4 MiB of list entries", "{\"icloud-container-identifiers\":[" + repeated("\"iCloud.example.app\",", (4 * kMiB - 1024) / 21) + "\"x\"]}", true},
      {"4 MiB of tiny values", "{\"x\":[" + repeated("0,", 2 * kMiB - 1024) + "0]}", false},
      {"4 MiB of members in deep objects", "{\"a\":" + repeated("{\"a\":", 60) + "{" + repeated("\"key-" + std::string(52, '0') + "\":1,", (4 * kMiB - 1024) / 62) + "\"z\":1}" + repeated("}", 61), true},
  };
  const fs::path folder = freshFolder("settings");
  for (const auto& c : cases) {
    const fs::path file = folder / "settings.json";
    fs::remove(file);
    std::ofstream(file) << c.text;
    std::optional<std::string> written;
    {
      test::AllocationMeter meter;
      JsonFileSettingsStore store(file);
      EXPECT_EQ(store.lastError().has_value(), !c.reads) << c.name;
      store.setString("app-language", "ja");
      store.setBool("stay-available-enabled", false);
      EXPECT_EQ(store.stringValue("app-language"), "ja") << c.name;
      EXPECT_LE(meter.peakBytes(), kCostFactor * c.text.size())
          << c.name << ": " << meter.peakBytes() << " bytes for " << c.text.size();
    }
    // What was written reads back, with one member on each line.
    std::ifstream in(file);
    std::stringstream back;
    back << in.rdbuf();
    Json values = SettingsDocument::read(back.str());
    EXPECT_EQ(values.at("app-language"), "ja") << c.name;
    EXPECT_EQ(values.size(), c.reads ? 3u : 2u) << c.name;
    EXPECT_NE(back.str().find("\n  \"app-language\": \"ja\""), std::string::npos) << c.name;
  }
  fs::remove_all(folder);
}

TEST(LocalReaderCost, ListsReserveOnlyWhatTheyRead) {
  // Each 0 fails as a host entry; room for all of them (192 bytes each) was once reserved
  // first, 96 times the text. Short lists of tiny values read within the reader's allowance.
  for (std::size_t count : {std::size_t{1'000}, std::size_t{3'000}}) {
    std::string text = "[" + repeated("0,", count) + "0]";
    test::AllocationMeter meter;
    EXPECT_THROW(ProtocolCoding::decode<std::vector<CloudHostRegistration>>(text), DecodingError);
    EXPECT_LE(meter.peakBytes(), kCostFactor * text.size()) << meter.peakBytes() << " bytes for " << text.size();
  }
}

}  // namespace
}  // namespace tessary
