// kvodb-admin: sets up and maintains servers of the engine behind libkvodbcli.so. Every
// change is one transaction: a refused command leaves the server as it was.

#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "kvodbcli/KvCsv.h"
#include "kvodbcli/KvScrambler.h"
#include "kvodbcli/KvServer.h"
#include "kvodbcli/KvodbError.h"
#include "tools/kvodb-admin/Password.h"

using namespace kvodb;

namespace {

constexpr int kBusyMs = 10000;

[[noreturn]] void Fail(const std::string& text)
{
    throw std::runtime_error(text);
}

std::unique_ptr<Server> OpenServer(const std::string& name)
{
    return Server::Open(ResolveServer(name), kBusyMs);
}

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

// The database file and table number of "<database> <table>".
struct TableRef {
    std::unique_ptr<Database> db;
    int table = -1;
};

TableRef OpenTable(Server& server, const std::string& database, const std::string& table)
{
    if (!server.FindDatabase(database))
        Fail("no database " + UpperAscii(database) + " on this server");
    TableRef ref;
    ref.db = Database::Open(server.DatabasePath(database), kBusyMs);
    ref.table = ref.db->Schema().FindTable(table);
    if (ref.table < 0)
        Fail("database " + UpperAscii(database) + " has no table " + UpperAscii(table));
    return ref;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail("cannot read " + path + ": " + std::strerror(errno));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Describe(Server& server, const std::string& database, const std::string& only)
{
    std::optional<DatabaseInfo> info = server.FindDatabase(database);
    if (!info)
        Fail("no database " + UpperAscii(database) + " on this server");
    std::unique_ptr<Database> db = Database::Open(server.DatabasePath(info->name), kBusyMs);
    const SchemaDef& s = db->Schema();
    if (!only.empty() && s.FindTable(only) < 0)
        Fail("database " + info->name + " has no table " + UpperAscii(only));
    std::cout << info->name << "  number " << info->dbid << "  version " << info->version[0] << "."
              << info->version[1] << "." << info->version[2] << "." << info->version[3] << "\n";
    for (std::size_t r = 0; r < s.tables.size(); ++r) {
        const TableDef& t = s.tables[r];
        if (!only.empty() && t.name != UpperAscii(only))
            continue;
        std::cout << "\n"
                  << t.name << "  record type " << 10000 + r << "  " << t.dataSize << " bytes  "
                  << db->Count(static_cast<int>(r)) << " records\n";
        std::cout << "  " << std::left << std::setw(32) << "field" << std::setw(7) << "number" << std::setw(5)
                  << "type" << std::setw(7) << "length" << std::setw(5) << "key"
                  << "sql\n";
        for (std::size_t k = 0; k < t.fields.size(); ++k) {
            const FieldDef& f = t.fields[k];
            std::string key = f.keyKind == 'u' ? "u" : f.keyKind == 'd' ? "d" : "";
            std::cout << "  " << std::setw(32) << f.name << std::setw(7) << r * 1000 + k << std::setw(5)
                      << (std::string(1, f.type) + (f.isUnsigned ? "u" : "")) << std::setw(7) << f.length
                      << std::setw(5) << key;
            if (f.IsCompound()) {
                std::cout << "(";
                for (std::size_t c = 0; c < f.components.size(); ++c)
                    std::cout << (c ? ", " : "") << t.fields[static_cast<std::size_t>(f.components[c])].name;
                std::cout << ")";
            } else {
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

void CreateParents(const std::string& path)
{
    for (std::size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
        std::string part = path.substr(0, pos);
        struct stat st { };
        if (::stat(part.c_str(), &st) != 0 && ::mkdir(part.c_str(), 0700) != 0)
            Fail("cannot create " + part + ": " + std::strerror(errno));
    }
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app { "Sets up and maintains servers of the kvodb engine (libkvodbcli.so).\n"
                   "A server is a folder: an absolute path, or a name under $KVODB_ROOT (default "
        + std::string(kDefaultServerRoot) + ")." };
    app.require_subcommand(1);
    std::string root;
    app.add_option("--root", root, "folder of servers given by name (instead of $KVODB_ROOT)");

    std::string server;
    std::string database;
    std::string table;
    std::string file;
    std::string strength = "interactive";
    int32_t dbid = 0;
    bool legacy = false;
    bool disabled = false;
    bool replace = false;
    bool ifMissing = false;
    auto strengths = CLI::IsMember({ "interactive", "moderate", "sensitive", "test" });

    CLI::App* init = app.add_subcommand("init", "create a server folder with its SYSDB");
    init->add_option("server", server, "server name or folder")->required();
    init->add_flag(
        "--legacy-catalogue", legacy, "catalogue without \"tables\".\"id\" (the older generation)");

    CLI::App* key = app.add_subcommand("key", "the scrambler key of the user table");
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

    CLI11_PARSE(app, argc, argv);

    try {
        if (!root.empty())
            ::setenv("KVODB_ROOT", root.c_str(), 1);
        if (init->parsed()) {
            std::string folder = ResolveServer(server);
            Server::Init(folder, legacy ? CatalogueGeneration::Legacy : CatalogueGeneration::Current);
            std::cout << "server " << folder << " created\n";
        } else if (keyGen->parsed()) {
            std::string path = file.empty() ? ScramblerKeyFile() : file;
            if (ifMissing) {
                try {
                    (void)ReadScramblerKey();
                    std::cout << "a scrambler key is configured already\n";
                    return 0;
                } catch (const KvodbError&) {
                }
            }
            CreateParents(path);
            (void)CreateScramblerKeyFile(path);
            std::cout << "scrambler key written to " << path << "\n";
        } else if (create->parsed()) {
            std::unique_ptr<Server> s = OpenServer(server);
            DatabaseInfo info = s->CreateDatabase(ReadFile(file), file, dbid);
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
            std::unique_ptr<Server> s = OpenServer(server);
            std::string key = ReadScramblerKey();
            std::string password = ReadPassword("Password: ", true);
            int32_t id = s->AddUser(userName, password, !disabled, key, Strength(strength));
            std::cout << "user " << UpperAscii(userName) << " added with id " << id << "\n";
        } else if (userDisable->parsed() || userEnable->parsed()) {
            OpenServer(server)->SetEnabled(userName, userEnable->parsed(), ReadScramblerKey());
            std::cout << "user " << UpperAscii(userName)
                      << (userEnable->parsed() ? " enabled\n" : " disabled\n");
        } else if (userPasswd->parsed()) {
            std::unique_ptr<Server> s = OpenServer(server);
            std::string key = ReadScramblerKey();
            std::string password = ReadPassword("New password: ", true);
            s->SetPassword(userName, password, key, Strength(strength));
            std::cout << "password of " << UpperAscii(userName) << " changed\n";
        } else if (userList->parsed()) {
            for (const UserInfo& u : OpenServer(server)->Users())
                std::cout << std::left << std::setw(8) << u.userid << std::setw(32) << u.name
                          << (u.enabled ? "enabled" : "disabled") << "\n";
        } else if (dump->parsed()) {
            std::unique_ptr<Server> s = OpenServer(server);
            TableRef ref = OpenTable(*s, database, table);
            if (file.empty())
                (void)DumpCsv(*ref.db, ref.table, std::cout);
            else {
                // Written beside the target and moved over it, so that a failure leaves no half file.
                std::string temp = file + ".part";
                {
                    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
                    if (!out)
                        Fail("cannot write " + temp + ": " + std::strerror(errno));
                    (void)DumpCsv(*ref.db, ref.table, out);
                    out.flush();
                    if (!out) {
                        std::remove(temp.c_str());
                        Fail("cannot write " + temp);
                    }
                }
                if (std::rename(temp.c_str(), file.c_str()) != 0) {
                    std::remove(temp.c_str());
                    Fail("cannot write " + file + ": " + std::strerror(errno));
                }
            }
        } else if (load->parsed()) {
            std::unique_ptr<Server> s = OpenServer(server);
            if (UpperAscii(database) == kSysdbName)
                Fail("SYSDB is written by kvodb-admin's own commands only");
            TableRef ref = OpenTable(*s, database, table);
            int64_t n = 0;
            if (file == "-")
                n = LoadCsv(*ref.db, ref.table, std::cin, "<stdin>", replace);
            else {
                std::ifstream in(file, std::ios::binary);
                if (!in)
                    Fail("cannot read " + file + ": " + std::strerror(errno));
                n = LoadCsv(*ref.db, ref.table, in, file, replace);
            }
            std::cout << n << " records loaded into " << UpperAscii(database) << "." << UpperAscii(table)
                      << "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "kvodb-admin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
