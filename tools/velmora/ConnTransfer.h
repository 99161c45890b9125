#pragma once

// Connections in .reg text: the text an export writes, which keys and values an import
// takes from one, and what an import does with names that are stored already.

#include <string>
#include <vector>

#include "KvoCliStl/KvConn.h"
#include "KvoCliStl/KvConnParams.h"
#include "platform/Registry.h"
#include "platform/RegistryFormat.h"

namespace velmora {

// A problem of an import, at a line of its file (0: not tied to a line).
struct ImportProblem {
    int line = 0;
    std::string message;
};

// One connection of the file with its checked values; those it does not give are empty or
// zero, as ReadParams leaves a missing value.
struct ImportEntry {
    std::string name; // as the file writes it
    int line = 0; // of its key line
    KvConnParams params {};
};

// Takes the connection keys of text: "HKEY_LOCAL_MACHINE\software\kvdbclients\<name>"
// (HKLM for the root too; names compared without regard to case), each once, holding only
// the ten connection values with their types and with values that set would accept. The
// branch key itself may stand in the file without values. Anything else is a problem;
// every problem is collected. True when there is none.
[[nodiscard]] bool ReadImport(const kvoplatform::RegText& text, std::vector<ImportEntry>& entries,
    std::vector<ImportProblem>& problems);

enum class OnDuplicate { Fail, Skip, Replace };

enum class ImportAction { Create, Replace, Skip };

struct ImportStep {
    const ImportEntry* entry = nullptr;
    ImportAction action = ImportAction::Create;
    std::string key; // the name to write: the stored name of an existing connection
};

// Decides what happens to each entry, given the connections stored in conn. With
// OnDuplicate::Fail an entry whose name is stored is a problem. True when there is none.
[[nodiscard]] bool PlanImport(KvConn& conn, const std::vector<ImportEntry>& entries, OnDuplicate mode,
    std::vector<ImportStep>& steps, std::vector<ImportProblem>& problems);

// Writes the created and replaced connections through conn; false at the first write that
// fails (name in failed, the write's reason in error).
[[nodiscard]] bool ApplyImport(
    KvConn& conn, const std::vector<ImportStep>& steps, std::string& failed, kvoplatform::RegError& error);

// The .reg text of the named connections as ReadParams reads them from source and
// WriteParams stores them: their keys alone, in the order the store enumerates them.
// Every value is written as it is read, so an import of the text gives the same values;
// a text holding a control character (which set and import refuse; only a hand-made hive
// holds one) is refused rather than exported unimportable. False, naming the connection in
// failed and in why the value at fault or the store's reason.
[[nodiscard]] bool ExportText(KvConn& source, const std::vector<std::string>& names, std::string& text,
    std::string& failed, std::string& why);

} // namespace velmora
