// velmora: the named connections of the database client, managed from the command line.
// Every read and write goes through KvConn's settings store on the registry seam.

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConnTest.h"
#include "ConnTransfer.h"
#include "ConnValues.h"
#include "KvoCliStl/KvConn.h"
#include "KvoCliStl/KvoProcess.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/RegistryFormat.h"

namespace {

using kvoplatform::RegStatus;
using velmora::ConnValue;
using velmora::ConnValueKind;
using velmora::ConnValueSpec;

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// The largest import file read.
constexpr uint64_t kMaxImportBytes = uint64_t { 256 } << 20;

constexpr const char* kFooter
    = "Exit status: 0 success; 1 refused (a missing or existing connection, a value out of "
      "range, a hive or import file that does not parse, a failed write: nothing is "
      "changed); 2 bad usage.\n"
      "The hive is the file given by --registry FILE (before or after the subcommand), "
      "else $KVO_REGISTRY, else /etc/kvo/hklm.reg.";

// Returns the exit status so that a command can end with one statement. Callers with several
// problems to report ignore the result and go on.
int Refuse(const std::string& message)
{
    std::cerr << "velmora: " << message << '\n';
    return kExitRefused;
}

// The hive must be readable before anything is read from it or written to it, so that a
// hive that does not parse is reported with its file and line and never taken as empty.
std::optional<int> CheckStore(kvoplatform::Registry& registry)
{
    const kvoplatform::RegError e = registry.Check();
    // An empty result means go on; a value is the exit status the command must return. CheckName
    // follows the same convention.
    if (e.Ok())
        return std::nullopt;
    return Refuse("cannot use the hive: " + e.Text());
}

std::optional<int> CheckName(const std::string& name)
{
    const std::string problem = velmora::ConnectionNameProblem(name);
    if (problem.empty())
        return std::nullopt;
    return Refuse(problem);
}

// The stored spelling of a connection name, compared as the store compares names.
std::optional<std::string> StoredName(KvConn& conn, const std::string& name)
{
    // Asking for "prod" when "PROD" is stored gives "PROD", so later steps and messages use the
    // spelling in the hive.
    StrVector names;
    conn.ListConnections(names);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (kvoplatform::RegNamesEqual(names[i], name))
            return names[i];
    return std::nullopt;
}

// The ordered type keeps members as they were inserted, and characters outside ASCII are written
// unescaped. With the library's default error handler a text that is not UTF-8 would throw
// instead.
std::string Dump(const nlohmann::ordered_json& json)
{
    // Stored texts are bytes; one that is not UTF-8 is shown with replacement characters.
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int RunList(KvConn& conn, bool json)
{
    if (auto rc = CheckStore(conn.GetRegistry()))
        return *rc;
    StrVector names;
    conn.ListConnections(names);
    if (json) {
        // Made an array explicitly, so that a store without connections prints [] and not null.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < names.size(); ++i)
            list.push_back(names[i]);
        std::cout << Dump(list);
        return kExitOk;
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        std::cout << names[i] << '\n';
    return kExitOk;
}

int RunShow(KvConn& conn, const std::string& name, bool json)
{
    if (auto rc = CheckName(name))
        return *rc;
    if (auto rc = CheckStore(conn.GetRegistry()))
        return *rc;
    KvConnParams params;
    kvoplatform::RegError error;
    if (!conn.ReadParams(name, params, error)) {
        // A missing connection gets its own wording; other failures carry the store's reason.
        if (error.status == RegStatus::NotFound)
            return Refuse("no connection named " + name);
        return Refuse("connection " + name + " not read: " + error.Text());
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // Both forms follow the order of the table. Plain lines are printed as the loop runs, while
    // the JSON object is filled here and printed once at the end.
    for (const ConnValueSpec& spec : velmora::ConnValueSpecs()) {
        if (spec.kind == ConnValueKind::Text) {
            const std::string text = velmora::FieldText(spec, params);
            if (json)
                object[spec.name] = text;
            else
                std::cout << spec.name << '=' << text << '\n';
        } else {
            const int64_t number = velmora::FieldNumber(spec, params);
            if (json)
                object[spec.name] = number;
            else
                std::cout << spec.name << '=' << number << '\n';
        }
    }
    if (json)
        std::cout << Dump(object);
    return kExitOk;
}

// The values in changes have passed CheckSetOptions and are not checked again. With no changes, a
// missing connection is still created with empty and zero values, while an existing one gets no
// value written.
int RunSet(KvConn& conn, const std::string& name, const std::vector<ConnValue>& changes)
{
    // The name is appended to the branch prefix below, where a backslash in it would address a
    // deeper key, so it is checked before any path is built.
    if (auto rc = CheckName(name))
        return *rc;
    kvoplatform::Registry& registry = conn.GetRegistry();
    if (auto rc = CheckStore(registry))
        return *rc;
    // Read, change and write in one change of the hive, so that a concurrent writer's change
    // to the values not given here is not overwritten with older ones. Only the given values
    // are written: every other value of the key stays byte for byte as it is stored, even
    // one that ReadParams would not take (an over-long text, a number typed as text).
    kvoplatform::RegError error;
    const RegStatus status = registry.Transact(
        [&](kvoplatform::Registry& staged, kvoplatform::RegError& reason) {
            // Bound to staged, not to the registry of conn, so that what it writes belongs to this
            // one change of the hive.
            KvConn local(staged);
            const std::string path = std::string(KvConn::kBranchPrefix) + name;
            kvoplatform::RegKeyHandle key = kvoplatform::kNoRegKey;
            // Opening the key is the test for whether the connection exists; the handle it gives
            // is closed again without being used.
            if (staged.OpenKey(path, key, reason) != RegStatus::Ok) {
                // A new connection gets all ten values, those not given empty or zero.
                KvConnParams params {};
                for (const ConnValue& change : changes)
                    velmora::ApplyConnValue(change, params);
                return local.WriteParams(name, params, reason) ? RegStatus::Ok : reason.status;
            }
            (void)staged.CloseKey(key, reason);
            // The key is known to exist here, so this call serves to get the handle through which
            // the values are written.
            if (staged.CreateKey(path, key, reason) != RegStatus::Ok)
                return reason.status;
            for (const ConnValue& change : changes) {
                uint32_t type = 0;
                std::string data;
                velmora::ConnValueData(change, type, data);
                if (staged.SetValue(key, change.spec->name, type, data, reason) != RegStatus::Ok) {
                    kvoplatform::RegError dropped; // the refused value is the reason
                    (void)staged.CloseKey(key, dropped);
                    // Returning anything but Ok gives up the whole change: when the second of
                    // three values is refused, the first is not kept either.
                    return reason.status;
                }
            }
            return staged.CloseKey(key, reason);
        },
        error);
    if (status != RegStatus::Ok)
        return Refuse("connection " + name + " not stored: " + error.Text());
    return kExitOk;
}

int RunDelete(KvConn& conn, const std::string& name, bool dryRun)
{
    if (auto rc = CheckName(name))
        return *rc;
    if (auto rc = CheckStore(conn.GetRegistry()))
        return *rc;
    // Looks up the stored spelling, which the dry run prints and DeleteParams receives.
    const std::optional<std::string> stored = StoredName(conn, name);
    if (!stored)
        return Refuse("no connection named " + name);
    // Comes after the lookup, so a dry run refuses a missing connection with the same message and
    // status as a real delete.
    if (dryRun) {
        std::cout << "delete " << *stored << '\n';
        return kExitOk;
    }
    kvoplatform::RegError error;
    if (!conn.DeleteParams(*stored, error))
        return Refuse("connection " + *stored + " not deleted: " + error.Text());
    return kExitOk;
}

int RunExport(KvConn& conn, const std::vector<std::string>& requested)
{
    // An invalid name ends the command at once, before the store is read; names that are merely
    // missing are collected further down.
    for (const std::string& name : requested)
        if (auto rc = CheckName(name))
            return *rc;
    if (auto rc = CheckStore(conn.GetRegistry()))
        return *rc;
    // The names and the values exported come from one state of the store.
    KvConn::StoreSnapshot snapshot(conn);
    std::vector<std::string> names;
    // Without requested names every stored connection is exported, and the loop below has nothing
    // to do.
    if (requested.empty()) {
        StrVector all;
        conn.ListConnections(all);
        names.assign(all.begin(), all.end());
    }
    bool missing = false;
    for (const std::string& name : requested) {
        if (const std::optional<std::string> stored = StoredName(conn, name)) {
            names.push_back(*stored);
            continue;
        }
        // Only the message is wanted here. The status follows after the loop, so one run reports
        // each missing name.
        Refuse("no connection named " + name);
        missing = true;
    }
    if (missing)
        return kExitRefused;
    std::string text;
    std::string failed;
    std::string why;
    if (!velmora::ExportText(conn, names, text, failed, why))
        return Refuse("connection " + failed + " not exported: " + why);
    // The text is printed only once all of it has been built, so a refused export leaves standard
    // output empty instead of holding part of a .reg file.
    std::cout << text;
    return kExitOk;
}

int PrintProblems(const std::string& file, const std::vector<velmora::ImportProblem>& problems)
{
    for (const velmora::ImportProblem& p : problems)
        Refuse(file + (p.line > 0 ? ":" + std::to_string(p.line) : std::string()) + ": " + p.message);
    return kExitRefused;
}

// Reads an import file (or standard input) of at most kMaxImportBytes, refusing what does
// not start as a .reg text after its first block, so that neither a device nor a huge file
// is read whole. False with the message in why.
bool ReadImportFile(const std::string& file, const std::string& shown, std::string& bytes, std::string& why)
{
    // The shift turns bytes back into MiB, 256 here. Both size checks below share the message.
    const std::string tooLarge
        = shown + " is larger than " + std::to_string(kMaxImportBytes >> 20) + " MiB, the most an import file may hold";
    std::ifstream opened;
    // Points at standard input unless a file is opened below; opened is declared outside that
    // branch because the read loop still uses it.
    std::istream* in = &std::cin;
    if (file != "-") {
        kvoplatform::FileStat st;
        if (const int err = kvoplatform::DefaultFileSystem().Stat(file, st)) {
            why = "cannot read " + file + ": " + std::strerror(err);
            return false;
        }
        // The size is trusted only for a regular file. Pipes, devices and a file that grows while
        // it is read are held to the limit by the check inside the loop.
        if (st.regular && st.size > kMaxImportBytes) {
            why = tooLarge;
            return false;
        }
        opened.open(file, std::ios::binary);
        if (!opened) {
            why = "cannot read " + file + ": " + std::strerror(errno);
            return false;
        }
        in = &opened;
    }
    constexpr std::size_t kBlock = 64 * 1024;
    bool checked = false;
    for (;;) {
        // Grows the buffer by one block, reads into the new part and cuts off what was not filled.
        // A file of 70000 bytes takes two rounds, 65536 and then 4464 bytes; one of exactly 65536
        // bytes needs a second, empty round to meet the end.
        const std::size_t have = bytes.size();
        bytes.resize(have + kBlock);
        in->read(bytes.data() + have, static_cast<std::streamsize>(kBlock));
        bytes.resize(have + static_cast<std::size_t>(in->gcount()));
        // Tests bad() and not fail(), because a short last read sets the fail bit as well and is
        // no error.
        if (in->bad()) {
            why = "cannot read " + shown;
            return false;
        }
        const bool end = in->eof();
        // Runs once, on the first full block or on the whole input when that is shorter, so a
        // wrong file is refused before more of it is read.
        if (!checked && (end || bytes.size() >= kBlock)) {
            checked = true;
            if (!kvoplatform::CouldStartRegText(bytes)) {
                why = shown + ":1: not a .reg file: the first line must be \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"";
                return false;
            }
        }
        // Tested after every block, so the buffer never exceeds the limit by more than one block.
        if (bytes.size() > kMaxImportBytes) {
            why = tooLarge;
            return false;
        }
        // Left until after both checks, so that the last block passes them too.
        if (end)
            return true;
    }
}

int RunImport(KvConn& conn, const std::string& file, velmora::OnDuplicate mode, bool dryRun)
{
    const std::string shownFile = file == "-" ? "<stdin>" : file;
    std::string bytes;
    std::string why;
    // The file is read, parsed and checked in full before the store is looked at, so a faulty file
    // is reported even when the hive cannot be used.
    if (!ReadImportFile(file, shownFile, bytes, why))
        return Refuse(why);
    kvoplatform::RegText text;
    kvoplatform::RegParseError parseError;
    // The parser reports a single error, passed on as a list of one; ReadImport and PlanImport
    // collect theirs.
    if (!kvoplatform::ParseRegText(bytes, text, parseError))
        return PrintProblems(shownFile, { { parseError.line, parseError.message } });
    std::vector<velmora::ImportEntry> entries;
    std::vector<velmora::ImportProblem> problems;
    if (!velmora::ReadImport(text, entries, problems))
        return PrintProblems(shownFile, problems);

    kvoplatform::Registry& registry = conn.GetRegistry();
    if (auto rc = CheckStore(registry))
        return *rc;
    // Each step holds a pointer into entries, so entries must stay alive and unchanged for as long
    // as steps is used.
    std::vector<velmora::ImportStep> steps;
    // This first plan serves the dry run and reports duplicates before a change of the hive is
    // begun.
    if (!velmora::PlanImport(conn, entries, mode, steps, problems))
        return PrintProblems(shownFile, problems);
    if (dryRun) {
        for (const velmora::ImportStep& step : steps) {
            const char* verb = step.action == velmora::ImportAction::Create ? "create"
                : step.action == velmora::ImportAction::Replace             ? "replace"
                                                                            : "skip";
            std::cout << verb << ' ' << step.key << '\n';
        }
        return kExitOk;
    }

    // The plan is made again on the newest hive inside the change, which stores all of it
    // or nothing.
    std::string failed;
    // A filled list is the sign, after Transact, that the second plan failed, so it has to start
    // empty.
    problems.clear();
    kvoplatform::RegError error;
    const RegStatus status = registry.Transact(
        [&](kvoplatform::Registry& staged, kvoplatform::RegError& reason) {
            KvConn local(staged);
            if (!velmora::PlanImport(local, entries, mode, steps, problems)) {
                // Shown only if the plan failed without listing a problem, since listed problems
                // are printed in place of the error.
                reason.message = "the import does not fit the connections stored now";
                return RegStatus::InvalidArgument;
            }
            return velmora::ApplyImport(local, steps, failed, reason) ? RegStatus::Ok : reason.status;
        },
        error);
    // The plan's own problems (connections stored meanwhile) are the reason when there are any.
    if (!problems.empty())
        return PrintProblems(shownFile, problems);
    // Names the connection when a write failed: "nothing imported: connection X not stored: ...".
    // When failed is empty, the reason follows directly.
    if (status != RegStatus::Ok)
        return Refuse("nothing imported"
            + (failed.empty() ? std::string() : ": connection " + failed + " not stored") + ": " + error.Text());
    // Indexed by the value of ImportAction: 0 Create, 1 Replace, 2 Skip. Changing the order of
    // that enum would put the counts beside the wrong words.
    int counts[3] = { 0, 0, 0 };
    for (const velmora::ImportStep& step : steps)
        ++counts[static_cast<int>(step.action)];
    // The summary goes to standard error, whereas the steps of a dry run go to standard output.
    std::cerr << "velmora: " << shownFile << ": " << counts[0] << " created, " << counts[1] << " replaced, "
              << counts[2] << " skipped\n";
    return kExitOk;
}

// Turns the given set options into checked values; false (after saying why) when one is
// refused.
bool CheckSetOptions(const std::vector<std::pair<const ConnValueSpec*, CLI::Option*>>& options,
    const std::vector<std::string>& given, std::vector<ConnValue>& changes)
{
    // Keeps going after a refusal, so that one run reports every bad option. The two vectors are
    // matched by index: given[i] is the text of options[i].
    bool ok = true;
    for (std::size_t i = 0; i < options.size(); ++i) {
        // Goes by whether the option was given, not by its text, so an empty text can be set on
        // purpose to clear a stored one.
        if (options[i].second->count() == 0)
            continue;
        ConnValue value;
        value.spec = options[i].first;
        std::string why;
        const bool valid = value.spec->kind == ConnValueKind::Text
            ? velmora::CheckText(given[i], why)
            : velmora::ParseNumber(*value.spec, given[i], value.number, why);
        if (!valid) {
            Refuse(std::string(value.spec->option) + ": " + why);
            ok = false;
            continue;
        }
        // Filled for numbers as well; ConnValueData and ApplyConnValue look only at the member
        // that fits the kind.
        value.text = given[i];
        changes.push_back(std::move(value));
    }
    return ok;
}

int RunTest(KvConn& conn, const std::string& name, const std::optional<std::string>& user, bool json)
{
    if (auto rc = CheckName(name))
        return *rc;
    if (auto rc = CheckStore(conn.GetRegistry()))
        return *rc;
    std::string password;
    // Asked for only after the name and the hive have passed, so nobody types a password for a
    // test that cannot begin.
    if (!velmora::ReadPassword(std::cin, kvoplatform::DefaultTerminal(), password))
        return Refuse("no password given");
    KvoProcess process;
    // Without the library the command ends here with a clear message, before any login is tried.
    if (!process.ClientLibraryLoaded())
        return Refuse("cannot load the client library (libkvodbcli.so; $KVODBCLI names another)");
    const int rc = velmora::RunConnTest(conn, name, user, password, json);
    std::fill(password.begin(), password.end(), '\0');
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app { "Lists, shows, changes, deletes, exports and imports the named connections of the "
                   "database client in the settings store (the registry hive).",
        "velmora" };
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("velmora ") + VELMORA_VERSION);
    // Exactly one subcommand must be given, so one branch of the chain at the end of main always
    // applies.
    app.require_subcommand(1);
    // Options of the program (--registry) are taken after the subcommand too.
    app.fallthrough();
    std::string registryFile;
    app.add_option("--registry", registryFile, "the hive file to work on instead of the machine-wide one")
        ->type_name("FILE");

    // The parser writes into these variables through references, so they are declared here and
    // outlive the parsing. Several subcommands share json, name and dryRun, which cannot clash
    // because only one subcommand runs.
    bool json = false;
    CLI::App* list
        = app.add_subcommand("list", "List the connection names, one a line, in the store's order.");
    list->add_flag("--json", json, "a JSON array of the names");

    std::string name;
    CLI::App* show
        = app.add_subcommand("show", "Show the values of a connection as the client library reads them.");
    show->add_option("NAME", name, "the connection")->required();
    show->add_flag("--json", json, "one JSON object keyed by the value names");

    CLI::App* set = app.add_subcommand("set",
        "Create a connection or change the given values of one, keeping the others. Passwords are never "
        "stored.");
    set->add_option("NAME", name, "the connection")->required();
    const auto specs = velmora::ConnValueSpecs();
    // Sized before the options are added, because each option keeps a reference to its element;
    // growing the vector later would leave those references dangling.
    std::vector<std::string> setValues(specs.size());
    std::vector<std::pair<const ConnValueSpec*, CLI::Option*>> setOptions;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // Numbers are taken as text too. ParseNumber checks them later, which gives messages in
        // this tool's own wording and the refused status instead of the usage one.
        CLI::Option* o = set->add_option(specs[i].option, setValues[i], specs[i].help);
        o->type_name(specs[i].kind == ConnValueKind::Text ? "TEXT" : "N")->allow_extra_args(false);
        setOptions.emplace_back(&specs[i], o);
    }

    bool dryRun = false;
    CLI::App* del = app.add_subcommand("delete", "Delete a connection.");
    del->add_option("NAME", name, "the connection")->required();
    del->add_flag("--dry-run", dryRun, "say what would be deleted, change nothing");

    std::vector<std::string> exportNames;
    CLI::App* exp = app.add_subcommand(
        "export", "Write connections (all when none is named) as a .reg file to standard output.");
    // Not required: an empty list makes RunExport take all connections.
    exp->add_option("NAME", exportNames, "the connections");

    std::string importFile;
    // Stays in force when the option is not given, so an existing connection is replaced or
    // skipped only on request.
    std::string onDuplicate = "fail";
    CLI::App* imp = app.add_subcommand("import",
        "Import the connections of a .reg file, all or none. Only keys "
        "HKEY_LOCAL_MACHINE\\software\\kvdbclients\\<name> holding connection values are taken.");
    imp->add_option("FILE", importFile, "the .reg file; - for standard input")->required();
    imp->add_option(
           "--on-duplicate", onDuplicate, "when a connection exists already: fail (default), skip or replace")
        ->check(CLI::IsMember({ "fail", "skip", "replace" }));
    imp->add_flag("--dry-run", dryRun, "say what would be created, replaced or skipped, change nothing");

    std::string testUser;
    CLI::App* test = app.add_subcommand("test",
        "Log in with a connection's stored parameters, open the system database and check the user; "
        "the password is read from the terminal without echo, or from the first line of standard input.");
    test->add_option("NAME", name, "the connection")->required();
    test->add_option("--user", testUser, "the user to log in as (default: the connection's default user)");
    test->add_flag("--json", json, "one JSON object: connection, server, database, user, ok, error");
    // Replaces the common text because the statuses mean something else for a login; test is
    // therefore left out of the loop below.
    test->footer("Exit status: 0 connected and the user checked; 1 refused or failed; 2 bad usage (no user).\n"
                 "The client library is $KVODBCLI, else libkvodbcli.so beside the program or on the loader's "
                 "path; the scrambler key is $KVODB_SCRAMBLER_KEY, else the key file.");

    for (CLI::App* sub : { list, show, set, del, exp, imp })
        sub->footer(kFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests arrive as exceptions as well. For them exit prints the text
        // and returns 0; the library's various error numbers all become 2.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }

    // Tests whether the option was given, so that --registry with an empty name is a usage error
    // and does not quietly fall back to the default hive.
    if (app.count("--registry") > 0) {
        if (registryFile.empty()) {
            std::cerr << "velmora: --registry needs a file name\n";
            return kExitUsage;
        }
        // Must come before conn is made and a command runs, so that they work on the given file.
        kvoplatform::SetDefaultRegistry(std::make_shared<kvoplatform::FileRegistry>(registryFile));
    }

    int rc = kExitOk;
    try {
        KvConn conn;
        if (*list) {
            rc = RunList(conn, json);
        } else if (*show) {
            rc = RunShow(conn, name, json);
        } else if (*set) {
            std::vector<ConnValue> changes;
            // All options are checked before RunSet is called, so one bad value stops the command
            // before the hive is touched.
            rc = CheckSetOptions(setOptions, setValues, changes) ? RunSet(conn, name, changes) : kExitRefused;
        } else if (*del) {
            rc = RunDelete(conn, name, dryRun);
        } else if (*exp) {
            rc = RunExport(conn, exportNames);
        } else if (*imp) {
            // The parser has let through only the three words, so the last case can only be
            // "fail".
            const velmora::OnDuplicate mode = onDuplicate == "skip" ? velmora::OnDuplicate::Skip
                : onDuplicate == "replace"                          ? velmora::OnDuplicate::Replace
                                                                    : velmora::OnDuplicate::Fail;
            rc = RunImport(conn, importFile, mode, dryRun);
        } else if (*test) {
            // Keeps an absent option apart from an empty one; without it the connection's default
            // user is taken.
            rc = RunTest(conn, name, test->count("--user") > 0 ? std::optional<std::string>(testUser) : std::nullopt,
                json);
        }
    } catch (const std::exception& e) {
        // Turns an exception from any command into a message and status 1 instead of ending the
        // program abruptly.
        rc = Refuse(e.what());
    }
    // Buffered output may fail only when it is written out, so it is flushed before the stream is
    // tested. An export to a full disk thus ends with status 1 and not as a success.
    std::cout.flush();
    if (!std::cout)
        rc = Refuse(std::string("cannot write to standard output: ") + std::strerror(errno));
    return rc;
}
