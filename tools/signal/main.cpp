#include <string_view>

namespace oskelo::signal {
std::string_view receivePage();
}

int main() { return oskelo::signal::receivePage().empty() ? 1 : 0; }
