#pragma once

// The connection object. So far it carries the settings store: the named connections kept
// as keys below "software\kvdbclients\" of the local-machine hive, one value per parameter.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "KvoCliStl/KvConnParams.h"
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

class KvConn {
public:
    // The prefix to which a connection name is appended to give its key path.
    static constexpr std::string_view kBranchPrefix = "software\\kvdbclients\\";

    // On the process-wide registry (kvoplatform::DefaultRegistryPtr()) and the real host.
    KvConn();
    // On the given registry and host, which must outlive the object.
    explicit KvConn(
        kvoplatform::Registry& registry, kvoplatform::HostFacts& host = kvoplatform::DefaultHostFacts());
    explicit KvConn(std::shared_ptr<kvoplatform::Registry> registry,
        kvoplatform::HostFacts& host = kvoplatform::DefaultHostFacts());

    // ---- the settings store; none of these throws

    // Appends the name of every stored connection, in the registry's enumeration order
    // (sorted without regard to case); the list is not cleared. No branch: list unchanged.
    void ListConnections(StrVector& names) const;
    // Fills params from the connection's key: all 251 bytes are zeroed first; texts of 32
    // bytes or more and values of more than 260 bytes are ignored; the computer name, the
    // process id, size 251 and version 4 are filled in. Takes "service" as the service name
    // too. False (record all zero) when the key does not exist or the name is not valid.
    bool ReadParams(std::string name, KvConnParams& params);
    // Stores the ten values of params under the connection's key, creating it. True when
    // the key and its values were stored. An invalid name is refused (false, nothing
    // written).
    bool WriteParams(std::string name, const KvConnParams& params);
    // Deletes the connection's key; true when it was deleted. An invalid name is refused.
    bool DeleteParams(std::string name);
    // Changes some values of a stored connection, in one atomic change made to the newest
    // hive: `edit` gets the record as ReadParams fills it from the key at that moment,
    // changes it and returns the values to store (KvConnValue bits). Only those are written,
    // as WriteParams writes them; every other value of the key stays byte for byte as it is
    // stored. Nothing is written when the connection does not exist (NotFound, no key is
    // created), the name is invalid (InvalidArgument), or the hive cannot be read or
    // written (its status; GetRegistry().LastError() tells more).
    [[nodiscard]] kvoplatform::RegStatus UpdateParams(
        std::string name, const std::function<uint32_t(KvConnParams&)>& edit);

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

private:
    std::shared_ptr<kvoplatform::Registry> registry_;
    kvoplatform::HostFacts* host_;
    std::string serviceName_;
};
