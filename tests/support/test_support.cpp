/*
 * Makes and removes scratch folders, moves whole files in and out of strings, and changes the
 * process environment, keeping the Windows and POSIX differences inside the functions.
 */
#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace oskelo::test {

TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        auto p = std::filesystem::temp_directory_path() /
                 ("oskelo-test-" + std::to_string(rd()) + std::to_string(rd()));
        // create_directory returns false when the name already exists, so a folder made by someone
        // else is not taken over and the loop draws a new name. Other failures throw and leave the
        // loop.
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

bool makeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
#ifdef _WIN32
    return !ec;
#else
    if (ec) throw std::filesystem::filesystem_error("create_symlink", target, link, ec);
    return true;
#endif
}

void setEnvironment(const char* name, const std::string& value, bool replace) {
    // A variable that is present but empty counts as set, because only the pointer is checked.
    if (!replace && std::getenv(name)) return;
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

void unsetEnvironment(const char* name) {
#ifdef _WIN32
    _putenv_s(name, "");  // an empty value removes the variable
#else
    ::unsetenv(name);
#endif
}

void allowLoopbackPeers() { setEnvironment("OSKELO_TEST_ALLOW_LOOPBACK", "1", false); }

std::string buildDir() { return OSKELO_BUILD_DIR; }
std::string sourceDir() { return OSKELO_SOURCE_DIR; }

}  // namespace oskelo::test
