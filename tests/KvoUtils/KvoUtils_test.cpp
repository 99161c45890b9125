/*
 * Checks the texts, codes, severities and source positions carried by the exception classes, then
 * the resource text loader and the message catalogue. An exception code leads to a text id, the id
 * to a catalogue text, and the arguments are then merged into that text, so a change to one
 * catalogue entry can fail several tests. Expected texts are literals and must match byte for
 * byte, including the \r\n line breaks.
 */
#include "KvoUtils/KvoUtils.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "KvoCliStl/DbDescError.h"
#include "KvoUtils/KvoCatalogue.h"
#include "KvoUtils/KvoWinUtils.h"

using kvoutils::FormatArgs;
using kvoutils::LoadResString;

namespace {

StrVector Args(std::initializer_list<const char*> items)
{
    StrVector v;
    for (const char* s : items)
        v.Append(s);
    return v;
}

TEST(KvoExcept, CatalogueTextsByCode)
{
    EXPECT_STREQ(
        KvoFileExcept(705, Args({ "adat.txt" })).what(), "A adat.txt fájl vagy könyvtár nem létezik!");
    // The text id is the code plus 20000, here 705 + 20000 = 20705; the same offset holds for 250,
    // 300 and 650 below.
    EXPECT_EQ(KvoFileExcept(705, Args({ "adat.txt" })).GetTextId(), 20705);
    EXPECT_STREQ(KvoExceptBase(17).what(), "Az adat nem található!");
    EXPECT_STREQ(KvVectorExcept().what(), "Az adat nem található!");
    EXPECT_STREQ(KvMapExcept().what(), "Hiányzó objektum!");
    EXPECT_STREQ(kvoDate::KvoExceptDateTime(654, StrVector()).what(), "Érvénytelen hónap!");
    EXPECT_STREQ(KvoExceptBase(250).what(), "Inicializáció megszakadt");
    EXPECT_EQ(KvoFileExcept(250, StrVector()).GetTextId(), 20250);
}

TEST(KvoExcept, UnknownCodeIsSevereWithGeneralText)
{
    KvoExceptBase e(600);
    // Id 0 marks a code that the class does not know.
    EXPECT_EQ(e.GetTextId(), 0);
    EXPECT_STREQ(e.what(), "Ismeretlen hiba!");
    EXPECT_TRUE(e.IsSevere());
    // A date code is unknown to the base class but belongs to the date class.
    EXPECT_EQ(KvoExceptBase(650).GetTextId(), 0);
    EXPECT_EQ(kvoDate::KvoExceptDateTime(650, StrVector()).GetTextId(), 20650);
}

TEST(KvoExcept, MissingTextNamesNumberClassAndPlace)
{
    // Code 300 does get an id, but no text is stored under 20300, so the message is built from the
    // id, the class name and the place.
    KvoExceptBase plain(300);
    EXPECT_EQ(plain.GetTextId(), 20300);
    EXPECT_STREQ(plain.what(),
        "A 20300 azonosítójú hibaszöveg hiányzik!\r\n  (Hibakezelő: KvoExceptBase Hiba helye: )");
    KvoExceptBase placed(301, KvoExceptPos("F", "NULL", 93));
    EXPECT_STREQ(placed.what(),
        "A 20301 azonosítójú hibaszöveg hiányzik!\r\n  (Hibakezelő: KvoExceptBase Hiba helye: Modul: F, "
        "Eljárás: NULL, "
        "Sor: 93)");
}

TEST(KvoExcept, GivenTextHasNoCodeAndIsSevere)
{
    KvoExceptBase e("saját szöveg");
    EXPECT_EQ(e.GetCode(), -1);
    EXPECT_STREQ(e.what(), "saját szöveg");
    EXPECT_TRUE(e.IsSevere());
}

TEST(KvoExcept, SeverityOfBaseCodes)
{
    for (int code : { 1, 2, 3, 4, 8, 9 })
        EXPECT_TRUE(KvoExceptBase(code).IsSevere()) << code;
    for (int code : { 0, 5, 10, 17, 250 })
        EXPECT_FALSE(KvoExceptBase(code).IsSevere()) << code;
    EXPECT_FALSE(KvoFileExcept(705, StrVector()).IsSevere());
    EXPECT_TRUE(KvoFileExcept(100, StrVector()).IsSevere());
}

TEST(KvoExcept, ArgumentsFillPlaceholdersThenPercentSThenTail)
{
    // A numbered placeholder picks its argument by position, %s takes the next unused one, and the
    // leftovers go into a bracketed tail on a new line. For "%2" with a and b, b is inserted and a
    // ends up in the tail. A number without an argument loses just its percent sign, so "%3"
    // becomes 3. With no arguments "100%%" passes through unchanged.
    struct Case {
        const char* text;
        std::initializer_list<const char*> args;
        const char* expected;
    } cases[] = {
        { "x", { "a", "b" }, "x\r\n (a, b)" },
        { "%1 %s", { "a", "b" }, "a b" },
        { "%2", { "a", "b" }, "b\r\n (a)" },
        { "%3", { "a", "b" }, "3\r\n (a, b)" },
        { "%s-%s", { "a", "b", "c" }, "a-b\r\n (c)" },
        { "100%%", {}, "100%%" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(KvoExceptBaseArg(-1, c.text, KvoExceptPos(), Args(c.args)).what(), std::string(c.expected))
            << c.text;
}

TEST(KvoExcept, FormatArgsEscapes)
{
    StrVector one = Args({ "a" });
    EXPECT_EQ(FormatArgs("100%%", one), "100%");
    EXPECT_EQ(FormatArgs("%0", one), "%0");
    EXPECT_EQ(FormatArgs("%x", one), "%x");
    EXPECT_EQ(FormatArgs("abc%", one), "abc%");
    // The digits are read as one number: argument 12 does not exist, so 12 stays as text instead
    // of becoming a followed by 2.
    EXPECT_EQ(FormatArgs("%12", one), "12");
    EXPECT_EQ(FormatArgs("%1%1", one), "aa");
    StrVector left;
    FormatArgs("%2", Args({ "a", "b", "c" }), &left);
    EXPECT_EQ(left, Args({ "a", "c" }));
    // Emptied first, so the next check does not depend on whether FormatArgs appends to the list
    // or replaces it.
    left.clear();
    FormatArgs("none", Args({ "a", "b" }), &left);
    EXPECT_EQ(left, Args({ "a", "b" }));
}

TEST(DbDescErrorText, ServerLibraryAndUnknownCodes)
{
    EXPECT_STREQ(DbDescError(10038, KvoExceptPos(), StrVector()).what(), "A függvény nem használható!");
    EXPECT_STREQ(
        DbDescError(2022, KvoExceptPos(), Args({ "F=1" })).what(), "A feltételben adott érték hibás: F=1");
    EXPECT_STREQ(DbDescError(5000, KvoExceptPos(), StrVector()).what(), "Ismeretlen hibakód!");
    // For these negative codes the WSA number is the magnitude less 10000: 20061 - 10000 = 10061.
    // A number without a text of its own, such as 19999, leaves just the code line.
    EXPECT_STREQ(
        DbDescError(-20061, KvoExceptPos(), StrVector()).what(), "Connection refused\r\nHibakód: WSA-10061.");
    EXPECT_STREQ(DbDescError(-29999, KvoExceptPos(), StrVector()).what(), "Hibakód: WSA-19999.");
    // Codes come from the client library: the lowest one has no 32-bit negation.
    EXPECT_STREQ(DbDescError(INT32_MIN, KvoExceptPos(), StrVector()).what(), "Hibakód: WSA-2147473648.");
    EXPECT_TRUE(DbDescError(INT32_MIN, KvoExceptPos(), StrVector()).IsSevere());
}

TEST(DbDescErrorText, Severity)
{
    for (int code : { 0, 10000, 10002, 10038, 10005, 10073 })
        EXPECT_FALSE(DbDescError(code, KvoExceptPos(), StrVector()).IsSevere()) << code;
    for (int code : { 10001, 2003, 10074, 10006, 10018, 10021, 10037, 10042, 10053, 10070, -20061 })
        EXPECT_TRUE(DbDescError(code, KvoExceptPos(), StrVector()).IsSevere()) << code;
    int severe = 0;
    for (int code = 10000; code <= 10073; ++code)
        severe += DbDescError(code, KvoExceptPos(), StrVector()).IsSevere() ? 1 : 0;
    // The loop walks 74 codes, so 24 of them are not severe; changing the severity of one code
    // changes this total.
    EXPECT_EQ(severe, 50);
}

TEST(KvoExcept, PlaceTexts)
{
    EXPECT_EQ(KvoExceptBase(1).GetPosText(false), "");
    KvoExceptBase e(1, KvoExceptPos("F", "NULL", 93));
    EXPECT_EQ(e.GetPosText(false), "Modul: F, Eljárás: NULL, Sor: 93");
    EXPECT_EQ(e.GetPosText(true), "Modul:      F\r\nEljárás:    NULL\r\nSor:        93");
    EXPECT_EQ(e.GetPosText("%s\t%s\n%s\t%s\n%s\t%d"), "Modul:\tF\nEljárás:\tNULL\nSor:\t93");
    // __LINE__ - 3 below points back at this line, so the distance between the two must stay the
    // same.
    KvoExceptPos here = KVO_POS;
    EXPECT_EQ(here.file, "tests/KvoUtils/KvoUtils_test");
    EXPECT_EQ(here.function, "NULL");
    EXPECT_EQ(here.line, __LINE__ - 3);
}

TEST(KvoExcept, CopiesKeepEverything)
{
    KvoFileExcept e(705, KvoExceptPos("F", "NULL", 3), Args({ "x" }));
    try {
        // Throwing copies e with its own type and the handler catches by reference, so nothing is
        // sliced off.
        throw e;
    } catch (const KvoExceptBase& caught) {
        EXPECT_STREQ(caught.what(), "A x fájl vagy könyvtár nem létezik!");
        EXPECT_EQ(caught.GetPos().line, 3);
        EXPECT_EQ(caught.GetCode(), 705);
    }
}

TEST(KvoExcept, SystemErrors)
{
    KvoExceptSys e(2, KvoExceptPos(), StrVector());
    EXPECT_STREQ(e.what(), "No such file or directory");
    EXPECT_EQ(kvoutils::GetSysErrorText(13), "Permission denied");
    // Set to the same number as the argument, so the check holds whichever of the two printed
    // numbers comes from errno.
    errno = 99999;
    EXPECT_EQ(kvoutils::GetSysErrorText(99999), "System-error. Last ErrCode: 99999 (99999)");
}

TEST(LoadResString, Forms)
{
    EXPECT_EQ(LoadResString(24033, nullptr, false, true), "Igen");
    EXPECT_EQ(LoadResString(24033, nullptr, false, false), "&Igen");
    EXPECT_EQ(LoadResString(20300), "");
    // With two arguments the string is the fallback for a missing text. With four it names a
    // module, which is why an unknown name throws in the last check.
    EXPECT_EQ(LoadResString(20300, std::string("alap")), "alap");
    EXPECT_EQ(LoadResString(20300, std::string()), "No message of desired type (42)");
    EXPECT_THROW(LoadResString(20300, nullptr, true, false), KvoExceptSys);
    EXPECT_EQ(LoadResString(24033, std::string(""), true, true), "Igen");
    EXPECT_THROW(LoadResString(24033, std::string("nincs-ilyen"), true, true), KvoExceptSys);
}

TEST(LoadResString, ModulesAndAmpersands)
{
    struct Module : kvoutils::KvoResModule {
        bool Lookup(uint16_t number, std::string& text) const override
        {
            if (number != 7)
                return false;
            // A pair of ampersands is stripped to one and a single one vanishes, so &&& becomes &.
            // Unstripped, the text keeps 255 + 3 = 258 characters.
            text = std::string(255, 'x') + "&&&";
            return true;
        }
    } module;
    kvoutils::RegisterResModule("extra", &module);
    EXPECT_EQ(LoadResString(7, &module, false, false).size(), 258u);
    EXPECT_EQ(LoadResString(7, std::string("extra"), false, true), std::string(255, 'x') + "&");
    // Null takes the name out again before the local module goes out of scope; a lookup under that
    // name then gives an empty text.
    kvoutils::RegisterResModule("extra", nullptr);
    EXPECT_EQ(LoadResString(7, std::string("extra"), false, true), "");
}

TEST(Catalogue, SortedUniqueAndComplete)
{
    ASSERT_EQ(kvoutils::kCatalogueSize, 357u);
    // Strictly rising numbers prove both the order and the absence of duplicates.
    for (std::size_t i = 1; i < kvoutils::kCatalogueSize; ++i)
        EXPECT_LT(kvoutils::kCatalogue[i - 1].number, kvoutils::kCatalogue[i].number);
    for (std::size_t i = 0; i < kvoutils::kCatalogueSize; ++i)
        EXPECT_EQ(LoadResString(kvoutils::kCatalogue[i].number), kvoutils::kCatalogue[i].text);
    EXPECT_EQ(LoadResString(23068), "Nem megfelelő jelszó!");
    EXPECT_EQ(LoadResString(20004), "Nem megengedett művelet!");
}

} // namespace
