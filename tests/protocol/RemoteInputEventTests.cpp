/*
 * Checks how remote input events are validated, compared and carried as JSON, and how normalized
 * pointer positions turn into display points. Several tests walk a table of cases, and
 * validationError turns the throwing validated() into an optional so that accepted and refused
 * events can share one table. Reading and validating are two stages: decoding refuses wrong
 * shapes, unknown names and integers that don't fit, while coordinate ranges are left to
 * validated(). A caller that decodes an event must therefore validate it as well before relying on
 * those limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "TessaryCore/protocol/PointerMapper.hpp"
#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "TessaryCore/protocol/RemotePointerPosition.hpp"

namespace tessary {
namespace {

using E = RemoteInputValidationError;
using R = RemoteInputEvent;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gives the error that validated() throws, or an empty optional when the event passes. The
// comparison inside also proves that validation hands the event back unchanged. A NaN event that
// slipped through would fail there too, since NaN never equals itself. An exception of another
// type isn't caught and fails the calling test.
std::optional<E> validationError(const R& event) {
  try {
    EXPECT_EQ(event.validated(), event);
    return std::nullopt;
  } catch (const Error<E>& e) {
    return e.value();
  }
}

// Joins whole multi-byte characters, which the std::string fill constructor can't do because it
// repeats a single char.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += unit;
  return s;
}

TEST(RemoteInputEvent, ValidationRulesPerCase) {
  struct Case {
    const char* name;
    R event;
    // Empty when the event must pass.
    std::optional<E> error;
  };
  // Both ends of the 0 to 1 range are accepted, and click counts run from 1 to 3. The NaN row
  // breaks two rules at once, with y at 2, and fixes which error wins. The text limit counts
  // bytes, not characters: 5462 three-byte characters make 16386 bytes, two over the limit of
  // 16384, while 4096 four-byte characters make exactly 16384 and pass. Deltas and scrolls need
  // only be finite.
  const Case cases[] = {
      {"absolute origin", R::pointerAbsolute(0, 0), {}},
      {"absolute far corner", R::pointerAbsolute(1, 1), {}},
      {"absolute x just past 1", R::pointerAbsolute(1.0000001, 0.5), E::normalizedCoordinateOutOfRange},
      {"absolute y just below 0", R::pointerAbsolute(0.5, -0.0001), E::normalizedCoordinateOutOfRange},
      {"finiteness before range", R::pointerAbsolute(kNaN, 2), E::nonFiniteValue},
      {"absolute infinite y", R::pointerAbsolute(0.5, kInf), E::nonFiniteValue},
      {"large delta", R::pointerDelta(-900, 750), {}},
      {"infinite delta", R::pointerDelta(0, kInf), E::nonFiniteValue},
      {"NaN delta", R::pointerDelta(kNaN, 0), E::nonFiniteValue},
      {"large scroll", R::scroll(-900, 750), {}},
      {"infinite scroll", R::scroll(0, -kInf), E::nonFiniteValue},
      {"click count 0", R::button(PointerButton::left, ButtonPhase::down, 0), E::invalidClickCount},
      {"click count 1", R::button(PointerButton::left, ButtonPhase::down, 1), {}},
      {"click count 2", R::button(PointerButton::right, ButtonPhase::up, 2), {}},
      {"click count 3", R::button(PointerButton::left, ButtonPhase::up, 3), {}},
      {"click count 4", R::button(PointerButton::left, ButtonPhase::down, 4), E::invalidClickCount},
      {"click count negative", R::button(PointerButton::left, ButtonPhase::down, -1), E::invalidClickCount},
      {"any key and modifiers", R::key(65535, KeyModifiers(255), true), {}},
      {"empty text", R::text(""), {}},
      {"16384 ASCII bytes", R::text(std::string(16384, 'a')), {}},
      {"16385 ASCII bytes", R::text(std::string(16385, 'a')), E::textTooLarge},
      {"5462 three-byte characters", R::text(repeated("\xE2\x82\xAC", 5462)), E::textTooLarge},
      {"4096 four-byte characters", R::text(repeated("\xF0\x9F\x98\x80", 4096)), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(validationError(c.event), c.error) << c.name;
}

TEST(RemoteInputEvent, JSONFormPerCase) {
  struct Case {
    R event;
    const char* json;
  };
  const Case cases[] = {
      {R::pointerAbsolute(0.5, 0.25), R"({"pointerAbsolute":{"x":0.5,"y":0.25}})"},
      {R::pointerDelta(3, -2), R"({"pointerDelta":{"dx":3,"dy":-2}})"},
      {R::button(PointerButton::left, ButtonPhase::down, 1), R"({"button":{"button":"left","clickCount":1,"phase":"down"}})"},
      {R::button(PointerButton::right, ButtonPhase::up, 2), R"({"button":{"button":"right","clickCount":2,"phase":"up"}})"},
      {R::scroll(0, -40), R"({"scroll":{"dx":0,"dy":-40}})"},
      {R::key(0, KeyModifiers::command, true), R"({"key":{"isDown":true,"modifiers":1,"virtualKey":0}})"},
      {R::key(65535, KeyModifiers(255), false), R"({"key":{"isDown":false,"modifiers":255,"virtualKey":65535}})"},
      {R::text("a"), R"({"text":{"_0":"a"}})"},
      {R::text("a\xC3\xA9"), "{\"text\":{\"_0\":\"a\xC3\xA9\"}}"},
  };
  for (const auto& c : cases) {
    // Compares the exact text, so a change in key order, spacing or number form fails here even if
    // the result would still decode to the same event.
    EXPECT_EQ(ProtocolCoding::encodeString(c.event), c.json);
    EXPECT_EQ(ProtocolCoding::decode<R>(std::string_view(c.json)), c.event) << c.json;
  }
}

TEST(RemoteInputEvent, ReadingChecksShapeButNotLimits) {
  // Out-of-range values read and fail only at validation.
  auto far = ProtocolCoding::decode<R>(std::string_view(R"({"pointerAbsolute":{"x":7,"y":7}})"));
  // The value 7 survives reading untouched: it is neither clamped nor refused until the next check
  // validates it.
  EXPECT_EQ(far, R::pointerAbsolute(7, 7));
  EXPECT_EQ(validationError(far), E::normalizedCoordinateOutOfRange);
  // Unknown keys beside one case key are ignored.
  EXPECT_EQ(ProtocolCoding::decode<R>(std::string_view(R"({"extra":1,"text":{"_0":"x"}})")), R::text("x"));

  struct Bad {
    const char* json;
    const char* description;  // empty: any decoding error
  };
  // The first three rows count the recognized case keys: an empty object has none, "extra" isn't a
  // case and so also counts as none, and text with scroll makes two. Further down, modifiers 256
  // and virtualKey 65536 are each one above the largest value that fits, and must be refused, not
  // wrapped to 0. Names are case-sensitive, and a number in quotes isn't a number.
  const Bad bad[] = {
      {R"({})", "Invalid number of keys found, expected one."},
      {R"({"extra":{}})", "Invalid number of keys found, expected one."},
      {R"({"text":{"_0":"a"},"scroll":{"dx":0,"dy":0}})", "Invalid number of keys found, expected one."},
      {R"({"button":{"button":"Left","clickCount":1,"phase":"down"}})", ""},
      {R"({"button":{"button":"left","clickCount":1,"phase":"pressed"}})", ""},
      {R"({"button":{"button":"left","phase":"down"}})", ""},
      {R"({"key":{"isDown":true,"modifiers":256,"virtualKey":0}})", ""},
      {R"({"key":{"isDown":true,"modifiers":1,"virtualKey":65536}})", ""},
      {R"({"key":{"isDown":true,"modifiers":-1,"virtualKey":0}})", ""},
      {R"({"pointerDelta":{"dx":"1","dy":0}})", ""},
      {R"({"text":"a"})", ""},
      {R"({"text":{"value":"a"}})", ""},
      {R"([1])", ""},
  };
  for (const auto& b : bad) {
    try {
      ProtocolCoding::decode<R>(std::string_view(b.json));
      // Reached only when decoding returned normally, so a bad text that is accepted can't pass
      // unnoticed.
      ADD_FAILURE() << "decoded " << b.json;
    } catch (const DecodingError& e) {
      if (*b.description) {
        EXPECT_EQ(e.description(), b.description) << b.json;
      }
    }
  }
}

TEST(RemoteInputEvent, EqualityComparesCaseAndValues) {
  EXPECT_EQ(R::scroll(1, 2), R::scroll(1.0, 2.0));
  // The same two numbers under different cases must stay unequal, so equality has to look at the
  // case before the values.
  EXPECT_NE(R::scroll(1, 2), R::pointerDelta(1, 2));
  EXPECT_NE(R::key(1, KeyModifiers::shift, true), R::key(1, KeyModifiers::shift, false));
  // Equality follows floating-point rules, so an event that holds NaN differs even from an
  // identical one. Code that looks for an event by equality can't find such a value.
  EXPECT_NE(R::pointerDelta(kNaN, 0), R::pointerDelta(kNaN, 0));
  // The click count belongs to a whole press and release, so it runs 1, 1, 2, 2 over the four
  // events and does not rise with each event.
  const auto& seq = R::doubleClickSequence();
  EXPECT_EQ(seq[0], R::button(PointerButton::left, ButtonPhase::down, 1));
  EXPECT_EQ(seq[1], R::button(PointerButton::left, ButtonPhase::up, 1));
  EXPECT_EQ(seq[2], R::button(PointerButton::left, ButtonPhase::down, 2));
  EXPECT_EQ(seq[3], R::button(PointerButton::left, ButtonPhase::up, 2));
}

TEST(RemoteInputEvent, ButtonAndPhaseTextIsExact) {
  EXPECT_EQ(enumFromRawValue<PointerButton>("right"), PointerButton::right);
  EXPECT_FALSE(enumFromRawValue<PointerButton>("Right"));
  EXPECT_EQ(enumFromRawValue<ButtonPhase>("up"), ButtonPhase::up);
  EXPECT_FALSE(enumFromRawValue<ButtonPhase>("UP"));
  EXPECT_EQ(rawValue(ButtonPhase::down), "down");
}

TEST(KeyModifiers, SetOperationsAndNumberForm) {
  // Command is 1 and shift is 8, which gives 9. A set is written to JSON as this bare number, not
  // as an object or a list of names.
  auto commandShift = KeyModifiers{KeyModifiers::command, KeyModifiers::shift};
  EXPECT_EQ(commandShift.rawValue, 9);
  EXPECT_EQ(ProtocolCoding::encodeString(commandShift), "9");
  auto all = ProtocolCoding::decode<KeyModifiers>(std::string_view("255"));
  for (auto m : {KeyModifiers::command, KeyModifiers::option, KeyModifiers::control, KeyModifiers::shift})
    EXPECT_TRUE(all.contains(m));
  // The four named modifiers cover the low bits: 1 + 2 + 4 + 8 = 15. Removing them from 255 leaves
  // 0xF0, which shows that decoding keeps bits without a name instead of masking them off.
  EXPECT_EQ((all ^ KeyModifiers{KeyModifiers::command, KeyModifiers::option, KeyModifiers::control,
                                KeyModifiers::shift}).rawValue, 0xF0);
  EXPECT_TRUE(commandShift.isSubset(all));
  EXPECT_FALSE(all.isSubset(commandShift));
  EXPECT_TRUE(commandShift.isDisjoint(KeyModifiers::option | KeyModifiers::control));
  EXPECT_EQ((commandShift & KeyModifiers::shift), KeyModifiers::shift);
  // Works on a copy: 9 without command is 8, and adding option, which is 2, gives 10.
  auto m = commandShift;
  m.remove(KeyModifiers::command);
  EXPECT_EQ(m, KeyModifiers::shift);
  m.insert(KeyModifiers::option);
  EXPECT_EQ(m.rawValue, 10);
  EXPECT_TRUE(KeyModifiers().isEmpty());
  // Bit 16 has no named modifier but still makes the set non-empty.
  EXPECT_FALSE(KeyModifiers(16).isEmpty());
}

TEST(RemotePointerPosition, LimitsAndJSON) {
  struct Case {
    double x, y;
    std::optional<E> error;
  };
  const Case cases[] = {
      {0.25, 1, {}}, {0, 0, {}}, {0.25, 1.5, E::normalizedCoordinateOutOfRange},
      {-0.1, 0.5, E::normalizedCoordinateOutOfRange}, {kNaN, 0.5, E::nonFiniteValue}, {kInf, 7, E::nonFiniteValue},
  };
  for (const auto& c : cases) {
    try {
      auto p = RemotePointerPosition::make(c.x, c.y);
      // Fails when make() accepts a row that lists an error. The catch branch covers the reverse,
      // since a thrown error never equals an empty optional.
      EXPECT_FALSE(c.error) << c.x << "," << c.y;
      // Brace initialization fills the fields without the checks that make() runs, so it can serve
      // as the plain expected value.
      EXPECT_EQ(p, (RemotePointerPosition{c.x, c.y}));
    } catch (const Error<E>& e) {
      EXPECT_EQ(std::optional(e.value()), c.error) << c.x << "," << c.y;
    }
  }
  EXPECT_EQ(ProtocolCoding::encodeString(RemotePointerPosition{0.25, 1}), R"({"x":0.25,"y":1})");
  EXPECT_EQ(ProtocolCoding::decode<RemotePointerPosition>(std::string_view(R"({"x":0.5,"y":0})")),
            (RemotePointerPosition{0.5, 0}));
  EXPECT_THROW(ProtocolCoding::decode<RemotePointerPosition>(std::string_view(R"({"x":0.5})")), DecodingError);
}

TEST(PointerMapper, MapsIntoTheRectangleWithoutClamping) {
  PointerMapper mapper;
  // The rectangle is x, y, width, height, so the point is 100 + 0.5 * 1920 = 1060 and 50 + 0.5 *
  // 1080 = 590.
  EXPECT_EQ(mapper.displayPoint(0.5, 0.5, {100, 50, 1920, 1080}), (PointerMapper::Point{1060, 590}));
  // A coordinate of 1 lands on the far edge, 1920, not on the last pixel column, 1919. The next
  // case shows that fractions are kept: 0.25 * 3 stays 0.75.
  EXPECT_EQ(mapper.displayPoint(1, 1, {0, 0, 1920, 1080}), (PointerMapper::Point{1920, 1080}));
  EXPECT_EQ(mapper.displayPoint(0.25, 0.5, {0, 0, 3, 3}), (PointerMapper::Point{0.75, 1.5}));
  EXPECT_THROW(mapper.displayPoint(1.5, 0, {0, 0, 10, 10}), Error<E>);
  try {
    // Here y is out of range as well, so this fixes the same order as in event validation:
    // finiteness is checked first.
    mapper.displayPoint(kNaN, 5, {0, 0, 10, 10});
    ADD_FAILURE();
  } catch (const Error<E>& e) {
    EXPECT_EQ(e.value(), E::nonFiniteValue);
  }
}

TEST(RemoteInputValidationError, GenericDescriptionNamesTheCase) {
  // The number in the text depends on the enumeration value of the case, so reordering the cases
  // changes this message. The apostrophe is the typographic one, not the ASCII quote.
  EXPECT_STREQ(Error(E::textTooLarge).what(),
               "The operation couldn\u2019t be completed. (TessaryCore.RemoteInputValidationError error 3.)");
}

}  // namespace
}  // namespace tessary
