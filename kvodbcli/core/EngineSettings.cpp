/*
 * Turns environment variables into the engine's settings value; the form without parameters does
 * the same reading on the process's own environment and file system.
 */
#include "kvodbcli/core/EngineSettings.h"

#include "platform/Environment.h"
#include "platform/FileSystem.h"

namespace kvodb {

EngineSettings EngineSettings::FromEnvironment(const kvoplatform::Environment& env, kvoplatform::FileSystem& fs)
{
    EngineSettings s;
    s.serverRoot = env.GetOr("KVODB_ROOT", kDefaultServerRoot);
    s.scrambler.key = env.GetOr("KVODB_SCRAMBLER_KEY", "");
    s.scrambler.file = env.GetOr("KVODB_SCRAMBLER_KEY_FILE", kDefaultScramblerKeyFile);
    const std::string tmp = env.GetOr("TMPDIR", "");
    kvoplatform::FileStat st;
    // A TMPDIR that cannot be examined or is no folder leaves the default in place.
    if (!tmp.empty() && fs.Stat(tmp, st) == 0 && st.type == kvoplatform::FileType::Directory)
        s.tempFolder = tmp;
    return s;
}

EngineSettings EngineSettings::FromEnvironment()
{
    return FromEnvironment(kvoplatform::DefaultEnvironment(), kvoplatform::DefaultFileSystem());
}

} // namespace kvodb
