// The Linux clipboard writer: which program it hands the text to, and failure without a display.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/host_facilities.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

// Sets environment variables for the test's duration.
class Env {
public:
    // The old value is saved before the change; saved afterwards, the destructor would put back
    // the test's own value.
    void set(const char* name, const std::string& value) {
        save(name);
        setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        save(name);
        unsetenv(name);
    }
    ~Env() {
        for (auto& [name, value, had] : saved_) {
            if (had) setenv(name.c_str(), value.c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    void save(const char* name) {
        const char* v = std::getenv(name);
        // The flag tells an unset variable from one set to an empty string, so the destructor can
        // remove the first and restore the second. A null from getenv must not reach std::string,
        // hence the empty text in its place.
        saved_.push_back({name, v ? v : "", v != nullptr});
    }
    std::vector<std::tuple<std::string, std::string, bool>> saved_;
};

// A stand-in clipboard program (none is installed here): records its arguments and its input.
void writeRecorder(const std::filesystem::path& bin, const std::string& name, const std::filesystem::path& log) {
    const auto file = bin / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run. The script writes its name and arguments as the first line,
    // then appends its standard input. It calls cat by full path because the tests reduce PATH to
    // a folder without it.
    std::ofstream(file) << "#!/bin/sh\necho \"" << name << " $*\" > '" << log.string()
                        << "'\nexec /bin/cat >> '" << log.string() << "'\n";
    ::chmod(file.c_str(), 0755);
}

TEST(LinuxClipboard, ChoosesTheProgramForTheDisplay) {
    test::TempDir dir;
    const auto log = dir.path() / "log";
    writeRecorder(dir.path(), "wl-copy", log);
    writeRecorder(dir.path(), "xclip", log);
    writeRecorder(dir.path(), "xsel", log);
    const std::string link = "https://share.example/ab/?token=t1 ссылка";

    // Wayland wins when both displays are set, and xsel is used only when xclip is missing. The
    // case without xclip has to stay last, because the loop deletes that script and does not write
    // it again.
    struct Case {
        const char* wayland;
        const char* display;
        bool withXclip;
        const char* expectedFirstLine;
    } cases[] = {
        {"wayland-0", ":0", true, "wl-copy "},
        {nullptr, ":0", true, "xclip -selection clipboard"},
        {nullptr, ":0", false, "xsel --clipboard --input"},
    };
    for (const auto& c : cases) {
        Env env;
        // PATH holds only the test folder, so a clipboard program installed on the machine cannot
        // be picked instead of a recorder.
        env.set("PATH", dir.str());
        if (c.wayland) env.set("WAYLAND_DISPLAY", c.wayland);
        else env.unset("WAYLAND_DISPLAY");
        env.set("DISPLAY", c.display);
        if (!c.withXclip) std::filesystem::remove(dir.path() / "xclip");
        // Without this, a round in which no program ran could be judged by the record of the round
        // before.
        std::filesystem::remove(log);

        auto cb = makeHostClipboard();
        ASSERT_TRUE(cb->init()) << c.expectedFirstLine;
        ASSERT_TRUE(cb->writeText(link)) << c.expectedFirstLine;
        // The log is read at once, so writeText must not return before the program has taken all
        // its input. No line end follows the link: the text has to arrive unchanged.
        EXPECT_EQ(test::readFile(log), std::string(c.expectedFirstLine) + "\n" + link) << c.expectedFirstLine;
    }
}

TEST(LinuxClipboard, FailsWithoutADisplayOrAProgram) {
    test::TempDir dir;
    // A usable xclip is present, so the first block can fail only for want of a display; the
    // absent log then shows that it was not run.
    writeRecorder(dir.path(), "xclip", dir.path() / "log");
    {
        Env env;
        env.set("PATH", dir.str());
        env.unset("WAYLAND_DISPLAY");
        env.unset("DISPLAY");
        auto cb = makeHostClipboard();
        EXPECT_FALSE(cb->init());
        EXPECT_FALSE(cb->writeText("x"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "log"));
    }
    {
        Env env;
        // This folder is never created, so the display is there but no program can be found.
        env.set("PATH", (dir.path() / "empty").string());
        env.set("DISPLAY", ":0");
        env.unset("WAYLAND_DISPLAY");
        auto cb = makeHostClipboard();
        EXPECT_FALSE(cb->init());
        EXPECT_FALSE(cb->writeText("x"));
    }
}

}  // namespace
}  // namespace oskelo
