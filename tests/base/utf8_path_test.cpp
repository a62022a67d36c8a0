/*
 * Checks that UTF-8 text turns into the host's native path form and back without loss, first on
 * fixed strings and then on a real folder. The native form is wide characters on Windows and the
 * same bytes elsewhere, so the first test picks its expected value by platform. The second test
 * creates a file under Cyrillic names and expects the directory listing to give those names back.
 */
#include "base/utf8_path.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace oskelo {
namespace {

namespace fs = std::filesystem;

TEST(Utf8Path, TextsBecomeTheSystemsOwnNamesAndBack) {
    struct Case {
        const char* text;
        const wchar_t* windowsName;  // what Windows functions receive
    } cases[] = {
        {"C:\\Пользователи\\Иван\\agent", L"C:\\\u041f\u043e\u043b\u044c\u0437\u043e\u0432\u0430\u0442\u0435\u043b\u0438\\\u0418\u0432\u0430\u043d\\agent"},
        {"/home/ivan/Загрузки/отчёт 1.txt", L"/home/ivan/\u0417\u0430\u0433\u0440\u0443\u0437\u043a\u0438/\u043e\u0442\u0447\u0451\u0442 1.txt"},
        {"日本語.bin", L"\u65e5\u672c\u8a9e.bin"},
        {"😀.png", L"\U0001F600.png"},  // outside the BMP: a surrogate pair in UTF-16
        {"plain/ascii.txt", L"plain/ascii.txt"},
        {"", L""},
    };
    for (const auto& c : cases) {
        const fs::path p = pathFromUtf8(c.text);
#ifdef _WIN32
        EXPECT_EQ(p.native(), std::wstring(c.windowsName)) << c.text;
#else
        EXPECT_EQ(p.native(), std::string(c.text)) << c.text;
#endif
        EXPECT_EQ(pathToUtf8(p), c.text);
    }
}

TEST(Utf8Path, FilesMadeUnderCyrillicNamesAreListedUnderTheSameNames) {
    test::TempDir t;
    const std::string folder = pathToUtf8(t.path()) + "/Иван";
    ASSERT_TRUE(fs::create_directory(pathFromUtf8(folder)));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the folder is listed and the file read.
    std::ofstream(pathFromUtf8(folder + "/файл.txt")) << "данные";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(pathFromUtf8(folder))) names.push_back(pathToUtf8(e.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"файл.txt"});
    EXPECT_EQ(test::readFile(pathFromUtf8(folder + "/файл.txt")), "данные");
}

}  // namespace
}  // namespace oskelo
