#pragma once

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace tessary::test {

// The version the build declares, read from the project file itself.
inline std::string projectVersion() {
  std::ifstream in(std::string(TESSARY_SOURCE_DIR) + "/CMakeLists.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch match;
  const std::string body = text.str();
  if (!std::regex_search(body, match, std::regex(R"(project\(Tessary VERSION ([0-9.]+))"))) return "?";
  return match[1];
}

// The fake app-server's expectation of the first message.
inline std::string initializeExpectation() {
  return R"(expect {"id":1,"method":"initialize","params":{"clientInfo":{"name":"tessary","title":"Tessary","version":")" +
         projectVersion() + R"("}}})";
}

// The opening of a session up to the started turn, as the fake app-server replays it.
inline std::string handshakeScript(const std::filesystem::path& project, const std::string& thread = "thr_123",
                                   const std::string& prompt = "Run the tests") {
  const std::string p = project.string();
  std::ostringstream s;
  s << initializeExpectation() << "\n"
    << R"(send {"id":1,"result":{"userAgent":"fake"}})" << "\n"
    << R"(expect {"method":"initialized","params":{}})" << "\n"
    << R"(expect {"id":2,"method":"thread/start","params":{"approvalPolicy":"on-request","cwd":")" << p
    << R"(","sandbox":"workspace-write","serviceName":"tessary"}})" << "\n"
    << R"(send {"id":2,"result":{"thread":{"id":")" << thread << R"("}}})" << "\n"
    << R"(expect {"id":3,"method":"turn/start","params":{"approvalPolicy":"on-request","cwd":")" << p
    << R"(","input":[{"text":")" << prompt << R"(","type":"text"}],"sandboxPolicy":{"networkAccess":false,)"
    << R"("type":"workspaceWrite","writableRoots":[")" << p << R"("]},"threadId":")" << thread << R"("}})" << "\n"
    << R"(send {"id":3,"result":{"turn":{"id":"turn_1"}}})" << "\n"
    << R"(send {"method":"turn/started","params":{"turn":{"id":"turn_1"}}})" << "\n";
  return s.str();
}

// Replaces the script in `folder` atomically, so a fake still reading the old one keeps it.
inline void writeScript(const std::filesystem::path& folder, const std::string& text) {
  const std::filesystem::path target = folder / "fake-app-server.script";
  std::ofstream(target.string() + ".new") << text;
  std::filesystem::rename(target.string() + ".new", target);
}

inline std::string readTextFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tessary::test
