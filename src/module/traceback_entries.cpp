#include "module/traceback_entries.hpp"

#include <frameobject.h>

#include "module/code_object_cache.hpp"
#include "module/module_state.hpp"
#include "module/owned_ref.hpp"
#include "module/pending_exception.hpp"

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
    OwnedRef frame = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        thread_state, code.get().as<PyCodeObject>(), module_state.module_dictionary, nullptr)));
    if (!frame) {
        PyErr_Clear();
        reported.restore();
        return;
    }
    reported.restore_keeping_copy();
    if (PyTraceBack_Here(frame.get().as<PyFrameObject>()) < 0) {
        PyErr_Clear();
        reported.restore();
    }
}
