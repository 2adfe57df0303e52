/*
 * Checks input events against their limits and converts them to and from JSON. Encoding visits the
 * variant and puts the active alternative's fields under its case name; decoding reads that name
 * and calls the factory that builds the same alternative. The case names and field keys are
 * written out separately in both directions, so a change to one needs the same change in the
 * other.
 */
#include "TessaryCore/protocol/RemoteInputEvent.hpp"

#include <cmath>

namespace tessary {
namespace {

bool finite(double a, double b) { return std::isfinite(a) && std::isfinite(b); }

// Merges several lambdas into one visitor. An alternative of the variant without a matching lambda
// fails to compile, so a new event type cannot be forgotten here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

const std::array<RemoteInputEvent, 4>& RemoteInputEvent::doubleClickSequence() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const std::array<RemoteInputEvent, 4> sequence{
      button(PointerButton::left, ButtonPhase::down, 1), button(PointerButton::left, ButtonPhase::up, 1),
      button(PointerButton::left, ButtonPhase::down, 2), button(PointerButton::left, ButtonPhase::up, 2)};
  return sequence;
}

// Returns a reference to this same object, not a copy, so the result of a call on a temporary must
// not be kept.
const RemoteInputEvent& RemoteInputEvent::validated() const {
  using E = RemoteInputValidationError;
  std::visit(Overloaded{
                 [](const PointerAbsolute& e) {
                   // Tested before the range because NaN makes the four comparisons below false
                   // and would pass them.
                   if (!finite(e.x, e.y)) throw Error(E::nonFiniteValue);
                   if (e.x < 0 || e.x > 1 || e.y < 0 || e.y > 1) throw Error(E::normalizedCoordinateOutOfRange);
                 },
                 [](const PointerDelta& e) {
                   // Movement has no range limit and may be negative; only NaN and infinity are
                   // refused.
                   if (!finite(e.dx, e.dy)) throw Error(E::nonFiniteValue);
                 },
                 [](const Button& e) {
                   if (e.clickCount < 1 || e.clickCount > 3) throw Error(E::invalidClickCount);
                 },
                 [](const Scroll& e) {
                   if (!finite(e.dx, e.dy)) throw Error(E::nonFiniteValue);
                 },
                 [](const Key&) {},
                 [](const Text& e) {
                   // The limit counts bytes, not characters: text of three-byte UTF-8 characters
                   // reaches it after 5,461 of them.
                   if (e.text.size() > maximumTextBytes) throw Error(E::textTooLarge);
                 },
             },
             value);
  return *this;
}

namespace coding {

Json Coder<RemoteInputEvent>::encode(const RemoteInputEvent& event) {
  using R = RemoteInputEvent;
  // The lambdas share this encoder, but a visit runs just one of them, so it is moved from once.
  ObjectEncoder out;
  return std::visit(Overloaded{
                        [&](const R::PointerAbsolute& e) {
                          out("x", e.x);
                          out("y", e.y);
                          return encodeCase("pointerAbsolute", std::move(out));
                        },
                        [&](const R::PointerDelta& e) {
                          out("dx", e.dx);
                          out("dy", e.dy);
                          return encodeCase("pointerDelta", std::move(out));
                        },
                        [&](const R::Button& e) {
                          out("button", e.button);
                          out("phase", e.phase);
                          out("clickCount", e.clickCount);
                          return encodeCase("button", std::move(out));
                        },
                        [&](const R::Scroll& e) {
                          out("dx", e.dx);
                          out("dy", e.dy);
                          return encodeCase("scroll", std::move(out));
                        },
                        [&](const R::Key& e) {
                          out("virtualKey", e.virtualKey);
                          out("modifiers", e.modifiers);
                          out("isDown", e.isDown);
                          return encodeCase("key", std::move(out));
                        },
                        [&](const R::Text& e) {
                          out("_0", e.text);
                          return encodeCase("text", std::move(out));
                        },
                    },
                    event.value);
}

RemoteInputEvent Coder<RemoteInputEvent>::decode(const Json& json, const std::string& path) {
  using R = RemoteInputEvent;
  auto [name, body] =
      decodeCase(json, {"pointerAbsolute", "pointerDelta", "button", "scroll", "key", "text"}, path);
  // The path is extended with the case name, so nested fields are read under the event they belong
  // to.
  ObjectDecoder in(*body, childPath(path, name));
  if (name == "pointerAbsolute") return R::pointerAbsolute(in.required<double>("x"), in.required<double>("y"));
  if (name == "pointerDelta") return R::pointerDelta(in.required<double>("dx"), in.required<double>("dy"));
  if (name == "button")
    return R::button(in.required<PointerButton>("button"), in.required<ButtonPhase>("phase"),
                     in.required<std::int64_t>("clickCount"));
  if (name == "scroll") return R::scroll(in.required<double>("dx"), in.required<double>("dy"));
  if (name == "key")
    return R::key(in.required<std::uint16_t>("virtualKey"), in.required<KeyModifiers>("modifiers"),
                  in.required<bool>("isDown"));
  // Reached for a name that matched none of the tests above, which leaves "text" from the list. A
  // name added to that list needs its own test before this line, or it would be read as text.
  return R::text(in.required<std::string>("_0"));
}

}  // namespace coding
}  // namespace tessary
