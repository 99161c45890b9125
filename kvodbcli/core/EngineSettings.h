#pragma once

// What the engine takes from its surroundings: where named servers live, where the scrambler
// key comes from, where a blob stream keeps what outgrows memory. They are read in one place
// (FromEnvironment: the engine when it makes a handler, kvodb-admin when it starts) and passed
// on as values; nothing below reads the environment.

#include <string>

#include "kvodbcli/catalogue/KvScrambler.h"
#include "kvodbcli/catalogue/KvServer.h"

namespace kvoplatform {
class Environment;
class FileSystem;
}

namespace kvodb {

inline constexpr const char* kDefaultTempFolder = "/tmp";

struct EngineSettings {
    // The folder of servers named without a path: KVODB_ROOT.
    std::string serverRoot = kDefaultServerRoot;
    // KVODB_SCRAMBLER_KEY, KVODB_SCRAMBLER_KEY_FILE.
    ScramblerKeySource scrambler;
    // A blob stream's temporary files: TMPDIR when it names a folder.
    std::string tempFolder = kDefaultTempFolder;

    // The settings of the environment; a variable that is unset or empty leaves the default.
    [[nodiscard]] static EngineSettings FromEnvironment(
        const kvoplatform::Environment& env, kvoplatform::FileSystem& fs);
    // Of the process's environment and file system.
    [[nodiscard]] static EngineSettings FromEnvironment();
};

} // namespace kvodb
