// Helpers shared by the tests: temporary folders, whole-file reads and writes, paths of the
// built programs.
#pragma once

#include <filesystem>
#include <string>

namespace oskelo::test {

// A fresh folder under the system temp folder, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The whole content of a file, byte for byte ("" when it cannot be read).
std::string readFile(const std::filesystem::path& p);
// Replaces the file's content with `content`, byte for byte.
void writeFile(const std::filesystem::path& p, const std::string& content);

// Makes `link` a symbolic link to `target`; false when this system lets the user make none
// (Windows without the symbolic-link privilege, Wine).
bool makeSymlink(const std::filesystem::path& target, const std::filesystem::path& link);

// Sets an environment variable of this process (keeping a value already there unless `replace`).
void setEnvironment(const char* name, const std::string& value, bool replace = true);
void unsetEnvironment(const char* name);

// Lets the WebRTC peers of this process, and of the programs it starts, use loopback addresses
// (every test with peers runs in a network namespace that has only loopback). A value already
// set is kept. support/loopback_peers.h does it before any test runs.
void allowLoopbackPeers();

std::string buildDir();   // where oskelo-agent and oskelo-signal are
std::string sourceDir();

}  // namespace oskelo::test
