#include "module/code_object_cache.hpp"

#include <cstddef>

CodeObjectCache code_object_cache = {0, 0, nullptr};

namespace {

constexpr std::int32_t cache_growth = 64;

}  // namespace

std::int32_t code_object_cache_search(const CodeObjectCache& cache, std::int32_t key)
{
    const std::int32_t count = cache.entry_count;
    // Keys mostly arrive in ascending order: one comparison places them at the end.
    if (count > 0 && key > cache.entries[count - 1].key) {
        return count;
    }
    std::int32_t lower = 0;
    std::int32_t upper = count;
    std::int32_t middle = 0;
    while (lower < upper) {
        middle = lower + (upper - lower) / 2;
        const std::int32_t middle_key = cache.entries[middle].key;
        if (key < middle_key) {
            upper = middle;
        } else if (key > middle_key) {
            lower = middle + 1;
        } else {
            return middle;
        }
    }
    if (count == 0) {
        return 0;
    }
    return key <= cache.entries[middle].key ? middle : middle + 1;
}

void code_object_cache_insert(CodeObjectCache& cache, PyObject* code, std::int32_t key)
{
    if (cache.entries == nullptr) {
        auto* entries = static_cast<CodeObjectCacheEntry*>(
            PyMem_Malloc(sizeof(CodeObjectCacheEntry) * static_cast<std::size_t>(cache_growth)));
        if (entries == nullptr) {
            return;
        }
        Py_INCREF(code);
        entries[0].code = code;
        entries[0].key = key;
        cache.entries = entries;
        cache.capacity = cache_growth;
        cache.entry_count = 1;
        return;
    }
    // A key is never entered twice: one already held has its code object
    // replaced. The caller's own search is not trusted for that: an allocator
    // hook may run code while the caller makes its code object, and the test
    // hooks enter keys directly.
    const std::int32_t position = code_object_cache_search(cache, key);
    if (position < cache.entry_count && cache.entries[position].key == key) {
        Py_INCREF(code);
        Py_SETREF(cache.entries[position].code, code);
        return;
    }
    if (cache.entry_count == cache.capacity) {
        const std::int32_t new_capacity = cache.capacity + cache_growth;
        auto* entries = static_cast<CodeObjectCacheEntry*>(PyMem_Realloc(
            cache.entries, sizeof(CodeObjectCacheEntry) * static_cast<std::size_t>(new_capacity)));
        if (entries == nullptr) {
            return;
        }
        cache.entries = entries;
        cache.capacity = new_capacity;
    }
    for (std::int32_t i = cache.entry_count; i > position; --i) {
        cache.entries[i] = cache.entries[i - 1];
    }
    Py_INCREF(code);
    cache.entries[position].code = code;
    cache.entries[position].key = key;
    cache.entry_count += 1;
}
