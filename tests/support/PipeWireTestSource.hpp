#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture/DamagedRegion.hpp"

namespace tessary::test {

// A video node that a test feeds, as a compositor's screen cast would: a driver stream
// whose every buffer holds the whole picture, with the parts changed since the buffer
// before in its damage metadata (when negotiated). The test draws into picture(), kept
// as BGRX bytes whatever the stream's format, and sends it.
class PipeWireTestSource {
 public:
  enum class Format { bgrx, rgbx, bgra, rgba };
  struct Options {
    int width = 640;
    int height = 360;
    Format format = Format::bgrx;
    bool damage = true;  // offer damage metadata
  };
  // Connects through `fd` (taken over).
  PipeWireTestSource(int fd, const Options& options);
  ~PipeWireTestSource();
  PipeWireTestSource(const PipeWireTestSource&) = delete;
  PipeWireTestSource& operator=(const PipeWireTestSource&) = delete;

  // The node's id once the stream is up, else 0.
  std::uint32_t nodeId() const;
  // Whether a consumer is linked and buffers flow.
  bool streaming() const;
  // Whether the last buffer sent carried damage metadata.
  bool damageNegotiated() const;

  std::vector<std::uint8_t>& picture() { return picture_; }
  int width() const { return options_.width; }
  int height() const { return options_.height; }
  void fill(ImageRect rect, std::uint32_t rgb);

  // Sends the picture in one buffer, at least 4 ms after the one before. `damage` names the changed parts (none:
  // nothing changed, as a compositor says for a buffer that carries only a cursor move); no value sends the damage
  // metadata as the whole picture. False when no buffer was free.
  bool send(const std::optional<std::vector<ImageRect>>& damage);
  // Sends an empty buffer (metadata only, no picture).
  bool sendEmpty();
  // Buffers queued so far.
  int sent() const;
  // Destroys the stream: its node goes away.
  void close();

 private:
  struct State;
  void pace();
  Options options_;
  std::chrono::steady_clock::time_point lastSent_{};
  std::vector<std::uint8_t> picture_;
  std::unique_ptr<State> state_;
};

}  // namespace tessary::test
