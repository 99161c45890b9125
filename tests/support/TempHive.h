#pragma once

// Throwaway hives for tests: in memory, or a hive file in a fresh temporary folder, with
// helpers that seed connections and look at what was stored.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "support/TempDir.h"

namespace kvotest {

enum class HiveKind { Memory, File };

// "Memory" or "File", for parameterised test names.
std::string HiveKindName(HiveKind kind);

// The stored values of one connection.
struct TestConnection {
    std::string name;
    std::string service;
    std::string server;
    std::string defaultuser;
    std::string openmode;
    uint32_t useblob = 0;
    uint32_t uselock = 0;
    uint32_t enableevents = 0;
    int32_t timeout = 0;
    uint32_t regdbpages = 0;
    uint32_t regowlpages = 0;
};

// "software\kvdbclients\<name>"
std::string ConnectionKey(std::string_view name);
// The data of a text value: the text and its terminating zero.
std::string TextData(std::string_view text);

class TempHive {
public:
    // A File hive is "<temporary folder>/etc/kvo/hklm.reg", not created until written; fs
    // (which must outlive the hive) replaces the real file system.
    explicit TempHive(HiveKind kind = HiveKind::File, kvoplatform::FileSystem* fs = nullptr);
    TempHive(HiveKind kind, std::initializer_list<TestConnection> connections);

    HiveKind Kind() const { return kind_; }
    kvoplatform::Registry& Registry() const { return *registry_; }
    const std::shared_ptr<kvoplatform::Registry>& RegistryPtr() const { return registry_; }
    // The hive file and the temporary folder (empty paths for a memory hive).
    const std::filesystem::path& Path() const { return path_; }
    const std::filesystem::path& Dir() const { return dir_.Path(); }

    // Replaces the whole hive by a .reg text, bypassing the seam (a file is replaced by
    // rename, as an editor would save it). A memory hive requires a text that parses.
    void Load(std::string_view regText);
    // The stored hive: the file's bytes ("" when missing), or a memory hive as .reg text.
    std::string Text() const;

    // Through the seam; a failure throws std::runtime_error, so that no test runs on a
    // half-seeded hive.
    void SetValue(std::string_view keyPath, std::string_view name, uint32_t type, std::string_view data);
    void SetText(std::string_view keyPath, std::string_view name, std::string_view text);
    void SetDword(std::string_view keyPath, std::string_view name, uint32_t value);
    void AddConnection(const TestConnection& c);
    bool HasKey(std::string_view keyPath) const;
    // Type and data of a stored value; false when it or its key is missing.
    bool GetValue(std::string_view keyPath, std::string_view name, uint32_t& type, std::string& data) const;

private:
    HiveKind kind_;
    TempDir dir_;
    std::filesystem::path path_;
    std::shared_ptr<kvoplatform::Registry> registry_;
};

} // namespace kvotest
