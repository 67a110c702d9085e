#pragma once

#include <string_view>

namespace vouchctl::platform {

// Whether free text holds at least one link: a URL with a scheme
// ("https://host...", "mailto:..."), or a "www." host name.
bool containsLink(std::string_view text);

}  // namespace vouchctl::platform
