#pragma once

#include <cstddef>
#include <cstdint>

namespace kvoutils {

struct KvoCatalogueEntry {
    uint16_t number;
    const char* text;
};

// The built-in catalogue, sorted by number, texts in UTF-8.
extern const KvoCatalogueEntry kCatalogue[];
extern const std::size_t kCatalogueSize;

} // namespace kvoutils
