#pragma once

// The connection object: the settings store (the named connections kept as keys below
// "software\kvdbclients\" of the local-machine hive, one value per parameter), the log-in on
// the server with the user check against SYSDB's "dbuser", and the maintenance operations.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/DbDescMap.h"
#include "KvoCliStl/DbStruct.h"
#include "KvoCliStl/KvConnParams.h"
#include "KvoCliStl/KvScrambler.h"
#include "KvoCliStl/RdmTable.h"
#include "KvoUtils/kvString.h"
#include "platform/HostFacts.h"
#include "platform/Registry.h"

// The ten stored values of a connection, as bits of a set.
enum KvConnValue : uint32_t {
    kKvService = 1u << 0,
    kKvServer = 1u << 1,
    kKvDefaultUser = 1u << 2,
    kKvOpenMode = 1u << 3,
    kKvUseBlob = 1u << 4,
    kKvTimeout = 1u << 5,
    kKvEnableEvents = 1u << 6,
    kKvUseLock = 1u << 7,
    kKvRegDbPages = 1u << 8,
    kKvRegOwlPages = 1u << 9,
    kKvAllValues = (1u << 10) - 1,
};

// One data file of a database as CheckDataFiles reports it: the file's entry of the
// database's dictionary, the state the server reports for it (10011 when the server's call
// for that file failed) and two further values of the server's, in the order it gives them
// (our engine: the file's size in bytes and its record count).
struct DbFileState {
    DbFileEntry entry;
    int32_t state = 0;
    int32_t value1 = 0;
    int32_t value2 = 0;
};

// The file states of our engine's GetV3FileInfo.
enum KvFileStateCode : int32_t {
    kKvFileIntact = 0, // unchanged since its stamp was recorded
    kKvFileChanged = 1, // changed since then
    kKvFileDamaged = 2, // fails the integrity check
};

class TRdmLogin;

class KvConn {
public:
    using ConnectCallback = std::function<void(KvConn&)>;
    using OptText = std::optional<std::string>;

    // The numbers of the texts (Text): the three refusals, then the log-in dialog's texts.
    enum TextId : int32_t {
        kTextWrongPassword = 0,
        kTextUnknownUser = 1,
        kTextUserDisabled = 2,
        kTextUserLabel = 3,
        kTextPasswordLabel = 4,
        kTextDatabaseLabel = 5,
        kTextOk = 6,
        kTextCancel = 7,
        kTextCaption = 8,
    };
    // The longest user name or password the log-in record holds, in bytes.
    static constexpr std::size_t kMaxCredential = KvConnParams::kTextSize - 1;

    // The handle value that stands for no handler.
    static constexpr int32_t kNoHandler = 10014;

    // The prefix to which a connection name is appended to give its key path.
    static constexpr std::string_view kBranchPrefix = "software\\kvdbclients\\";

    // On the process-wide registry (kvoplatform::DefaultRegistryPtr()) and the real host.
    KvConn();
    // On the given registry and host, which must outlive the object.
    explicit KvConn(
        kvoplatform::Registry& registry, kvoplatform::HostFacts& host = kvoplatform::DefaultHostFacts());
    explicit KvConn(std::shared_ptr<kvoplatform::Registry> registry,
        kvoplatform::HostFacts& host = kvoplatform::DefaultHostFacts());

    // A copy is a new connection on the same registry and host, then assigned.
    KvConn(const KvConn& other);
    // Disconnects this object when connected, then takes the other's parameters, log-in
    // values, callback, descriptor map, system descriptor and user table, rebound to this
    // object's own descriptors and to no handler; when the other is connected, logs in
    // again with its values (no dialog) and so gets a handler of its own. The other
    // object's handler is never used or released. Self-assignment does nothing. The texts
    // are not copied.
    KvConn& operator=(const KvConn& other);
    // Disconnects when connected; never throws.
    ~KvConn();

    // ---- the log-in

    // Logs in to the connection `database` (its name in the store) as `user`, asking
    // through the log-in dialog when showDialog is set and asking again after each refusal
    // until the user cancels. The optional texts (user label, password label, database
    // label, OK, Cancel, caption) replace the dialog's when given and not empty; the list
    // is the stored connections when none is given. The scrambler key (KvScrambler) is
    // read first: without a valid one it throws before anything else is done. Any error
    // disconnects and is thrown on. True when connected.
    bool Login(std::string database, std::string user, std::string password, bool showDialog,
        const std::string& code = "", const OptText& userLabel = std::nullopt,
        const OptText& passwordLabel = std::nullopt, const OptText& databaseLabel = std::nullopt,
        const OptText& okText = std::nullopt, const OptText& cancelText = std::nullopt,
        const OptText& caption = std::nullopt, bool listEnabled = true, const StrVector* list = nullptr);
    // Login with the other connection's database, user, password and code.
    bool LoginLike(const KvConn& other, bool showDialog);
    // One attempt: true when connected; after a refusal false without the dialog, true
    // with it (to be asked again); false when the user cancelled the dialog. A user name or
    // password longer than kMaxCredential bytes is refused as the server refuses a wrong
    // one (the unknown-user or the wrong-password message), before the library is called.
    bool TryLogin(bool showDialog);
    // Whether the user table has the user, enabled, with this password (both scrambled
    // before the comparison); the refusal message when showMessages is set. Every error
    // of the KvoExceptBase family gives false without a message.
    bool CheckUser(const std::string& user, const std::string& password, bool showMessages);
    // Releases the handler and resets the log-in state (the code, the parameters and the
    // descriptor map stay, the map's descriptors left without a handler). The reset
    // always happens; then a client library without FreeDbHandler is reported (10038),
    // except while another exception is being thrown.
    void Disconnect();
    // The user's name, unscrambled and upper-cased (at most 31 bytes), or the empty text.
    std::string GetUserName(int32_t userId);
    void SetConnectCallback(ConnectCallback callback) { callback_ = std::move(callback); }
    // Where refusals go: the library's message box by default; a reporter set here gets
    // the text's number and the text instead (a program without a display). Not copied.
    using RefusalReporter = std::function<void(int32_t id, const std::string& text)>;
    void SetRefusalReporter(RefusalReporter reporter) { reporter_ = std::move(reporter); }
    // The number of the last refusal text since Login began, -1 when there was none.
    [[nodiscard]] int32_t LastRefusal() const { return lastRefusal_; }

    [[nodiscard]] int32_t GetUserId() const { return userId_; }
    [[nodiscard]] std::string GetLoginUser() const { return KvFieldText(params_.user); }
    [[nodiscard]] std::string GetServerName() const { return KvFieldText(params_.server); }
    [[nodiscard]] const KvConnParams& GetParams() const { return params_; }
    // The text under `id`, the empty text when there is none.
    [[nodiscard]] std::string Text(int32_t id) const;
    [[nodiscard]] DbDescMap& GetDescMap() { return descMap_; }
    [[nodiscard]] const DbDesc& GetSystemDesc() const { return systemDesc_; }
    [[nodiscard]] RdmTable& GetUserTable() { return userTable_; }

    // ---- the settings store; none of these throws
    // Those with a RegError say why they failed in it (reset to Ok on success): the
    // registry's reason, InvalidArgument for an invalid name, IoError for memory that ran
    // out. The reason is that of the call itself, whatever else uses the registry.

    // Appends the name of every stored connection, in the registry's enumeration order
    // (sorted without regard to case); the list is not cleared. No branch: list unchanged.
    void ListConnections(StrVector& names) const;
    // Fills params from the connection's key: all 251 bytes are zeroed first; texts of 32
    // bytes or more and values of more than 260 bytes are ignored; the computer name, the
    // process id, size 251 and version 4 are filled in. Takes "service" as the service name
    // too. False (record all zero) when the key does not exist (NotFound) or the name is not
    // valid.
    bool ReadParams(std::string name, KvConnParams& params);
    bool ReadParams(std::string name, KvConnParams& params, kvoplatform::RegError& error);
    // Stores the ten values of params under the connection's key, creating it. True when
    // the key and its values were stored. An invalid name is refused (false, nothing
    // written).
    bool WriteParams(std::string name, const KvConnParams& params);
    bool WriteParams(std::string name, const KvConnParams& params, kvoplatform::RegError& error);
    // Deletes the connection's key; true when it was deleted. An invalid name is refused.
    bool DeleteParams(std::string name);
    bool DeleteParams(std::string name, kvoplatform::RegError& error);
    // Changes some values of a stored connection, in one atomic change made to the newest
    // hive: `edit` gets the record as ReadParams fills it from the key at that moment,
    // changes it and returns the values to store (KvConnValue bits). Only those are written,
    // as WriteParams writes them; every other value of the key stays byte for byte as it is
    // stored. Nothing is written when the connection does not exist (NotFound, no key is
    // created), the name is invalid (InvalidArgument), or the hive cannot be read or
    // written (its status); error says why. What edit throws is thrown on, nothing written.
    [[nodiscard]] kvoplatform::RegStatus UpdateParams(std::string name,
        const std::function<uint32_t(KvConnParams&)>& edit, kvoplatform::RegError& error);

    // Reads of the store that belong together, such as a listing and the reads of what it
    // listed. While a StoreSnapshot of the object lives, ListConnections and ReadParams
    // read the hive as it was at the first of them, without going back to the hive file
    // each time, and the computer name and process id are asked once. A write through the
    // object (WriteParams, DeleteParams, UpdateParams) makes the next read take the hive
    // anew, so that the object sees its own changes; changes of other processes are seen
    // by reads after the snapshot ends. Snapshots nest; the object must outlive them.
    class StoreSnapshot {
    public:
        explicit StoreSnapshot(KvConn& conn);
        ~StoreSnapshot();
        StoreSnapshot(const StoreSnapshot&) = delete;
        StoreSnapshot& operator=(const StoreSnapshot&) = delete;

    private:
        KvConn& conn_;
    };

    // A connection name is a valid key name: not empty, no '\' (it would name a nested key
    // that is never listed), at most 255 bytes, no control characters.
    static bool IsValidConnectionName(std::string_view name);

    // Throws when the store cannot be read: KvoExceptBaseArg 752 ("the file is malformed")
    // naming the hive file and the line when it does not parse, KvoFileExcept 701 naming
    // the file and the reason for any other failure. The reasons are those of
    // StoreFailureReason.
    void CheckStore() const;
    // Why the store failed, in Hungarian, for the error box: from the kind of the failure,
    // the line of a hive that does not parse and the system's error number of an I/O
    // failure (the registry's own message is English and is not used).
    static std::string StoreFailureReason(const kvoplatform::RegError& error);

    const std::string& GetServiceName() const { return serviceName_; }
    kvoplatform::Registry& GetRegistry() const { return *registry_; }

    // ---- the handler
    [[nodiscard]] bool IsConnected() const { return connected_; }
    [[nodiscard]] int32_t GetHandle() const { return handle_; }
    [[nodiscard]] const std::string& GetDatabaseName() const { return databaseName_; }

    // ---- the log-in dialog
    // Runs the log-in dialog (TRdmLogin on the process-wide view) with the three texts, the
    // list (the stored connections when none is given) and list enabled; when the user
    // confirms, the texts take the dialog's values and the result is true. The dialog
    // belongs to this call for its whole run.
    bool PromptLogin(std::string& database, std::string& user, std::string& password, bool listEnabled,
        const StrVector* list = nullptr);

    // ---- maintenance on the logged-in connection
    // Each throws DbDescError 10014 (no argument) when the connection is not connected,
    // then 10038 when the client library lacks the entry; a non-zero result of the entry is
    // thrown as DbDescError with that code. Nothing is called before those checks.

    // A new numbered archive of every database of the server. Error arguments: (database
    // name, "ArchiveDb").
    bool ArchiveDb();
    // Replaces the server's databases by those of archive `number`.
    bool RestoreArchive(int32_t number);
    void DropDatabase(const std::string& name);
    void CreateTablespace(const std::string& name);
    // Rebuilds the indexes of one record type, or of every table for -1 (through the
    // one-argument entry when the library has it, else the two-argument one with -1).
    void Reindex(int32_t recType);
    // Whether Reindex can run: for one table the two-argument entry is needed, for all
    // either form serves. Needs no connection.
    [[nodiscard]] static bool CanReindex(bool oneTable);
    // Appends the server's service (database) names to `names`, in the server's order.
    // Uses the handle as it is, connected or not. A block whose counts or lengths do not
    // fit its size throws 10070 and leaves `names` unchanged; the block is always released.
    void GetServiceNames(StrVector& names);

    // ---- maintenance through a handler of its own (no log-in needed)
    // Each checks every entry it needs first; the handler it creates is released before
    // any later error is thrown. The connection's own state (service name included) is
    // not changed.

    // Connects to `server` and creates a database; the three texts are passed on unchanged
    // (our engine: database name, schema text, database number).
    void CreateDatabase(
        const std::string& server, const std::string& first, const std::string& second, const std::string& third);
    // Restores the time stamps of the connection's database. With `ask` the log-in dialog
    // asks for the three texts first (false when the user cancels). 10039 when the
    // connection's settings cannot be read.
    bool RestoreTimestamps(
        std::string database, std::string user, std::string password, bool ask, bool listEnabled);
    // Appends the state of every data file (entries of type 'd', byte 51) of every database
    // of the connection's server to `result`, database by database in the server's order.
    // Nothing is appended when anything fails; a damaged block or image throws 10070.
    void CheckDataFiles(const std::string& database, std::vector<DbFileState>& result);

private:
    friend struct KvConnTestAccess;

    // Throws 10014 unless connected.
    void RequireConnected() const;
    // The log-in state back to not connected; the map's descriptors without a handler.
    void ResetLogin();
    // Releases a live handler, reporting nothing (the way out of a failed Login).
    void ReleaseHandler() noexcept;
    // Releases the handler after a refusal (10038 without FreeDbHandler) and empties the
    // log-in values.
    void DropRefused();
    // The refusal message with text `id`.
    void ShowRefusal(int32_t id);
    // The scrambler of the deployment's key, read once per object.
    const KvScrambler& Scrambler();
    // Opens SYSDB with the new handle, then every database the map had loaded before.
    void OpenDatabases();
    // ReadParams without touching this connection's service name.
    bool ReadOtherParams(const std::string& name, KvConnParams& params);

    // The registry the store's reads use: the snapshot's view inside a StoreSnapshot (taken
    // on first use), else the registry itself.
    kvoplatform::Registry& ReadRegistry() const;
    // Fills in the computer name and the process id, asked once inside a StoreSnapshot.
    void FillHostFacts(KvConnParams& params) const;
    // A write through the object: a snapshot's next read takes the hive anew.
    void StoreChanged() { reads_.view.reset(); }

    // What the StoreSnapshot scopes of this object keep; not copied.
    struct ReadScope {
        int depth = 0;
        std::shared_ptr<kvoplatform::Registry> view;
        bool haveHost = false;
        bool haveComputer = false;
        std::string computer;
        uint32_t processId = 0;
    };

    std::shared_ptr<kvoplatform::Registry> registry_;
    kvoplatform::HostFacts* host_;
    mutable ReadScope reads_;
    std::string serviceName_;
    int32_t handle_ = kNoHandler;
    bool connected_ = false;
    KvConnParams params_ {};
    int32_t userId_ = -1;
    ConnectCallback callback_;
    bool callbackPending_ = false;
    std::string userName_;
    std::string password_;
    std::string databaseName_;
    std::string code_;
    DbDescMap descMap_;
    DbDesc systemDesc_;
    RdmTable userTable_;
    std::map<int32_t, std::string> texts_;
    std::optional<KvScrambler> scrambler_;
    RefusalReporter reporter_;
    int32_t lastRefusal_ = -1;
    // The dialog of the Login running on this object (owned by that call), or null.
    TRdmLogin* dialog_ = nullptr;
};
