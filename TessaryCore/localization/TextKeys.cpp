/*
 * Expands the shared key list into a constant array of all keys, so the span handed out stays
 * valid for the whole run.
 */
#include "TessaryCore/localization/TextKeys.hpp"

#include <array>

namespace tessary::text {

namespace {
#define TESSARY_LIST_TEXT_KEY(name, english) name,
// Each entry expands to its name and a comma; the trailing comma is legal, and the array's length
// is deduced from the list.
constexpr std::array keys = {TESSARY_TEXT_KEYS(TESSARY_LIST_TEXT_KEY)};
#undef TESSARY_LIST_TEXT_KEY
}  // namespace

std::span<const std::string_view> allKeys() { return keys; }

}  // namespace tessary::text
