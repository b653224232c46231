#include "module/traceback_entries.hpp"

#include <cstddef>

#include "module/module_state.hpp"
#include "module/owned_ref.hpp"
#include "module/pending_exception.hpp"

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
    // Searched again: code run while the code object was allocated may have
    // entered this key meanwhile, and a key is never entered twice.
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

namespace {

// A new reference to the cached code object for source_line, or null.
OwnedRef find_cached_code(std::int32_t source_line)
{
    if (code_object_cache.entries == nullptr) {
        return OwnedRef();
    }
    const std::int32_t position = code_object_cache_search(code_object_cache, source_line);
    if (position < code_object_cache.entry_count
        && code_object_cache.entries[position].key == source_line) {
        return OwnedRef::new_reference(code_object_cache.entries[position].code);
    }
    return OwnedRef();
}

}  // namespace

void add_traceback_entry(const char* function_name, std::int32_t source_line, const char* file_name)
{
    // Checked: without a thread state the interpreter stops with a fatal
    // error here rather than the frame being made for no thread.
    PyThreadState* thread_state = PyThreadState_Get();  // borrowed
    OwnedRef code = find_cached_code(source_line);
    if (!code) {
        // The code object is made with no exception pending, and the caller's
        // exception is put back only once it exists.
        PendingException reported = PendingException::fetch();
        code = OwnedRef::steal(
            reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_name, function_name, source_line)));
        if (!code) {
            return;  // the caller's exception is released; the MemoryError stands
        }
        reported.restore();
        code_object_cache_insert(code_object_cache, code.get(), source_line);
    }
    // The empty code object's line table maps all three of its instructions
    // to its first line, the source line, so the frame and the entry report it.
    // Making the frame or the entry can fail for lack of memory; the caller's
    // exception is then left as it was, without the entry.
    PendingException reported = PendingException::fetch();
    OwnedRef frame = OwnedRef::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(thread_state, reinterpret_cast<PyCodeObject*>(code.get()),
                    module_state.module_dictionary, nullptr)));
    if (!frame) {
        PyErr_Clear();
        reported.restore();
        return;
    }
    reported.restore_keeping_copy();
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) {
        PyErr_Clear();
        reported.restore();
    }
}
