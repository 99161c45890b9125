#pragma once

// One registry hive in memory: a tree of keys, each with its values, and its conversion to
// and from the .reg text of the local-machine hive (key paths "HKEY_LOCAL_MACHINE\...";
// "HKLM\..." is read too).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/RegistryFormat.h"

namespace kvoplatform {

// A key: its values in the order they were first set, its subkeys sorted by folded name
// (the order in which they are enumerated). Lookups ignore case; stored names keep theirs.
// A copy shares the subkeys with the original until either changes one (copy on write):
// copying a hive costs one level, and a hive reached through a const reference never
// changes, whoever else holds copies. The non-const lookups take a private copy of every
// key on the way, so call them only to change what they find.
class RegHiveKey {
public:
    explicit RegHiveKey(std::string name = {});
    // Takes deep trees apart without recursion.
    ~RegHiveKey();
    RegHiveKey(const RegHiveKey&) = default;
    RegHiveKey(RegHiveKey&&) noexcept = default;
    RegHiveKey& operator=(const RegHiveKey&) = default;
    RegHiveKey& operator=(RegHiveKey&&) noexcept = default;

    const std::string& Name() const { return name_; }
    const std::vector<RegValue>& Values() const { return values_; }
    std::size_t SubkeyCount() const { return subkeys_.size(); }
    const RegHiveKey& Subkey(std::size_t index) const { return *subkeys_[index]; }

    const RegHiveKey* FindSubkey(std::string_view name) const;
    RegHiveKey* FindSubkey(std::string_view name);
    // The key at a '\'-separated path below this one; nullptr when any part is missing.
    const RegHiveKey* FindPath(std::string_view path) const;
    RegHiveKey* FindPath(std::string_view path);
    // The subkey of that name, created when missing.
    RegHiveKey& AddSubkey(std::string_view name);
    // The key at a path, created with its missing parents.
    RegHiveKey& AddPath(std::string_view path);
    // Removes the subkey with everything below it; false when there is none.
    bool RemoveSubkey(std::string_view name);

    // The comment and blank lines written above the key's line, and above each value's
    // (index as in Values()); a deleted key or value takes its own with it.
    const std::string& Comments() const { return comments_; }
    void AppendComments(std::string_view lines) { comments_ += lines; }
    const std::string& ValueComments(std::size_t index) const { return valueComments_[index]; }
    void AppendValueComments(std::string_view name, std::string_view lines);

    // For builders of a whole tree: appends a new subkey (whose name no subkey has) without
    // keeping the order, which SortSubkeys puts right again; lookups in between are wrong.
    RegHiveKey& AppendSubkeyUnsorted(std::string_view name);
    void SortSubkeys();

    const RegValue* FindValue(std::string_view name) const;
    // Sets or replaces a value (a replaced value keeps its place and its name's case);
    // false when it held exactly these type and data already.
    bool SetValue(std::string_view name, uint32_t type, std::string_view data);
    bool SetValue(RegValue&& value);
    bool RemoveValue(std::string_view name);

private:
    std::size_t LowerBound(const std::string& folded) const;
    // The subkey at index, made private to this key first.
    RegHiveKey& Own(std::size_t index);

    std::string name_;
    std::string folded_;
    std::vector<RegValue> values_;
    std::vector<std::string> valueComments_; // one per value
    std::string comments_;
    std::vector<std::shared_ptr<RegHiveKey>> subkeys_;
};

// A whole hive; its root key has no name and no values in a text.
struct RegHive {
    RegHiveKey root;
    std::string trailing; // comment and blank lines after the last key
};

// Applies a .reg text to a hive: keys are created, values set, and removals carried out in
// the order written. Only keys below HKEY_LOCAL_MACHINE are taken; any other root is an
// error naming the key's line.
[[nodiscard]] bool ApplyRegText(const RegText& text, RegHive& hive, RegParseError& error);
// The same, moving the values out of text.
[[nodiscard]] bool ApplyRegText(RegText&& text, RegHive& hive, RegParseError& error);

// The hive as the .reg text of ParseRegText/WriteRegText: parents before children, every
// key below the root that holds values or has no subkeys (a key holding only subkeys is
// implied by them: reading the text creates it again), each with its values. The tree is
// walked without recursion.
RegText HiveToRegText(const RegHive& hive);

// Parse and apply in one step; the text of a missing or blank file is an empty hive.
[[nodiscard]] bool ParseHive(std::string_view bytes, RegHive& hive, RegParseError& error);
std::string WriteHive(const RegHive& hive);

} // namespace kvoplatform
