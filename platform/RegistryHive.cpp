#include "platform/RegistryHive.h"

#include <algorithm>
#include <type_traits>

namespace kvoplatform {

namespace {

constexpr std::string_view kRootName = "HKEY_LOCAL_MACHINE";

// Splits off the first name of a path: "a\b\c" gives "a" and leaves "b\c".
std::string_view NextName(std::string_view& path)
{
    const std::size_t slash = path.find('\\');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    return name;
}

void AppendKeys(const RegHiveKey& key, const std::string& path, RegText& text)
{
    for (std::size_t i = 0; i < key.SubkeyCount(); ++i) {
        const RegHiveKey& sub = key.Subkey(i);
        RegTextKey tk;
        tk.path = path + "\\" + sub.Name();
        for (const RegValue& v : sub.Values())
            tk.values.push_back(RegTextValue { v, false, 0 });
        const std::string subPath = tk.path;
        text.keys.push_back(std::move(tk));
        AppendKeys(sub, subPath, text);
    }
}

} // namespace

RegHiveKey::RegHiveKey(std::string name)
    : name_(std::move(name))
    , folded_(FoldRegName(name_))
{
}

RegHiveKey& RegHiveKey::Own(std::size_t index)
{
    std::shared_ptr<RegHiveKey>& sub = subkeys_[index];
    // A count of one means no other tree can reach the key, so no other thread either.
    if (sub.use_count() > 1)
        sub = std::make_shared<RegHiveKey>(*sub);
    return *sub;
}

std::size_t RegHiveKey::LowerBound(const std::string& folded) const
{
    const auto it = std::lower_bound(subkeys_.begin(), subkeys_.end(), folded,
        [](const std::shared_ptr<RegHiveKey>& k, const std::string& f) { return k->folded_ < f; });
    return static_cast<std::size_t>(it - subkeys_.begin());
}

const RegHiveKey* RegHiveKey::FindSubkey(std::string_view name) const
{
    const std::string folded = FoldRegName(name);
    const std::size_t at = LowerBound(folded);
    if (at < subkeys_.size() && subkeys_[at]->folded_ == folded)
        return subkeys_[at].get();
    return nullptr;
}

RegHiveKey* RegHiveKey::FindSubkey(std::string_view name)
{
    const std::string folded = FoldRegName(name);
    const std::size_t at = LowerBound(folded);
    if (at < subkeys_.size() && subkeys_[at]->folded_ == folded)
        return &Own(at);
    return nullptr;
}

const RegHiveKey* RegHiveKey::FindPath(std::string_view path) const
{
    const RegHiveKey* key = this;
    while (key && !path.empty())
        key = key->FindSubkey(NextName(path));
    return key;
}

RegHiveKey* RegHiveKey::FindPath(std::string_view path)
{
    RegHiveKey* key = this;
    while (key && !path.empty())
        key = key->FindSubkey(NextName(path));
    return key;
}

RegHiveKey& RegHiveKey::AddSubkey(std::string_view name)
{
    std::string folded = FoldRegName(name);
    const std::size_t at = LowerBound(folded);
    if (at < subkeys_.size() && subkeys_[at]->folded_ == folded)
        return Own(at);
    auto key = std::make_shared<RegHiveKey>(std::string(name));
    RegHiveKey& ref = *key;
    subkeys_.insert(subkeys_.begin() + static_cast<std::ptrdiff_t>(at), std::move(key));
    return ref;
}

RegHiveKey& RegHiveKey::AddPath(std::string_view path)
{
    RegHiveKey* key = this;
    while (!path.empty())
        key = &key->AddSubkey(NextName(path));
    return *key;
}

bool RegHiveKey::RemoveSubkey(std::string_view name)
{
    const std::string folded = FoldRegName(name);
    const std::size_t at = LowerBound(folded);
    if (at >= subkeys_.size() || subkeys_[at]->folded_ != folded)
        return false;
    subkeys_.erase(subkeys_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

const RegValue* RegHiveKey::FindValue(std::string_view name) const
{
    for (const RegValue& v : values_)
        if (RegNamesEqual(v.name, name))
            return &v;
    return nullptr;
}

bool RegHiveKey::SetValue(std::string_view name, uint32_t type, std::string_view data)
{
    for (RegValue& v : values_) {
        if (!RegNamesEqual(v.name, name))
            continue;
        if (v.type == type && v.data == data)
            return false;
        v.type = type;
        v.data = std::string(data);
        return true;
    }
    values_.push_back(RegValue { std::string(name), type, std::string(data) });
    return true;
}

bool RegHiveKey::SetValue(RegValue&& value)
{
    for (RegValue& v : values_) {
        if (!RegNamesEqual(v.name, value.name))
            continue;
        if (v.type == value.type && v.data == value.data)
            return false;
        v.type = value.type;
        v.data = std::move(value.data);
        return true;
    }
    values_.push_back(std::move(value));
    return true;
}

bool RegHiveKey::RemoveValue(std::string_view name)
{
    const auto it = std::find_if(
        values_.begin(), values_.end(), [&](const RegValue& v) { return RegNamesEqual(v.name, name); });
    if (it == values_.end())
        return false;
    values_.erase(it);
    return true;
}

namespace {

template <class Text> bool Apply(Text&& text, RegHive& hive, RegParseError& error)
{
    for (auto& tk : text.keys) {
        std::string_view path = tk.path;
        const std::string_view root = NextName(path);
        if (!RegNamesEqual(root, kRootName) && !RegNamesEqual(root, "HKLM")) {
            error.line = tk.line;
            error.message = "key outside HKEY_LOCAL_MACHINE";
            return false;
        }
        if (tk.remove) {
            if (path.empty()) {
                error.line = tk.line;
                error.message = "the root key cannot be removed";
                return false;
            }
            const std::size_t slash = path.rfind('\\');
            RegHiveKey* parent
                = slash == std::string_view::npos ? &hive.root : hive.root.FindPath(path.substr(0, slash));
            if (parent)
                parent->RemoveSubkey(slash == std::string_view::npos ? path : path.substr(slash + 1));
            continue;
        }
        RegHiveKey& key = hive.root.AddPath(path);
        for (auto& v : tk.values) {
            if (v.remove)
                key.RemoveValue(v.value.name);
            else if constexpr (std::is_const_v<std::remove_reference_t<Text>>)
                key.SetValue(v.value.name, v.value.type, v.value.data);
            else
                key.SetValue(std::move(v.value));
        }
    }
    return true;
}

} // namespace

bool ApplyRegText(const RegText& text, RegHive& hive, RegParseError& error)
{
    return Apply(text, hive, error);
}

bool ApplyRegText(RegText&& text, RegHive& hive, RegParseError& error)
{
    return Apply(std::move(text), hive, error);
}

RegText HiveToRegText(const RegHive& hive)
{
    RegText text;
    if (!hive.root.Values().empty()) {
        RegTextKey rootKey;
        rootKey.path = std::string(kRootName);
        for (const RegValue& v : hive.root.Values())
            rootKey.values.push_back(RegTextValue { v, false, 0 });
        text.keys.push_back(std::move(rootKey));
    }
    AppendKeys(hive.root, std::string(kRootName), text);
    return text;
}

bool ParseHive(std::string_view bytes, RegHive& hive, RegParseError& error)
{
    RegText text;
    if (!ParseRegText(bytes, text, error))
        return false;
    return ApplyRegText(std::move(text), hive, error);
}

std::string WriteHive(const RegHive& hive)
{
    return WriteRegText(HiveToRegText(hive));
}

} // namespace kvoplatform
