// Tooltips cut to the UTF-16 units of a fixed field, never inside a character.
#include <gtest/gtest.h>

#include "platform/tooltip_fit.h"

namespace oskelo {
namespace {

TEST(TooltipFit, CutsAtWholeCharactersByUtf16Units) {
    // The prefix is 14 characters, so the input is 214 units long and the cut falls inside the run
    // of letters.
    const std::string ascii = "Oskelo Share: " + std::string(200, 'a');
    std::string russian;
    for (int i = 0; i < 130; ++i) russian += "ж";  // 2 bytes, 1 unit
    // 126 units plus a pair make 128, one over the limit. The "y" behind it must not move up into
    // the free unit: the text ends at the first character that does not fit.
    std::string emojiAtEdge = std::string(126, 'x') + "\xF0\x9F\x98\x80" + "y";  // U+1F600 takes 2 units
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // 127 Cyrillic letters take 254 bytes, hence the doubled length. The lone 0xD0 counts as one
    // unit and just fits after 126.
    const Case cases[] = {
        {"short text unchanged", "Oskelo Share — прямой обмен файлами", "Oskelo Share — прямой обмен файлами"},
        {"ASCII cut to 127", ascii, ascii.substr(0, 127)},
        {"two-byte letters count one unit each", russian, russian.substr(0, 127 * 2)},
        {"a pair that would cross the limit is left out whole", emojiAtEdge, std::string(126, 'x')},
        {"a pair that fits is kept", std::string(125, 'x') + "\xF0\x9F\x98\x80" + "y",
         std::string(125, 'x') + "\xF0\x9F\x98\x80"},
        {"a cut-short sequence counts byte by byte", std::string(126, 'x') + "\xD0", std::string(126, 'x') + "\xD0"},
    };
    for (const Case& c : cases) EXPECT_EQ(fitUtf16Units(c.in, 127), c.out) << c.name;
}

}  // namespace
}  // namespace oskelo
