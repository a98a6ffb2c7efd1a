// The rule that frames the headings of the listings of numors and of the
// instrument: a blank and 75 dashes.
#pragma once

#include <string_view>

namespace harvo {

inline constexpr std::string_view kListingRule =
    " ---------------------------------------------------------------------------";
static_assert(kListingRule.size() == 76 && kListingRule.find_last_not_of('-') == 0);

}  // namespace harvo
