/*
 * Checks that FoldName upper-cases UTF-8 letters by a table of pairs, passes bytes it cannot fold
 * unchanged, and gives the same result under two process locales.
 */
#include "platform/NameFold.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

TEST(NameFold, FoldsLatinLettersAndKeepsEveryOtherByte)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        { "vevő", "VEVŐ" },
        { "árvíztűrő tükörfúrógép", "ÁRVÍZTŰRŐ TÜKÖRFÚRÓGÉP" },
        { "ÁRVÍZTŰRŐ", "ÁRVÍZTŰRŐ" },
        { "abc_123.x", "ABC_123.X" },
        { "straße", "STRAßE" }, // no single upper-case letter: kept
        { "x\xFF\xC3y", "X\xFF\xC3Y" }, // not UTF-8: the bytes pass unchanged
        { "", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(kvoplatform::FoldName(c.in), c.out) << c.in;
}

TEST(NameFold, DoesNotDependOnTheProcessLocale)
{
    // The name is copied because a later setlocale call may overwrite the buffer behind the
    // returned pointer. The saved locale is put back before the expectations run.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    const std::string inC = kvoplatform::FoldName("vevő");
    std::setlocale(LC_ALL, "C.UTF-8");
    const std::string inUtf8 = kvoplatform::FoldName("vevő");
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(inC, "VEVŐ");
    EXPECT_EQ(inUtf8, inC);
}

} // namespace
