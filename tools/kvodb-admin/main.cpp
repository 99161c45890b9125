// kvodb-admin: sets up and maintains servers of the engine behind libkvodbcli.so. Every
// change is one transaction: a refused command leaves the server as it was.

#include <CLI/CLI.hpp>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <streambuf>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/admin/KvCsv.h"
#include "kvodbcli/catalogue/KvScrambler.h"
#include "kvodbcli/catalogue/KvServer.h"
#include "kvodbcli/core/EngineSettings.h"
#include "kvodbcli/core/KvEngine.h"
#include "platform/FileSystem.h"
#include "tools/kvodb-admin/Copy.h"
#include "tools/kvodb-admin/Password.h"

using namespace kvodb;
using kvoplatform::FileSystem;

namespace {

// One busy limit for the servers, stores and handlers opened here; CopyServer gets the same value.
constexpr int kBusyMs = 10000;

// Exit codes: done; refused or failed (nothing changed); the command line is wrong.
constexpr int kExitOk = 0;
// The check command also ends with this code when it finds a damaged file, although the command
// itself ran to its end.
constexpr int kExitFailed = 1;
// Kept apart from kExitFailed so that a script can tell a mistyped command from a refused one.
constexpr int kExitUsage = 2;

// Ends a command from any depth: the exception reaches the last catch of main, which prints the
// text and returns kExitFailed. Since it never returns, callers go on below it as if their
// condition had been ruled out.
[[noreturn]] void Fail(const std::string& text)
{
    throw std::runtime_error(text);
}

std::unique_ptr<Server> OpenServer(const EngineSettings& settings, const std::string& name)
{
    return Server::Open(ResolveServer(name, settings.serverRoot), kBusyMs);
}

// The command line admits only the four names, so the fallback at the end stands for
// "interactive", the default. A new strength needs a line here as well as an entry in the
// strengths list of main; otherwise it would silently become Interactive.
HashStrength Strength(const std::string& s)
{
    if (s == "moderate")
        return HashStrength::Moderate;
    if (s == "sensitive")
        return HashStrength::Sensitive;
    if (s == "test")
        return HashStrength::Test;
    return HashStrength::Interactive;
}

// The database's records and table number of "<database> <table>".
struct TableRef {
    // Owned here, so the store stays open as long as the table number is in use. The number is an
    // index into this store's schema and means nothing for another database.
    std::unique_ptr<RecordStore> db;
    int table = -1;
};

TableRef OpenTable(Server& server, const std::string& database, const std::string& table)
{
    // Asked of the catalogue first, so that a mistyped name gives this message and not an error
    // about a path that cannot be opened.
    if (!server.FindDatabase(database))
        Fail("no database " + UpperAscii(database) + " on this server");
    TableRef ref;
    ref.db = server.OpenStore(server.DatabasePath(database), kBusyMs);
    ref.table = ref.db->Schema().FindTable(table);
    if (ref.table < 0)
        Fail("database " + UpperAscii(database) + " has no table " + UpperAscii(table));
    return ref;
}

// An input stream buffer over a file of the file-system seam, read from its start in order.
// A read error is thrown (and passed on by a stream with badbit in its exceptions), so that
// it is never taken for the end of the file.
class FileInBuf : public std::streambuf {
public:
    // The file is only referred to, not owned: it must outlive the buffer. The load command
    // declares file, buffer and stream in that order, so they go in the reverse one.
    FileInBuf(kvoplatform::RandomFile& file, std::string path)
        : file_(file)
        , path_(std::move(path))
    {
    }

protected:
    // Called by the stream when its characters are used up; returns the next character without
    // consuming it. With full reads, a file of 70000 bytes takes three calls: 65536 bytes, 4464
    // bytes, then none, which is the end.
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        std::size_t got = 0;
        // Throwing keeps an error apart from the end of the file, for which this method returns
        // eof.
        if (const int err = file_.ReadAt(offset_, buf_, sizeof buf_, got))
            Fail("cannot read " + path_ + ": " + std::strerror(err));
        if (got == 0)
            return traits_type::eof();
        // Moves on by what was read and not by the buffer's size, so a short read loses nothing:
        // the next call goes on right after it.
        offset_ += got;
        setg(buf_, buf_, buf_ + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    kvoplatform::RandomFile& file_;
    std::string path_;
    uint64_t offset_ = 0;
    char buf_[65536];
};

// kind is a noun with its article, such as "a CSV file", and completes the message "is a folder,
// not ...". A folder gets that message of its own because the system's text for EISDIR would not
// say what was expected.
std::unique_ptr<kvoplatform::RandomFile> OpenForReading(FileSystem& fs, const std::string& path, const char* kind)
{
    std::unique_ptr<kvoplatform::RandomFile> file;
    const int err = fs.OpenFile(path, kvoplatform::OpenMode {}, 0, file);
    if (err == EISDIR)
        Fail(path + " is a folder, not " + kind);
    if (err != 0)
        Fail("cannot read " + path + ": " + std::strerror(err));
    return file;
}

// Reads a text file of at most limit bytes. Its first block is checked before the rest is
// read, so that a device or a binary file is refused at once.
std::string ReadTextFile(FileSystem& fs, const std::string& path, std::size_t limit, const char* kind)
{
    std::unique_ptr<kvoplatform::RandomFile> f = OpenForReading(fs, path, kind);
    auto tooLarge
        = [&] { Fail(path + ": larger than " + std::to_string(limit) + " bytes, the limit of " + kind); };
    // The reported size refuses a large file before any of it is read. It is not relied on alone:
    // a device may report 0 and a file may grow, so the loop below counts again.
    uint64_t size = 0;
    if (const int err = f->Size(size))
        Fail("cannot read " + path + ": " + std::strerror(err));
    if (size > limit)
        tooLarge();
    std::string text;
    char block[4096];
    for (;;) {
        std::size_t n = 0;
        // The length of the text so far is also the offset of the next block, so short reads need
        // no extra bookkeeping. Only a read of 0 bytes ends the loop.
        if (const int err = f->ReadAt(text.size(), block, sizeof block, n))
            Fail("cannot read " + path + ": " + std::strerror(err));
        if (n == 0)
            break;
        // Holds for the first block only, while text is still empty; that is why the position in
        // the block is also the offset in the file. A NUL byte further on is not looked for.
        if (text.empty())
            if (const void* nul = std::memchr(block, 0, n))
                Fail(path + ": not " + kind + " (a NUL byte at offset "
                    + std::to_string(static_cast<const char*>(nul) - block) + ")");
        // Tested before the block is appended, so text never exceeds limit. With a limit of 10000,
        // blocks of 4096, 4096 and 1808 bytes are accepted; one byte more is refused.
        if (text.size() + n > limit)
            tooLarge();
        text.append(block, n);
    }
    return text;
}

// An output stream buffer over a file of the file-system seam; the first error is kept.
class FileOutBuf : public std::streambuf {
public:
    explicit FileOutBuf(kvoplatform::WritableFile& file)
        : file_(file)
    {
        // The whole array is offered to the stream, so overflow is first called for the character
        // after the 65536th. Nothing is flushed on destruction: the user of the buffer must flush
        // the stream before looking at Error.
        setp(buf_, buf_ + sizeof buf_);
    }
    // The error number that Append gave, or 0. A stream itself only keeps the fact that something
    // failed, so DumpToFile asks here for the reason.
    [[nodiscard]] int Error() const { return err_; }

protected:
    // Makes room by writing the buffer out, then stores c, which did not fit before. When c is eof
    // there is nothing to store and the call is just a flush; not_eof then turns the result into a
    // value that does not read as failure.
    int_type overflow(int_type c) override
    {
        if (!Flush())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return Flush() ? 0 : -1; }

private:
    bool Flush()
    {
        // After a failed Append nothing more is appended, so the file gets no content with a gap
        // in it, and the error kept is the one that came first.
        if (err_ == 0 && pptr() > pbase())
            err_ = file_.Append(std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())));
        // The buffer is emptied after an error too; what was in it is dropped, as the file is
        // given up anyway.
        setp(buf_, buf_ + sizeof buf_);
        return err_ == 0;
    }
    kvoplatform::WritableFile& file_;
    int err_ = 0;
    char buf_[65536];
};

// Writes the table into file as its new content (FileSystem::ReplaceAtomically: a new
// owner-only temporary file of its folder, so a planted link is never followed, moved over
// file once complete).
void DumpToFile(FileSystem& fs, RecordStore& db, int table, const std::string& file)
{
    // The parts serve the check and the messages below; the whole path goes to ReplaceAtomically.
    // "t.csv" gives the folder ".", "out/t.csv" gives "out" and "/t.csv" gives "/". A path that
    // ends in a slash, such as "out/", leaves base empty and is refused.
    std::string folder = ".";
    std::string base = file;
    if (std::size_t slash = file.rfind('/'); slash != std::string::npos) {
        folder = slash == 0 ? "/" : file.substr(0, slash);
        base = file.substr(slash + 1);
    }
    if (base.empty())
        Fail(file + " is a folder, not a file");
    kvoplatform::ReplaceOptions options;
    options.mode = 0600;
    kvoplatform::ReplaceStep step = kvoplatform::ReplaceStep::None;
    const int err = fs.ReplaceAtomically(
        file,
        [&](kvoplatform::WritableFile& f) {
            FileOutBuf buf(f);
            std::ostream out(&buf);
            (void)DumpCsv(db, table, out);
            // Must come before the error is read: the last part of the table, up to 65536 bytes,
            // is still in the buffer, and a full disk may show only now.
            out.flush();
            // The error number of the file comes first. EIO stands in when the stream failed
            // without one, so a broken dump is never returned as 0, which would count as complete.
            return buf.Error() != 0 ? buf.Error() : out.good() ? 0 : EIO;
        },
        options, &step);
    // A failure at this step concerns the folder, which must let a new file be created, and not
    // the file itself, so the message names the folder.
    if (step == kvoplatform::ReplaceStep::CreateTemp)
        Fail("cannot create a file in " + folder + ": " + std::strerror(err));
    if (err != 0)
        Fail("cannot write " + file + ": " + std::strerror(err));
}

void Describe(Server& server, const std::string& database, const std::string& only)
{
    std::optional<DatabaseInfo> info = server.FindDatabase(database);
    if (!info)
        Fail("no database " + UpperAscii(database) + " on this server");
    std::unique_ptr<RecordStore> db = server.OpenStore(server.DatabasePath(info->name), kBusyMs);
    const SchemaDef& s = db->Schema();
    // Checked before the first line is printed, so a wrong table name leaves no partial
    // description on the output.
    if (!only.empty() && s.FindTable(only) < 0)
        Fail("database " + info->name + " has no table " + UpperAscii(only));
    std::cout << info->name << "  number " << info->dbid << "  version " << info->version[0] << "."
              << info->version[1] << "." << info->version[2] << "." << info->version[3] << "\n";
    for (std::size_t r = 0; r < s.tables.size(); ++r) {
        const TableDef& t = s.tables[r];
        if (!only.empty() && t.name != UpperAscii(only))
            continue;
        // Record types count from 10000 in schema order: the third table, with r = 2, is shown as
        // 10002. The reindex command passes numbers of the same form.
        std::cout << "\n"
                  << t.name << "  record type " << 10000 + r << "  " << t.dataSize << " bytes  "
                  << db->Count(static_cast<int>(r)) << " records\n";
        // std::left stays in force for the rows below, while setw holds for one item only and has
        // to be repeated. The widths here and in the rows must be changed together.
        std::cout << "  " << std::left << std::setw(32) << "field" << std::setw(7) << "number" << std::setw(5)
                  << "type" << std::setw(7) << "length" << std::setw(5) << "key"
                  << "sql\n";
        for (std::size_t k = 0; k < t.fields.size(); ++k) {
            const FieldDef& f = t.fields[k];
            std::string key = f.keyKind == 'u' ? "u" : f.keyKind == 'd' ? "d" : "";
            // The number shown joins table and field: field 5 of table 2 is 2005. Type letter and
            // "u" are joined into one string first, since setw would otherwise pad only the
            // letter.
            std::cout << "  " << std::setw(32) << f.name << std::setw(7) << r * 1000 + k << std::setw(5)
                      << (std::string(1, f.type) + (f.isUnsigned ? "u" : "")) << std::setw(7) << f.length
                      << std::setw(5) << key;
            // A compound field is made up of other fields of the same table. Its components are
            // indexes into t.fields, so the names are looked up there and printed in place of an
            // SQL type.
            if (f.IsCompound()) {
                std::cout << "(";
                for (std::size_t c = 0; c < f.components.size(); ++c)
                    std::cout << (c ? ", " : "") << t.fields[static_cast<std::size_t>(f.components[c])].name;
                std::cout << ")";
            } else {
                // The flag is shown as bit 0x100 of the type: a sqlType of 12 prints as 12 without
                // the flag and as 268 with it. Length and decimals are left out when they are 0.
                std::cout << "type " << (f.sqlType | (f.sqlFlag ? 0x100 : 0));
                if (f.sqlLength)
                    std::cout << " length " << f.sqlLength;
                if (f.sqlPrecision)
                    std::cout << " decimals " << f.sqlPrecision;
            }
            std::cout << "\n";
        }
    }
}

// A handler of the administrator on the server; a status other than 0 fails the command.
void Checked(int32_t rc, const std::string& what)
{
    // Turns the status codes of the ops functions into exceptions, so that their failures end in
    // the same catch of main as those of Server and the file functions.
    if (rc != kOk)
        throw KvodbError(rc, what, KVO_POS);
}

std::unique_ptr<Handler> Administer(const EngineSettings& settings, const std::string& server)
{
    auto h = std::make_unique<Handler>();
    // Settings and busy limit are filled in before ops::Administer, which gets nothing but the
    // handler and the server's name. The commands then reach the server through h->server.
    h->settings = settings;
    h->busyMs = kBusyMs;
    Checked(ops::Administer(*h, server), "cannot reach the server " + server);
    return h;
}

// Prints the state of every database file of the server; false when one is damaged.
bool CheckFiles(Handler& h)
{
    bool intact = true;
    for (const DatabaseInfo& d : h.server->Databases()) {
        uint8_t entry[60] = {};
        const std::string file = d.name + ".db";
        // The name takes at most bytes 0 to 46 of the zeroed entry; a longer one is cut. So a zero
        // byte always follows it, and it cannot run into byte 51, which is set next.
        std::memcpy(entry, file.data(), std::min<std::size_t>(file.size(), 47));
        entry[51] = 'd';
        int32_t state = 0;
        int32_t size = 0;
        int32_t records = 0;
        Checked(ops::GetFileInfo(h, "", entry, state, size, records), "cannot check " + file);
        const char* words[] = { "intact", "changed", "damaged" };
        // The state is an index into words only from 0 to 2; the range check keeps any other value
        // from reading past the array and shows it as "unknown".
        const char* word = state >= 0 && state <= 2 ? words[state] : "unknown";
        // Only "damaged" makes the result false; "changed" and "unknown" do not. The loop goes on
        // after a damaged file, so the report covers the other databases too.
        if (state == 2)
            intact = false;
        std::cout << std::left << std::setw(36) << file << std::setw(10) << word << std::right << std::setw(12)
                  << size << " bytes" << std::setw(10) << records << " records\n";
    }
    return intact;
}

void CreateParents(FileSystem& fs, const std::string& path)
{
    // Starts at 1 to pass over the slash of an absolute path. "/etc/kvodb/key" yields "/etc" and
    // "/etc/kvodb"; the part after the last slash is the file and is not created.
    for (std::size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
        std::string part = path.substr(0, pos);
        kvoplatform::FileStat st;
        if (fs.Stat(part, st) == 0)
            continue;
        // New folders are open to the owner only, as a key file goes into them. EEXIST is accepted
        // because another process may create the folder between Stat and MakeDir.
        if (const int err = fs.MakeDir(part, 0700); err != 0 && err != EEXIST)
            Fail("cannot create " + part + ": " + std::strerror(err));
    }
}

} // namespace

// Runs in two stages: the parse fills the variables below and marks the chosen subcommand, then a
// chain of parsed() tests carries that command out. A new command needs its declaration in the
// first stage and a branch in the second.
int main(int argc, char** argv)
{
    CLI::App app { "Sets up and maintains servers of the kvodb engine (libkvodbcli.so).\n"
                   "A server is a folder: an absolute path, or a name under $KVODB_ROOT (default "
        + std::string(kDefaultServerRoot)
        + "); or pg:SERVICE, a PostgreSQL database named by a connection service (pg_service.conf)." };
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("kvodb-admin ") + VELMORA_VERSION);
    std::string root;
    app.add_option("--root", root, "folder of servers given by name (instead of $KVODB_ROOT)");

    // Shared by the subcommands: an option of each is bound to the same variable. This works
    // because one run admits exactly one subcommand, so a value never comes from two of them.
    std::string server;
    std::string database;
    std::string table;
    std::string file;
    std::string strength = "interactive";
    // 0 means that no number was given. The range check of --dbid starts at 1, so 0 cannot come
    // from the command line.
    int32_t dbid = 0;
    bool legacy = false;
    bool disabled = false;
    bool replace = false;
    bool ifMissing = false;
    auto strengths = CLI::IsMember({ "interactive", "moderate", "sensitive", "test" });

    CLI::App* init = app.add_subcommand("init", "create a server (folder, or PostgreSQL schemas) with its SYSDB");
    init->add_option("server", server, "server name or folder")->required();
    init->add_flag(
        "--legacy-catalogue", legacy, "catalogue without \"tables\".\"id\" (the older generation)");

    CLI::App* key = app.add_subcommand("key", "the scrambler key of the user table");
    // "key" alone does nothing, so it demands a subcommand of its own; the branches below test
    // keyGen and not key. "user" is built the same way.
    key->require_subcommand(1);
    CLI::App* keyGen = key->add_subcommand("generate",
        "write a new random key file ($KVODB_SCRAMBLER_KEY_FILE or " + std::string(kDefaultScramblerKeyFile)
            + ")");
    keyGen->add_option("--file", file, "the key file to write");
    keyGen->add_flag("--if-missing", ifMissing, "do nothing when a key is configured already");

    CLI::App* create = app.add_subcommand("create-db", "create a database from a schema file");
    create->add_option("server", server, "server name or folder")->required();
    create->add_option("schema", file, "schema file")->required();
    create->add_option("--dbid", dbid, "database number (default: the schema's, else the next free)")
        ->check(CLI::Range(1, 2147483647));

    CLI::App* drop = app.add_subcommand("drop-db", "remove a database and its catalogue rows");
    drop->add_option("server", server, "server name or folder")->required();
    drop->add_option("database", database, "database name")->required();

    CLI::App* list = app.add_subcommand("list", "list the databases of a server");
    list->add_option("server", server, "server name or folder")->required();

    CLI::App* describe = app.add_subcommand("describe", "show the tables and fields of a database");
    describe->add_option("server", server, "server name or folder")->required();
    describe->add_option("database", database, "database name")->required();
    describe->add_option("table", table, "only this table");

    CLI::App* user = app.add_subcommand("user", "manage the users of a server");
    user->require_subcommand(1);
    std::string userName;
    CLI::App* userAdd
        = user->add_subcommand("add", "add a user; the password is read from the terminal or stdin");
    userAdd->add_option("server", server, "server name or folder")->required();
    userAdd->add_option("name", userName, "user name")->required();
    userAdd->add_flag("--disabled", disabled, "add the user disabled");
    userAdd->add_option("--hash-strength", strength, "Argon2id cost (test: minimal, for test suites only)")
        ->check(strengths);
    CLI::App* userDisable = user->add_subcommand("disable", "refuse a user's log-ins");
    CLI::App* userEnable = user->add_subcommand("enable", "admit a user's log-ins again");
    CLI::App* userPasswd
        = user->add_subcommand("passwd", "set a user's password, read from the terminal or stdin");
    // These three take the same two arguments. "add" declares its own, and the hash strength
    // belongs only to the commands that set a password.
    for (CLI::App* c : { userDisable, userEnable, userPasswd }) {
        c->add_option("server", server, "server name or folder")->required();
        c->add_option("name", userName, "user name")->required();
    }
    userPasswd->add_option("--hash-strength", strength, "Argon2id cost")->check(strengths);
    CLI::App* userList = user->add_subcommand("list", "list the users");
    userList->add_option("server", server, "server name or folder")->required();

    CLI::App* dump = app.add_subcommand("dump", "write a table as CSV");
    CLI::App* load = app.add_subcommand("load", "add CSV records to a table, all or none");
    for (CLI::App* c : { dump, load }) {
        c->add_option("server", server, "server name or folder")->required();
        c->add_option("database", database, "database name")->required();
        c->add_option("table", table, "table name")->required();
    }
    dump->add_option("-o,--output", file, "output file (default: standard output)");
    load->add_option("csv", file, "CSV file, - for standard input")->required();
    load->add_flag("--replace", replace, "empty the table first");

    int32_t archiveNumber = 0;
    CLI::App* archive = app.add_subcommand("archive", "write a consistent copy of every database as a new archive");
    archive->add_option("server", server, "server name or folder")->required();
    CLI::App* restore = app.add_subcommand("restore", "replace the server's databases by those of an archive");
    restore->add_option("server", server, "server name or folder")->required();
    restore->add_option("number", archiveNumber, "archive number")->required()->check(CLI::PositiveNumber);
    CLI::App* check = app.add_subcommand("check",
        "show each database file: intact, changed since its stamps were recorded, or damaged (exit 1)");
    check->add_option("server", server, "server name or folder")->required();
    CLI::App* stamp = app.add_subcommand(
        "stamp", "record the current state of every database file; a user's password is read from the terminal or stdin");
    stamp->add_option("server", server, "server name or folder")->required();
    stamp->add_option("name", userName, "user name")->required();
    CLI::App* reindex = app.add_subcommand("reindex", "rebuild the indexes of every table, or of one");
    reindex->add_option("server", server, "server name or folder")->required();
    // Both arguments are optional to the parser, which would accept a database without a table;
    // the reindex branch refuses that.
    reindex->add_option("database", database, "database name (with a table)");
    reindex->add_option("table", table, "table name");

    std::string target;
    CLI::App* copy = app.add_subcommand("copy",
        "copy every database, user and setting of a server into an empty initialised one");
    copy->add_option("source", server, "server name, folder or pg:SERVICE to copy")->required();
    copy->add_option("target", target, "initialised server with no database and no user")->required();

    // A try of its own, so that a wrong command line is told apart from a command that failed.
    // app.exit prints the help, the version or the parse error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version are parse "errors" too, with exit code 0.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }

    try {
        FileSystem& fs = kvoplatform::DefaultFileSystem();
        EngineSettings settings = EngineSettings::FromEnvironment();
        // Applied before any server name is resolved, so that --root wins over the environment.
        if (!root.empty())
            settings.serverRoot = root;
        // The lambdas spare the branches the settings argument. They bear the names of the
        // functions they call and hide them, hence the :: in front; settings is held by reference.
        auto OpenServer = [&settings](const std::string& name) { return ::OpenServer(settings, name); };
        auto Administer = [&settings](const std::string& name) { return ::Administer(settings, name); };
        if (init->parsed()) {
            std::string folder = ResolveServer(server, settings.serverRoot);
            Server::Init(folder, legacy ? CatalogueGeneration::Legacy : CatalogueGeneration::Current);
            std::cout << "server " << folder << " created\n";
        } else if (keyGen->parsed()) {
            std::string path = file.empty() ? settings.scrambler.file : file;
            // The test is whether the configured key can be read, whatever --file says. If so, the
            // command is done and succeeds, so it can be repeated in a setup script.
            if (ifMissing) {
                try {
                    (void)ReadScramblerKey(settings.scrambler);
                    std::cout << "a scrambler key is configured already\n";
                    return kExitOk;
                } catch (const KvodbError&) {
                    // A key that is there but cannot be used is reported, not replaced.
                    kvoplatform::FileStat st;
                    // Reading failed, but a key is given in the settings or its file exists: the
                    // error goes on to the user. Lstat does not follow links, so a link that leads
                    // nowhere counts as existing too. Only when neither is there does the command
                    // go on to write a key.
                    if (!settings.scrambler.key.empty() || fs.Lstat(settings.scrambler.file, st) == 0)
                        throw;
                }
            }
            CreateParents(fs, path);
            (void)CreateScramblerKeyFile(path);
            std::cout << "scrambler key written to " << path << "\n";
        } else if (create->parsed()) {
            std::unique_ptr<Server> s = OpenServer(server);
            // The schema is read whole, up to kMaxSchemaBytes, before CreateDatabase starts. A
            // dbid of 0 leaves the choice of the number to it.
            DatabaseInfo info
                = s->CreateDatabase(ReadTextFile(fs, file, kMaxSchemaBytes, "a schema text"), file, dbid);
            std::cout << "database " << info.name << " created with number " << info.dbid << "\n";
        } else if (drop->parsed()) {
            OpenServer(server)->DropDatabase(database);
            std::cout << "database " << UpperAscii(database) << " dropped\n";
        } else if (list->parsed()) {
            for (const DatabaseInfo& d : OpenServer(server)->Databases())
                std::cout << std::left << std::setw(32) << d.name << std::setw(12) << d.dbid << d.version[0]
                          << "." << d.version[1] << "." << d.version[2] << "." << d.version[3] << "\n";
        } else if (describe->parsed()) {
            Describe(*OpenServer(server), database, table);
        } else if (userAdd->parsed()) {
            // Server and key come before the password, so that a wrong server name or a missing
            // key shows before the user has typed anything. "passwd" keeps the same order.
            std::unique_ptr<Server> s = OpenServer(server);
            std::string key = ReadScramblerKey(settings.scrambler);
            std::string password = ReadPassword("Password: ", true);
            int32_t id = s->AddUser(userName, password, !disabled, key, Strength(strength));
            sodium_memzero(password.data(), password.size());
            sodium_memzero(key.data(), key.size());
            std::cout << "user " << UpperAscii(userName) << " added with id " << id << "\n";
        } else if (userDisable->parsed() || userEnable->parsed()) {
            // One branch serves both commands: whether "enable" was the one parsed is itself the
            // new state.
            OpenServer(server)->SetEnabled(userName, userEnable->parsed(), ReadScramblerKey(settings.scrambler));
            std::cout << "user " << UpperAscii(userName)
                      << (userEnable->parsed() ? " enabled\n" : " disabled\n");
        } else if (userPasswd->parsed()) {
            std::unique_ptr<Server> s = OpenServer(server);
            std::string key = ReadScramblerKey(settings.scrambler);
            std::string password = ReadPassword("New password: ", true);
            s->SetPassword(userName, password, key, Strength(strength));
            sodium_memzero(password.data(), password.size());
            sodium_memzero(key.data(), key.size());
            std::cout << "password of " << UpperAscii(userName) << " changed\n";
        } else if (userList->parsed()) {
            for (const UserInfo& u : OpenServer(server)->Users())
                std::cout << std::left << std::setw(8) << u.userid << std::setw(32) << u.name
                          << (u.enabled ? "enabled" : "disabled") << "\n";
        } else if (dump->parsed()) {
            std::unique_ptr<Server> s = OpenServer(server);
            TableRef ref = OpenTable(*s, database, table);
            // Without -o the table goes straight to standard output; a named file is replaced only
            // once the dump is complete.
            if (file.empty())
                (void)DumpCsv(*ref.db, ref.table, std::cout);
            else
                DumpToFile(fs, *ref.db, ref.table, file);
        } else if (load->parsed()) {
            std::unique_ptr<Server> s = OpenServer(server);
            // Compared in upper case, so "sysdb" is refused as well. It stands before OpenTable,
            // so the store is not even opened for writing.
            if (UpperAscii(database) == kSysdbName)
                Fail("SYSDB is written by kvodb-admin's own commands only");
            TableRef ref = OpenTable(*s, database, table);
            int64_t n = 0;
            if (file == "-")
                n = LoadCsv(*ref.db, ref.table, std::cin, "<stdin>", replace);
            else {
                std::unique_ptr<kvoplatform::RandomFile> f = OpenForReading(fs, file, "a CSV file");
                FileInBuf buf(*f, file);
                std::istream in(&buf);
                // Without this the stream would swallow the exception of FileInBuf and only set
                // badbit. The reader could then take the error for the end of the file and load
                // part of the records as if they were all.
                in.exceptions(std::ios::badbit);
                n = LoadCsv(*ref.db, ref.table, in, file, replace);
            }
            std::cout << n << " records loaded into " << UpperAscii(database) << "." << UpperAscii(table)
                      << "\n";
        } else if (archive->parsed()) {
            std::unique_ptr<Handler> h = Administer(server);
            int32_t number = 0;
            Checked(ops::ArchiveDb(*h, &number), "archive failed");
            std::cout << "archive " << number << " written to " << h->folder << "/archive/" << number << "\n";
        } else if (restore->parsed()) {
            std::unique_ptr<Handler> h = Administer(server);
            Checked(ops::RestoreArchive(*h, archiveNumber), "restore failed");
            std::cout << "archive " << archiveNumber << " restored\n";
        } else if (check->parsed()) {
            std::unique_ptr<Handler> h = Administer(server);
            // Damage is a finding, not an exception: the report is already printed, so only the
            // exit code tells it and nothing goes to standard error.
            if (!CheckFiles(*h))
                return kExitFailed;
        } else if (stamp->parsed()) {
            std::unique_ptr<Handler> h = Administer(server);
            // Asked for once, without confirmation, because the password is handed over to be
            // checked and no new one is set.
            std::string password = ReadPassword("Password: ", false);
            // The status is kept and looked at only after the password is wiped, since Checked may
            // throw.
            const int32_t rc = ops::RestoreTimestamps(*h, "", userName, password);
            sodium_memzero(password.data(), password.size());
            Checked(rc, "the stamps were not recorded");
            std::cout << "stamps recorded\n";
        } else if (copy->parsed()) {
            std::string key = ReadScramblerKey(settings.scrambler);
            const std::string from = ResolveServer(server, settings.serverRoot);
            const std::string to = ResolveServer(target, settings.serverRoot);
            // The key is wiped on both ways out; after a failure the exception goes on to the
            // outer catch, which prints it.
            try {
                CopyServer(from, to, key, kBusyMs, std::cout);
            } catch (...) {
                sodium_memzero(key.data(), key.size());
                throw;
            }
            sodium_memzero(key.data(), key.size());
            std::cout << "server " << from << " copied into " << to << "\n";
        } else if (reindex->parsed()) {
            // True when just one of the two is given. With neither, the command covers all tables.
            if (database.empty() != table.empty())
                Fail("give both a database and a table, or neither");
            std::unique_ptr<Handler> h = Administer(server);
            if (database.empty()) {
                Checked(ops::Reindex(*h, -1), "reindex failed");
                std::cout << "indexes of every table rebuilt\n";
            } else {
                const std::optional<DatabaseInfo> d = h->server->FindDatabase(database);
                if (!d)
                    Fail("no database " + UpperAscii(database) + " on the server");
                // The database must be opened on the handler first: OpenDb makes the entry of
                // h->open that the next line looks up by number, and at() throws when there is
                // none.
                Checked(ops::OpenDb(*h, d->dbid, d->name), "cannot open " + d->name);
                const int t = h->open.at(d->dbid)->store->Schema().FindTable(UpperAscii(table));
                if (t < 0)
                    Fail("no table " + UpperAscii(table) + " in " + d->name);
                // Reindex takes a record type and not a table index: table 3 is passed as 10003,
                // while -1 above stands for every table.
                Checked(ops::Reindex(*h, 10000 + t), "reindex failed");
                std::cout << "indexes of " << d->name << "." << UpperAscii(table) << " rebuilt\n";
            }
        }
    } catch (const std::exception& e) {
        // The one place where a failed command is reported. It goes to standard error, so the
        // output of dump or list stays free of messages.
        std::cerr << "kvodb-admin: " << e.what() << "\n";
        return kExitFailed;
    }
    return kExitOk;
}
