/*
 * Moves connection parameters between registry text and the connection store. Importing takes
 * three calls in order: ReadImport turns parsed keys into checked entries, PlanImport compares
 * these with the stored connections and makes steps, and ApplyImport writes the steps. Each step
 * points into the entries, so that vector must stay alive and unchanged until the steps are
 * applied. ExportText goes the other way, through an in-memory registry. The reading and planning
 * calls collect problems and go on, while writing and exporting stop at the first failure.
 */
#include "ConnTransfer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ConnValues.h"
#include "platform/Registry.h"

namespace velmora {

namespace {

using kvoplatform::RegNamesEqual;

// Used for message text only; BranchDepth compares against its own literals, so a change of branch
// must be made in both.
constexpr std::string_view kBranch = "HKEY_LOCAL_MACHINE\\software\\kvdbclients";

// The parts are views into the caller's text and are valid only as long as it is. Empty parts are
// kept: "a\b\" gives "a", "b" and an empty third part.
std::vector<std::string_view> SplitPath(std::string_view path)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t slash = path.find('\\');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            return parts;
        path.remove_prefix(slash + 1);
    }
}

// 0: not below the branch; 1: the branch key itself; 2: a connection key; 3: deeper.
int BranchDepth(const std::vector<std::string_view>& parts)
{
    if (parts.size() < 3
        || !(RegNamesEqual(parts[0], "HKEY_LOCAL_MACHINE") || RegNamesEqual(parts[0], "HKLM"))
        || !RegNamesEqual(parts[1], "software") || !RegNamesEqual(parts[2], "kvdbclients"))
        return 0;
    // HKLM\software\kvdbclients\Main has four parts and gives 2; five or more parts are capped at
    // 3.
    return std::min<int>(static_cast<int>(parts.size()) - 2, 3);
}

// The wording completes "is ..." in ReadValue's messages, hence the articles.
const char* TypeName(uint32_t type)
{
    switch (type) {
    case kvoplatform::kRegSz:
        return "a text (REG_SZ)";
    case kvoplatform::kRegDword:
        return "a dword (REG_DWORD)";
    case kvoplatform::kRegExpandSz:
        return "an expandable text (REG_EXPAND_SZ)";
    case kvoplatform::kRegBinary:
        return "binary data (REG_BINARY)";
    case kvoplatform::kRegMultiSz:
        return "a text list (REG_MULTI_SZ)";
    case kvoplatform::kRegQword:
        return "a qword (REG_QWORD)";
    default:
        return "of another type";
    }
}

// Checks one value line and puts it into entry; false with a problem otherwise.
bool ReadValue(const kvoplatform::RegTextValue& tv, ImportEntry& entry, std::vector<ImportProblem>& problems)
{
    const kvoplatform::RegValue& v = tv.value;
    // Returns false so that each failed check can report and leave in one statement.
    auto refuse = [&](std::string message) {
        problems.push_back(
            { tv.line, "value \"" + v.name + "\" of connection " + entry.name + ": " + message });
        return false;
    };
    if (tv.remove)
        return refuse("removing a value is not imported");
    const ConnValueSpec* spec = FindConnValue(v.name);
    if (!spec)
        return refuse("not a connection value");
    ConnValue value;
    value.spec = spec;
    std::string why;
    if (spec->kind == ConnValueKind::Text) {
        if (v.type != kvoplatform::kRegSz)
            return refuse(std::string("is ") + TypeName(v.type) + "; it must be a text (REG_SZ)");
        std::string_view text = v.data;
        // Registry text data can carry its terminating NUL. Just one is removed; any other stays
        // in the text that CheckText sees.
        if (!text.empty() && text.back() == '\0')
            text.remove_suffix(1);
        if (!CheckText(text, why))
            return refuse(why);
        value.text = std::string(text);
    } else {
        if (v.type != kvoplatform::kRegDword)
            return refuse(std::string("is ") + TypeName(v.type) + "; it must be a dword (REG_DWORD)");
        // Must come before the four bytes are read below.
        if (v.data.size() != 4)
            return refuse("a dword must hold 4 bytes, not " + std::to_string(v.data.size()));
        // Lowest byte first, whatever the host's byte order: 39 05 00 00 (hex) gives 0x539, which
        // is 1337. Unsigned bytes keep values from 0x80 up from being sign-extended.
        const auto* b = reinterpret_cast<const unsigned char*>(v.data.data());
        const uint32_t number = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8
            | static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
        if (!CheckNumber(*spec, number, why))
            return refuse(why);
        value.number = number;
    }
    // Reached only after the checks have passed, so a refused value leaves entry.params as it was.
    ApplyConnValue(value, entry.params);
    return true;
}

} // namespace

bool ReadImport(
    const kvoplatform::RegText& text, std::vector<ImportEntry>& entries, std::vector<ImportProblem>& problems)
{
    // The caller's list may already hold problems, so success is judged by growth, not by
    // emptiness.
    const std::size_t problemsBefore = problems.size();
    std::vector<std::pair<std::string, int>> seen; // connection names and their key lines
    for (const kvoplatform::RegTextKey& key : text.keys) {
        const std::vector<std::string_view> parts = SplitPath(key.path);
        const int depth = BranchDepth(parts);
        if (key.remove) {
            problems.push_back({ key.line, "removing a key is not imported: [-" + key.path + "]" });
            continue;
        }
        // A bare branch key has nothing to import and is passed over; one with values is refused
        // by the next check.
        if (depth == 1 && key.values.empty())
            continue;
        if (depth != 2) {
            problems.push_back({ key.line,
                "only connection keys " + std::string(kBranch) + "\\<name> are imported, not [" + key.path
                    + "]" });
            continue;
        }
        ImportEntry entry;
        // Depth 2 means exactly four parts, so the index is valid.
        entry.name = std::string(parts[3]);
        entry.line = key.line;
        if (const std::string problem = ConnectionNameProblem(entry.name); !problem.empty()) {
            problems.push_back({ key.line, problem });
            continue;
        }
        const auto same = std::find_if(
            seen.begin(), seen.end(), [&](const auto& s) { return RegNamesEqual(s.first, entry.name); });
        if (same != seen.end()) {
            problems.push_back({ key.line,
                "connection " + entry.name + " appears again (first at line " + std::to_string(same->second)
                    + ")" });
            continue;
        }
        // Noted even when its values are refused, so that a second section is reported too.
        seen.emplace_back(entry.name, entry.line);
        bool ok = true;
        for (std::size_t i = 0; i < key.values.size(); ++i) {
            const kvoplatform::RegTextValue& tv = key.values[i];
            // Compares with the values before this one: for i = 2 those at 0 and 1, for i = 0
            // none. The first occurrence is still read and checked.
            const bool repeated
                = std::any_of(key.values.begin(), key.values.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const kvoplatform::RegTextValue& earlier) {
                        return RegNamesEqual(earlier.value.name, tv.value.name);
                    });
            if (repeated) {
                problems.push_back({ tv.line,
                    "value \"" + tv.value.name + "\" of connection " + entry.name + " appears again" });
                ok = false;
                continue;
            }
            // ReadValue stands on the left so that it runs even when ok is already false; swapped,
            // the && would skip the remaining values and their problems would go unreported.
            ok = ReadValue(tv, entry, problems) && ok;
        }
        // A connection is taken whole or not at all; one bad value drops the entry, while other
        // connections are still collected.
        if (ok)
            entries.push_back(std::move(entry));
    }
    return problems.size() == problemsBefore;
}

bool PlanImport(KvConn& conn, const std::vector<ImportEntry>& entries, OnDuplicate mode,
    std::vector<ImportStep>& steps, std::vector<ImportProblem>& problems)
{
    StrVector stored;
    conn.ListConnections(stored);
    const std::size_t problemsBefore = problems.size();
    steps.clear();
    for (const ImportEntry& entry : entries) {
        ImportStep step;
        // A pointer, not a copy: growing or destroying the entries vector would leave it dangling.
        step.entry = &entry;
        step.key = entry.name;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if (!RegNamesEqual(stored[i], entry.name))
                continue;
            // The stored spelling is used, so the step names the existing key and not the import's
            // variant of it.
            step.key = stored[i];
            // With Fail the step is still marked Replace, and only the false result tells the
            // caller not to apply the plan. An entry without a match keeps the action a new
            // ImportStep starts with.
            step.action = mode == OnDuplicate::Skip ? ImportAction::Skip : ImportAction::Replace;
            if (mode == OnDuplicate::Fail)
                problems.push_back({ entry.line, "connection " + stored[i] + " exists already" });
            break;
        }
        steps.push_back(std::move(step));
    }
    return problems.size() == problemsBefore;
}

bool ApplyImport(
    KvConn& conn, const std::vector<ImportStep>& steps, std::string& failed, kvoplatform::RegError& error)
{
    error = kvoplatform::RegError();
    // Stops at the first failed write and names its key in failed; nothing here undoes the steps
    // before it.
    for (const ImportStep& step : steps) {
        if (step.action == ImportAction::Skip)
            continue;
        if (!conn.WriteParams(step.key, step.entry->params, error)) {
            failed = step.key;
            return false;
        }
    }
    return true;
}

bool ExportText(KvConn& source, const std::vector<std::string>& names, std::string& text, std::string& failed,
    std::string& why)
{
    why.clear();
    // Written through WriteParams into a hive of its own, so that the exported values are
    // encoded exactly as the store encodes them.
    kvoplatform::MemoryRegistry staged;
    // Declared after staged, and so destroyed before the registry it works on.
    KvConn out(staged);
    kvoplatform::RegError error;
    for (const std::string& name : names) {
        KvConnParams params;
        if (!source.ReadParams(name, params, error)) {
            failed = name;
            why = "it could not be read: " + error.Text();
            return false;
        }
        for (const ConnValueSpec& spec : ConnValueSpecs()) {
            // The same check that ReadValue makes on import, so a text that import would refuse is
            // not exported.
            if (spec.kind == ConnValueKind::Text && !CheckText(FieldText(spec, params), why)) {
                failed = name;
                why = "value \"" + std::string(spec.name) + "\": " + why;
                return false;
            }
        }
        if (!out.WriteParams(name, params, error)) {
            failed = name;
            why = "it could not be encoded: " + error.Text();
            return false;
        }
    }
    // The staged registry is written as text, parsed back into keys and filtered, so that the
    // result holds connection keys only. The caller's text is assigned last and stays untouched on
    // failure.
    kvoplatform::RegText all;
    kvoplatform::RegParseError parseError;
    if (!kvoplatform::ParseRegText(staged.Text(), all, parseError)) {
        // A parse failure cannot be tied to one connection, so the first name is reported, or an
        // empty one when no names were given.
        failed = names.empty() ? std::string() : names.front();
        why = "the text written does not parse: line " + std::to_string(parseError.line) + ": " + parseError.message;
        return false;
    }
    kvoplatform::RegText connections;
    for (kvoplatform::RegTextKey& key : all.keys)
        if (BranchDepth(SplitPath(key.path)) == 2)
            connections.keys.push_back(std::move(key));
    text = kvoplatform::WriteRegText(connections);
    return true;
}

} // namespace velmora
