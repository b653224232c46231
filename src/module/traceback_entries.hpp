// Traceback entries for failures inside the module's functions, whose
// bodies are compiled C++ and so leave no interpreted frame of their own.
#pragma once

#include <cstdint>

#include "module/python.hpp"

#include <frameobject.h>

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

// Adds one entry for function_name at source_line of file_name in front of
// the pending exception's traceback. The exception must be set; it keeps its
// type and value. If the code object cannot be made, the exception of that
// failure (a MemoryError) replaces the pending one and no entry is added.
void add_traceback_entry(const char* function_name, std::int32_t source_line,
                         const char* file_name);
