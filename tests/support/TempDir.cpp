/*
 * Makes and removes a folder for one test, and finds the shared folder for files that outlive it.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kvotest {

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvo-test-XXXXXX").string();
    // mkdtemp replaces the six X in the buffer itself, so tmpl then holds the real path.
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path ArtefactDir()
{
    const char* env = std::getenv("KVO_TEST_OUT");
    std::filesystem::path dir
        = env && *env ? env : std::filesystem::temp_directory_path() / "kvo-test-artefacts";
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace kvotest
