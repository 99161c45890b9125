#pragma once

#include <filesystem>
#include <string>

namespace kvotest {

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Folder for files a test keeps for people to look at (screenshots): $KVO_TEST_OUT or
// the temporary folder.
std::filesystem::path ArtefactDir();

} // namespace kvotest
