#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/protocol/ButtonPhase.hpp"
#include "TessaryCore/protocol/KeyModifiers.hpp"
#include "TessaryCore/protocol/PointerButton.hpp"
#include "TessaryCore/protocol/RemoteInputValidationError.hpp"

namespace tessary {

// One input event from the phone. JSON: a one-key object naming the case, e.g.
// {"pointerAbsolute":{"x":0.5,"y":0.25}} or {"text":{"_0":"a"}}.
// Decoding checks no limit: receivers call validated() before use.
struct RemoteInputEvent {
  struct PointerAbsolute {
    double x = 0, y = 0;
    bool operator==(const PointerAbsolute&) const = default;
  };
  struct PointerDelta {
    double dx = 0, dy = 0;
    bool operator==(const PointerDelta&) const = default;
  };
  struct Button {
    PointerButton button = PointerButton::left;
    ButtonPhase phase = ButtonPhase::down;
    std::int64_t clickCount = 1;
    bool operator==(const Button&) const = default;
  };
  struct Scroll {
    double dx = 0, dy = 0;
    bool operator==(const Scroll&) const = default;
  };
  struct Key {
    std::uint16_t virtualKey = 0;
    KeyModifiers modifiers;
    bool isDown = false;
    bool operator==(const Key&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };

  // Alternatives in case order.
  using Value = std::variant<PointerAbsolute, PointerDelta, Button, Scroll, Key, Text>;
  Value value;

  static constexpr std::size_t maximumTextBytes = 16384;

  static RemoteInputEvent pointerAbsolute(double x, double y) { return {PointerAbsolute{x, y}}; }
  static RemoteInputEvent pointerDelta(double dx, double dy) { return {PointerDelta{dx, dy}}; }
  static RemoteInputEvent button(PointerButton b, ButtonPhase p, std::int64_t clickCount) {
    return {Button{b, p, clickCount}};
  }
  static RemoteInputEvent scroll(double dx, double dy) { return {Scroll{dx, dy}}; }
  static RemoteInputEvent key(std::uint16_t virtualKey, KeyModifiers modifiers, bool isDown) {
    return {Key{virtualKey, modifiers, isDown}};
  }
  static RemoteInputEvent text(std::string t) { return {Text{std::move(t)}}; }

  // One left double click: down/up with click count 1, then with 2.
  static const std::array<RemoteInputEvent, 4>& doubleClickSequence();

  // The same event, or Error<RemoteInputValidationError> for the first limit it breaks.
  const RemoteInputEvent& validated() const;

  bool operator==(const RemoteInputEvent&) const = default;
};

namespace coding {
template <>
struct Coder<RemoteInputEvent> {
  static constexpr bool isObjectCoded = true;
  static Json encode(const RemoteInputEvent& event);
  static RemoteInputEvent decode(const Json& json, const std::string& path);
};
}  // namespace coding

}  // namespace tessary
