// libkvodbcli.so exports exactly the entries of its one list, found the way client programs
// find them: through FunctionLoader, by their exported names.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "KvoCliStl/FunctionLoader.h"
#include "kvodbcli/boundary/KvodbEntries.h"
#include "platform/DynLib.h"

namespace {

std::set<std::string> Listed()
{
    std::set<std::string> out;
// Stringises both arguments, so an entry given as EndTransaction with 8 becomes
// "_EndTransaction_8".
#define KVODB_ENTRY_NAME(name, bytes) out.insert("_" #name "_" #bytes);
    KVODB_ENTRIES(KVODB_ENTRY_NAME)
#undef KVODB_ENTRY_NAME
    return out;
}

// The defined global and weak symbols of an ELF64 shared object's dynamic symbol table.
std::set<std::string> DynamicSymbols(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> out;
    Elf64_Ehdr eh;
    // A file that can't be read leaves the image empty and ends here too; the caller sees an empty
    // set, which its ASSERT_FALSE turns into a failure.
    if (image.size() < sizeof eh)
        return out;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return out;
    // Copies the header out instead of casting a pointer into the image, whose bytes need not be
    // aligned for the struct.
    auto section = [&](std::size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM)
            continue;
        // For a symbol table, sh_link is the index of the string table that holds its names.
        Elf64_Shdr names = section(sh.sh_link);
        // Starts at the second symbol, since entry 0 of an ELF symbol table is reserved and names
        // nothing.
        for (std::size_t at = sh.sh_offset + sizeof(Elf64_Sym);
             at + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + at, sizeof sym);
            int bind = ELF64_ST_BIND(sym.st_info);
            // Undefined symbols are imports from other libraries, and local ones can't be linked
            // against.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK))
                continue;
            out.insert(image.data() + names.sh_offset + sym.st_name);
        }
    }
    return out;
}

TEST(KvodbExports, FunctionLoaderFindsExactlyTheListedEntries)
{
    const std::set<std::string> listed = Listed();
    ASSERT_FALSE(listed.empty());
    FunctionLoader loader;
    ASSERT_TRUE(loader.Load(KVODBCLI_LIB));
    int known = 0;
    for (const KvEntryInfo& info : GetEntryInfos()) {
        SCOPED_TRACE(info.exported);
        // Compares both ways: an entry missing from the list must not be found either.
        EXPECT_EQ(loader.Has(info.entry), listed.count(info.exported) != 0);
        known += listed.count(info.exported) != 0 ? 1 : 0;
    }
    // Without any overlap the loop could pass by finding nothing at all.
    EXPECT_GT(known, 0);
    // Entries the class library's table does not hold are looked up by name the same way.
    std::unique_ptr<DynLib> lib = DynLibLoader::Default().Open(KVODBCLI_LIB);
    ASSERT_NE(lib, nullptr);
    for (const std::string& name : listed)
        EXPECT_NE(lib->Symbol(name), nullptr) << name;
}

TEST(KvodbExports, NothingElseIsExported)
{
    std::set<std::string> exported = DynamicSymbols(KVODBCLI_LIB);
    ASSERT_FALSE(exported.empty());
    // A weak symbol that leaks out, such as an inline function's, fails this as well.
    EXPECT_EQ(exported, Listed());
}

} // namespace
