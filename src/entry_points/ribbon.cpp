// ribbon(): the path of the package's ribbon document and its whole text,
// read afresh at every call inside a with block over the file.
//
// The body mirrors these source lines, which its traceback entries report:
//   35  ribbon_file = os.path.join(os.path.dirname(__file__), "ribbon", "ribbon.xml")
//   38  with open(ribbon_file) as fh:
//   39      ribbon_xml = fh.read()
//   42  return ribbon_file, ribbon_xml
#include <utility>

#include "../module/module_state.hpp"
#include "../module/name_resolution.hpp"
#include "../module/owned_ref.hpp"
#include "../module/traceback_entries.hpp"
#include "../module/truth_test.hpp"
#include "calls.hpp"
#include "entry_points.hpp"
#include "handled_exception.hpp"

namespace {

// One site per global read: the two reads of os do not share one.
GlobalLookupSite os_site_for_join = {0, nullptr};
GlobalLookupSite os_site_for_dirname = {0, nullptr};
GlobalLookupSite file_site = {0, nullptr};

// The same for the attribute reads: os.path and path.join, os.path and
// path.dirname.
ModuleAttributeSite path_site_for_join = {0, nullptr};
ModuleAttributeSite join_site = {0, nullptr};
ModuleAttributeSite path_site_for_dirname = {0, nullptr};
ModuleAttributeSite dirname_site = {0, nullptr};

void add_ribbon_traceback_entry(std::int32_t source_line)
{
    add_traceback_entry("mossgrove.pyxll.ribbon", source_line, source_path_text);
}

// os.path.<name>, with os read through os_site and the two attributes
// through their sites. New reference, or null.
PyObject* os_path_function(GlobalLookupSite& os_site, ModuleAttributeSite& path_site,
                           PyObject* name, ModuleAttributeSite& name_site)
{
    const StringConstants& strings = module_state.strings;
    OwnedRef os = OwnedRef::steal(lookup_module_global(strings.os, os_site));
    if (!os) {
        return nullptr;
    }
    OwnedRef path = OwnedRef::steal(get_attribute_at(os.get(), strings.path, path_site));
    os.reset();
    if (!path) {
        return nullptr;
    }
    return get_attribute_at(path.get(), name, name_site);
}

// Line 35: os.path.join(os.path.dirname(__file__), "ribbon", "ribbon.xml").
PyObject* build_ribbon_file_path()
{
    const StringConstants& strings = module_state.strings;
    OwnedRef join = OwnedRef::steal(
        os_path_function(os_site_for_join, path_site_for_join, strings.join, join_site));
    if (!join) {
        return nullptr;
    }
    OwnedRef dirname = OwnedRef::steal(
        os_path_function(os_site_for_dirname, path_site_for_dirname, strings.dirname, dirname_site));
    if (!dirname) {
        return nullptr;
    }
    OwnedRef module_file = OwnedRef::steal(lookup_module_global(strings.dunder_file, file_site));
    if (!module_file) {
        return nullptr;
    }
    PyObject* const dirname_arguments[] = {module_file.get()};
    OwnedRef directory = OwnedRef::steal(call_positional(dirname.get(), dirname_arguments, 1));
    module_file.reset();
    dirname.reset();
    if (!directory) {
        return nullptr;
    }
    PyObject* const join_arguments[] = {directory.get(), strings.ribbon, strings.ribbon_file_name};
    PyObject* ribbon_file = call_positional(join.get(), join_arguments, 3);
    directory.reset();
    join.reset();
    return ribbon_file;
}

// Line 38, entering the block: opens the file with the open of import time,
// looks up __exit__ then __enter__ on its type and calls __enter__. Returns
// fh with exit_method set, or null with nothing held.
PyObject* enter_ribbon_file(PyObject* ribbon_file, OwnedRef& exit_method)
{
    const StringConstants& strings = module_state.strings;
    PyObject* const open_arguments[] = {ribbon_file};
    OwnedRef file = OwnedRef::steal(call_positional(cached_open, open_arguments, 1));
    if (!file) {
        return nullptr;
    }
    OwnedRef exit = OwnedRef::steal(lookup_special_method(file.get(), strings.dunder_exit));
    if (!exit) {
        return nullptr;
    }
    OwnedRef fh = OwnedRef::steal(call_special_method(file.get(), strings.dunder_enter));
    file.reset();
    if (!fh) {
        return nullptr;  // __exit__ is released uncalled
    }
    exit_method = std::move(exit);
    return fh.release();
}

// Line 39: fh.read().
PyObject* read_whole(PyObject* fh)
{
    return call_method(fh, module_state.strings.read);
}

// Calls __exit__ with the block's exception (pending on entry) while that
// exception is the handled one. Returns 38 with the exception that the caller
// is to receive pending: the block's own when __exit__ lets it propagate, or
// the exit machinery's when that fails. Returns 42 with nothing pending when
// __exit__ suppressed it.
std::int32_t call_exit_with_block_exception(OwnedRef exit_method)
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    OwnedRef block_type = OwnedRef::steal(type);
    OwnedRef block_value = OwnedRef::steal(value);
    OwnedRef block_traceback = OwnedRef::steal(traceback);
    if (block_traceback && PyException_SetTraceback(value, traceback) < 0) {
        return 38;
    }
    HandledException::handle(value);

    OwnedRef exit_arguments = OwnedRef::steal(
        PyTuple_Pack(3, type, value, traceback != nullptr ? traceback : Py_None));
    if (!exit_arguments) {
        return 38;
    }
    OwnedRef exit_result =
        OwnedRef::steal(call_with_tuple(exit_method.get(), exit_arguments.get()));
    exit_method.reset();
    exit_arguments.reset();
    if (!exit_result) {
        return 38;
    }
    const int suppressed = truth_test(exit_result.get());
    exit_result.reset();
    if (suppressed < 0) {
        return 38;
    }
    if (!suppressed) {
        PyErr_Restore(block_type.release(), block_value.release(), block_traceback.release());
        return 38;
    }
    return 42;
}

// The block's exception branch, entered with the exception of line 39
// pending. Returns the line to fail at, with the exception that the caller
// is to receive pending; the caller's handled exception is back in place on
// every path.
std::int32_t exit_after_exception(OwnedRef exit_method)
{
    add_ribbon_traceback_entry(39);
    HandledException caller_handled = HandledException::save();
    const std::int32_t line = call_exit_with_block_exception(std::move(exit_method));
    caller_handled.restore();
    if (line == 42) {
        // Raised once the caller's handled exception is back, which becomes
        // its context, as the interpreter's would.
        PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment",
                     "ribbon_xml");
    }
    return line;
}

PyObject* ribbon(PyObject* /*self*/, PyObject* /*unused*/)
{
    OwnedRef ribbon_file = OwnedRef::steal(build_ribbon_file_path());
    if (!ribbon_file) {
        add_ribbon_traceback_entry(35);
        return nullptr;
    }

    OwnedRef exit_method;
    OwnedRef fh = OwnedRef::steal(enter_ribbon_file(ribbon_file.get(), exit_method));
    if (!fh) {
        add_ribbon_traceback_entry(38);
        return nullptr;
    }

    OwnedRef ribbon_xml = OwnedRef::steal(read_whole(fh.get()));
    if (!ribbon_xml) {
        add_ribbon_traceback_entry(exit_after_exception(std::move(exit_method)));
        return nullptr;
    }

    // The block's normal end.
    OwnedRef exit_result =
        OwnedRef::steal(call_with_tuple(exit_method.get(), module_state.none_triple));
    exit_method.reset();
    if (!exit_result) {
        add_ribbon_traceback_entry(38);
        return nullptr;
    }
    exit_result.reset();

    PyObject* result = PyTuple_New(2);
    if (result == nullptr) {
        add_ribbon_traceback_entry(42);
        return nullptr;
    }
    PyTuple_SET_ITEM(result, 0, ribbon_file.release());
    PyTuple_SET_ITEM(result, 1, ribbon_xml.release());
    return result;
}

}  // namespace

PyMethodDef ribbon_method_record = {
    "ribbon", ribbon, METH_NOARGS,
    "Return the ribbon xml documents.",
};
