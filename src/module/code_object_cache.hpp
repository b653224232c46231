// The cache of the code objects that traceback entries carry, one per
// source line. Its own header: traceback_entries.cpp and the test-hooks
// module, which fills and reads it directly, are its only users.
#pragma once

#include <cstdint>

#include "module/python.hpp"

struct CodeObjectCacheEntry {
    PyObject* code;    // a reference of the cache's own
    std::int32_t key;  // the source line
};

// Code objects of traceback entries, one per source line, kept for the life
// of the process. The first entry_count entries are in strictly ascending
// order of key.
struct CodeObjectCache {
    std::int32_t entry_count;
    std::int32_t capacity;
    CodeObjectCacheEntry* entries;
};

extern CodeObjectCache code_object_cache;

// Position of the first entry whose key is not less than key, or entry_count.
std::int32_t code_object_cache_search(const CodeObjectCache& cache, std::int32_t key);

// Caches code (borrowed; the cache takes its own reference) under key,
// replacing the code object of an entry that already has that key. When the
// array cannot be allocated or grown, the cache is left unchanged.
void code_object_cache_insert(CodeObjectCache& cache, PyObject* code, std::int32_t key);
