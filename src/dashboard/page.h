// The management page, compiled into the program from page.html.
#pragma once

#include <string_view>

namespace oskelo {

std::string_view dashboardPage();

}  // namespace oskelo
