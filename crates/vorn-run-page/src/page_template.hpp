// The page's HTML, with the marker where its data goes.
#pragma once

#include <string_view>

namespace vorn_run_page {

extern const std::string_view PAGE_TEMPLATE;

/// Stands where the page's JSON data goes, inside its data script element.
inline constexpr std::string_view DATA_MARKER = "/*DATA*/";

} // namespace vorn_run_page
