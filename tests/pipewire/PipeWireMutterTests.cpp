// The capture stream on a real compositor's screen cast: mutter headless on the test desktop
// of scripts/wayland-session, its monitor cast through mutter's own interface (with the
// cursor drawn in, so pointer moves change the picture).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TessaryCore/foundation/SerialQueue.hpp"
#include "platform/capture/PipeWireCaptureStream.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// The cast helper, talked to over its standard input and output.
class MutterCast {
 public:
  MutterCast() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::string script = std::string(TESSARY_SOURCE_DIR) + "/tests/support/wayland/mutter_cast.py";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    commands_ = fdopen(in[1], "w");
    answers_ = fdopen(out[0], "r");
    std::string line = readLine();
    if (line.rfind("node ", 0) == 0) node_ = std::uint32_t(std::stoul(line.substr(5)));
  }
  ~MutterCast() {
    if (commands_) fclose(commands_);
    if (answers_) fclose(answers_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::uint32_t node() const { return node_; }
  bool command(const std::string& text) {
    if (!commands_) return false;
    std::fprintf(commands_, "%s\n", text.c_str());
    std::fflush(commands_);
    return readLine() == "ok";
  }

 private:
  std::string readLine() {
    char buffer[256];
    if (!answers_ || !std::fgets(buffer, sizeof buffer, answers_)) return {};
    std::string line(buffer);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  pid_t pid_ = -1;
  FILE* commands_ = nullptr;
  FILE* answers_ = nullptr;
  std::uint32_t node_ = 0;
};

int connectPipeWire() {
  std::string path = test::environment("PIPEWIRE_RUNTIME_DIR") + "/pipewire-0";
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

std::string difference(const PixelBuffer& actual, const PixelBuffer& expected) {
  if (actual.width() != expected.width() || actual.height() != expected.height()) return "another size";
  for (int y = 0; y < expected.height(); ++y)
    if (std::memcmp(actual.luma() + y * actual.lumaStride(), expected.luma() + y * expected.lumaStride(),
                    std::size_t(expected.width())) != 0)
      return "luma in row " + std::to_string(y);
  for (int y = 0; y < expected.height() / 2; ++y)
    if (std::memcmp(actual.chroma() + y * actual.chromaStride(), expected.chroma() + y * expected.chromaStride(),
                    std::size_t(expected.width())) != 0)
      return "chroma in row " + std::to_string(y);
  return {};
}

class PipeWireMutterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::environment("TESSARY_WAYLAND_ACTIVE") == "1",
                            "the Wayland test desktop (scripts/wayland-session)");
    cast = std::make_unique<MutterCast>();
    ASSERT_NE(cast->node(), 0u) << "no screen cast from mutter";
    int fd = connectPipeWire();
    ASSERT_GE(fd, 0);
    stream = PipeWireCaptureStream::make({fd, cast->node(), 0, 0, 33'333'333ns}, queue);
    close(fd);
    ASSERT_TRUE(stream);
    stream->onFrame = [this](PixelBufferRef frame, std::int64_t) {
      std::lock_guard lock(mutex);
      ++frames;
      last = std::move(frame);
    };
    stream->onStop = [this] {
      std::lock_guard lock(mutex);
      ++stops;
    };
    queue.sync([&] { stream->start(); });
  }
  void TearDown() override {
    if (stream) queue.sync([&] { stream->stop(); });
    stream.reset();
    cast.reset();
  }
  int frameCount() {
    std::lock_guard lock(mutex);
    return frames;
  }
  PixelBufferRef lastFrame() {
    std::lock_guard lock(mutex);
    return last;
  }
  void settle() {
    for (int i = 0; i < 50; ++i) {
      int before = frameCount();
      std::this_thread::sleep_for(200ms);
      if (frameCount() == before) return;
    }
    ADD_FAILURE() << "frames kept coming";
  }

  std::unique_ptr<MutterCast> cast;
  SerialQueue queue{"tessary.capture"};
  std::shared_ptr<PipeWireCaptureStream> stream;
  std::mutex mutex;
  int frames = 0;
  int stops = 0;
  PixelBufferRef last;
};

// The first frame is the whole monitor; a still desktop sends nothing more; a pointer move
// brings frames, and once they stop the last one equals a whole conversion of the same
// picture (captureNow, which is at once). The cast ending stops the stream.
TEST_F(PipeWireMutterTest, FramesOfTheMonitorFollowItsChangesExactly) {
  ASSERT_TRUE(test::waitUntil([&] { return frameCount() > 0; }, 10s)) << "no first frame";
  auto first = lastFrame();
  EXPECT_EQ(first->width(), 1920);
  EXPECT_EQ(first->height(), 1080);
  std::optional<std::pair<int, int>> size;
  queue.sync([&] { size = stream->sourceSize(); });
  EXPECT_EQ(size, std::optional(std::pair(1920, 1080)));

  settle();
  int still = frameCount();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(frameCount(), still) << "frames from a still desktop";

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int before = frameCount();
    // A few steps: the first event of a new device may be dropped.
    for (int step = 0; step < 4; ++step)
      ASSERT_TRUE(cast->command("move " + std::to_string(200 + round * 120 + step * 7) + " " +
                                std::to_string(150 + round * 70 + step * 5)));
    ASSERT_TRUE(test::waitUntil([&] { return frameCount() > before; }, 5s)) << "no frame for a pointer move";
    settle();
    auto fromDamage = lastFrame();
    auto asked = std::chrono::steady_clock::now();
    int count = frameCount();
    queue.sync([&] { stream->captureNow(); });
    ASSERT_EQ(frameCount(), count + 1) << "captureNow gave no frame at once";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    EXPECT_EQ(difference(*fromDamage, *lastFrame()), "");
  }

  ASSERT_TRUE(cast->command("stop"));
  EXPECT_TRUE(test::waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return stops == 1;
      },
      5s));
}

}  // namespace
}  // namespace tessary
