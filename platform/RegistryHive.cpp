/*
 * Keeps a registry hive as a tree of keys that copies share until a change, and turns it into .reg
 * text and back. Reading goes from ParseRegText to Apply, which takes the sections in order and
 * creates keys through FreshBuilder for an empty hive or through the sorted lookups of RegHiveKey
 * otherwise. Writing flattens the tree with AppendKeys into sections for WriteRegText. The lookups
 * rest on subkey lists sorted by folded name, so FreshBuilder, which suspends that order, must be
 * destroyed before the tree is searched. Values and their comments sit in two parallel vectors
 * that have to grow and shrink together.
 */
#include "platform/RegistryHive.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <type_traits>

namespace kvoplatform {

namespace {

constexpr std::string_view kRootName = "HKEY_LOCAL_MACHINE";

// Splits off the first name of a path: "a\b\c" gives "a" and leaves "b\c".
std::string_view NextName(std::string_view& path)
{
    // Without a backslash the whole rest is the name and path becomes empty, which is what ends
    // the loops in FindPath and AddPath.
    const std::size_t slash = path.find('\\');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    return name;
}

// Walks the tree depth first with an explicit stack and adds a section per key that needs one. top
// itself gets none; HiveToRegText handles the root.
void AppendKeys(const RegHiveKey& top, const std::string& topPath, RegText& text)
{
    struct Pending {
        const RegHiveKey* key;
        std::size_t depth; // 1 for the subkeys of top
    };
    // One path, cut back to the parent's length (ends[depth - 1]) before each key's name.
    std::string path = topPath;
    // ends[d] is the path length of the current key at depth d. With the 18-byte root name,
    // ends[0] is 18; subkey "a" makes the path 20 long and sets ends[1] to 20, its child "b"
    // starts from 20, and the next sibling of "a" is cut back to 18.
    std::vector<std::size_t> ends { topPath.size() };
    std::vector<Pending> stack;
    // Pushed last to first, so that the first subkey is popped first and sections come out in
    // sorted order.
    for (std::size_t i = top.SubkeyCount(); i-- > 0;)
        stack.push_back({ &top.Subkey(i), 1 });
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        const RegHiveKey& sub = *p.key;
        path.resize(ends[p.depth - 1]);
        path += '\\';
        path += sub.Name();
        ends.resize(p.depth + 1);
        ends[p.depth] = path.size();
        // A key with only subkeys is skipped because their paths imply it, but one with comments
        // needs its own section or the comments would be lost.
        if (!sub.Values().empty() || sub.SubkeyCount() == 0 || !sub.Comments().empty()) {
            RegTextKey tk;
            tk.path = path;
            tk.comments = sub.Comments();
            for (std::size_t i = 0; i < sub.Values().size(); ++i)
                tk.values.push_back(RegTextValue { sub.Values()[i], false, 0, sub.ValueComments(i) });
            text.keys.push_back(std::move(tk));
        }
        for (std::size_t i = sub.SubkeyCount(); i-- > 0;)
            stack.push_back({ &sub.Subkey(i), p.depth + 1 });
    }
}

} // namespace

// folded_ is computed from name_, not from the moved-from parameter; this relies on name_ being
// declared first in the class.
RegHiveKey::RegHiveKey(std::string name)
    : name_(std::move(name))
    , folded_(FoldRegName(name_))
{
}

RegHiveKey::~RegHiveKey()
{
    // Subkeys held only here are moved to a list and released one by one, so that each
    // released key has no private subkeys left and its own destructor does not descend.
    std::vector<std::shared_ptr<RegHiveKey>> pending;
    // Subkeys that another tree also holds stay in place: destroying the vector merely drops one
    // reference to them.
    for (std::shared_ptr<RegHiveKey>& sub : subkeys_)
        if (sub.use_count() == 1)
            pending.push_back(std::move(sub));
    while (!pending.empty()) {
        std::shared_ptr<RegHiveKey> key = std::move(pending.back());
        pending.pop_back();
        for (std::shared_ptr<RegHiveKey>& sub : key->subkeys_)
            if (sub.use_count() == 1)
                pending.push_back(std::move(sub));
    }
}

// Copying a key copies its list of pointers, so its own subkeys then have a count above one and
// are copied in turn when a change goes further down. This key must already be private to its
// tree, which holds when the walk started at the root.
RegHiveKey& RegHiveKey::Own(std::size_t index)
{
    std::shared_ptr<RegHiveKey>& sub = subkeys_[index];
    // A count of one means no other tree can reach the key, so no other thread either.
    if (sub.use_count() > 1)
        sub = std::make_shared<RegHiveKey>(*sub);
    return *sub;
}

// Needs a sorted subkeys_. The result is the place where the name is or would be inserted,
// possibly the size of the list, so callers must check the bound and compare the name.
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
    // Own comes after the match, so a name that is not there copies nothing.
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

// An empty path gives this key. When a later part is missing, the keys already passed have still
// been made private.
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
    // The reference stays good after the move and later insertions, since the vector holds
    // pointers and the key itself does not move.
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

RegHiveKey& RegHiveKey::AppendSubkeyUnsorted(std::string_view name)
{
    subkeys_.push_back(std::make_shared<RegHiveKey>(std::string(name)));
    return *subkeys_.back();
}

void RegHiveKey::SortSubkeys()
{
    std::sort(subkeys_.begin(), subkeys_.end(),
        [](const std::shared_ptr<RegHiveKey>& a, const std::shared_ptr<RegHiveKey>& b) {
            return a->folded_ < b->folded_;
        });
}

bool RegHiveKey::RemoveSubkey(std::string_view name)
{
    const std::string folded = FoldRegName(name);
    const std::size_t at = LowerBound(folded);
    if (at >= subkeys_.size() || subkeys_[at]->folded_ != folded)
        return false;
    // Drops this tree's reference alone; a copy of the hive that shares the subkey keeps it, so no
    // Own is needed.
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

// An existing value keeps its place and comments. A new one gets an empty comment entry at the
// same index, which ValueComments relies on.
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
    valueComments_.emplace_back();
    return true;
}

// Takes the data, or the whole value when it is new; when nothing changes, the argument is left as
// it was.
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
    valueComments_.emplace_back();
    return true;
}

// Does nothing when the value does not exist, so it has to be called after SetValue.
void RegHiveKey::AppendValueComments(std::string_view name, std::string_view lines)
{
    for (std::size_t i = 0; i < values_.size(); ++i) {
        if (RegNamesEqual(values_[i].name, name)) {
            valueComments_[i] += lines;
            return;
        }
    }
}

bool RegHiveKey::RemoveValue(std::string_view name)
{
    const auto it = std::find_if(
        values_.begin(), values_.end(), [&](const RegValue& v) { return RegNamesEqual(v.name, name); });
    if (it == values_.end())
        return false;
    // The comment goes first because its index comes from the iterator, which erasing the value
    // invalidates.
    valueComments_.erase(valueComments_.begin() + (it - values_.begin()));
    values_.erase(it);
    return true;
}

namespace {

// A tree built from nothing: a key found again through an index of folded paths, a new one
// appended to its parent unsorted, every parent sorted once at the end. Keeps reading a
// hand-made file in any key order linear in its size (a sorted insert per key is not).
class FreshBuilder {
public:
    explicit FreshBuilder(RegHiveKey& root)
        : root_(root)
    {
    }
    // Runs on Apply's error returns too, so even a partly filled hive ends up sorted.
    ~FreshBuilder()
    {
        for (RegHiveKey* parent : parents_)
            parent->SortSubkeys();
    }

    RegHiveKey& AddPath(std::string_view path)
    {
        if (path.empty())
            return root_;
        const std::string folded = FoldRegName(path);
        if (const auto it = index_.find(folded); it != index_.end())
            return *it->second;
        // The deepest ancestor there is (folding keeps every byte's place), then the
        // missing keys below it.
        RegHiveKey* key = &root_;
        std::size_t known = 0;
        // Tries ever shorter prefixes. For "a\b\c" with "A\B" known, cut is 3, known becomes 4,
        // and only "c" is created. The test for cut 0 keeps cut - 1 from wrapping round.
        for (std::size_t cut = folded.rfind('\\'); cut != std::string::npos;
             cut = cut == 0 ? std::string::npos : folded.rfind('\\', cut - 1)) {
            if (const auto it = index_.find(folded.substr(0, cut)); it != index_.end()) {
                key = it->second;
                known = cut + 1;
                break;
            }
        }
        while (known < path.size()) {
            std::size_t end = path.find('\\', known);
            if (end == std::string_view::npos)
                end = path.size();
            // A parent is recorded just before its first subkey, hence once.
            if (key->SubkeyCount() == 0)
                parents_.push_back(key);
            key = &key->AppendSubkeyUnsorted(path.substr(known, end - known));
            // Each key created on the way is indexed as well, so a later section for a parent
            // finds it instead of appending a duplicate.
            index_.emplace(folded.substr(0, end), key);
            known = end + 1;
        }
        return *key;
    }

private:
    RegHiveKey& root_;
    std::unordered_map<std::string, RegHiveKey*> index_;
    std::vector<RegHiveKey*> parents_; // each key that received subkeys, once
};

// Sections before a failing one stay applied.
template <class Text> bool Apply(Text&& text, RegHive& hive, RegParseError& error)
{
    std::optional<FreshBuilder> fresh;
    // Key removals search the sorted lists midway, so a text that has any takes the ordinary path.
    // Value removals do not matter, as values are not sorted.
    if (hive.root.SubkeyCount() == 0 && hive.root.Values().empty()
        && std::none_of(text.keys.begin(), text.keys.end(), [](const auto& tk) { return tk.remove; }))
        fresh.emplace(hive.root);
    for (auto& tk : text.keys) {
        // "HKLM\software\x" leaves "software\x"; a bare "HKLM" leaves an empty path, which means
        // the root key itself.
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
            // For "a\b" the parent is "a" and "b" is removed from it. A missing parent or key is
            // no error.
            const std::size_t slash = path.rfind('\\');
            RegHiveKey* parent
                = slash == std::string_view::npos ? &hive.root : hive.root.FindPath(path.substr(0, slash));
            if (parent)
                parent->RemoveSubkey(slash == std::string_view::npos ? path : path.substr(slash + 1));
            continue;
        }
        RegHiveKey& key = fresh ? fresh->AddPath(path) : hive.root.AddPath(path);
        key.AppendComments(tk.comments);
        for (auto& v : tk.values) {
            if (v.remove) {
                key.RemoveValue(v.value.name);
                continue;
            }
            // The name is copied before the value is moved out, and only when comments will need
            // it.
            const std::string name = v.comments.empty() ? std::string() : v.value.name;
            // Text is a const type for the RegText overload taking a const reference, and
            // non-const for the rvalue one, which may therefore be emptied.
            if constexpr (std::is_const_v<std::remove_reference_t<Text>>)
                key.SetValue(v.value.name, v.value.type, v.value.data);
            else
                key.SetValue(std::move(v.value));
            if (!v.comments.empty())
                key.AppendValueComments(name, v.comments);
        }
    }
    hive.trailing += text.trailing;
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
    // The root's own values come first, as AppendKeys starts with its subkeys.
    if (!hive.root.Values().empty()) {
        RegTextKey rootKey;
        rootKey.path = std::string(kRootName);
        rootKey.comments = hive.root.Comments();
        for (std::size_t i = 0; i < hive.root.Values().size(); ++i)
            rootKey.values.push_back(RegTextValue { hive.root.Values()[i], false, 0, hive.root.ValueComments(i) });
        text.keys.push_back(std::move(rootKey));
    }
    AppendKeys(hive.root, std::string(kRootName), text);
    text.trailing = hive.trailing;
    return text;
}

// Adds to what the hive already holds. A text that does not parse leaves the hive untouched, while
// one that fails in Apply may have changed it.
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
