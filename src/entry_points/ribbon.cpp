// ribbon(): the path of the package's ribbon document and its whole text,
// read afresh at every call inside a with block over the file.
//
// The body mirrors the source lines of its facts (ribbon.toml), from
// source_line::ribbon_file to source_line::ribbon_return, which its
// traceback entries report. ribbon_facts.hpp, which the build writes from
// those facts, declares the body and make_ribbon_constants and defines its
// record and ribbon_entry_point.
#include "entry_points/ribbon_facts.hpp"
#include "module/calls.hpp"
#include "module/module_state.hpp"
#include "module/name_resolution.hpp"
#include "module/traceback_entries.hpp"
#include "module/with_block.hpp"

namespace {

int make_ribbon_constants()
{
    return store_state_field(ribbon_record.constants.items[constants::none_triple],
                             OwnedRef::steal(PyTuple_Pack(3, Py_None, Py_None, Py_None)));
}

PyObject* string(strings::Index index)
{
    return ribbon_record.strings.items[index];  // borrowed
}

NameCacheSite& site(sites::Index index)
{
    return ribbon_record.sites.items[index];
}

void add_ribbon_traceback_entry(std::int32_t source_line)
{
    add_entry_point_traceback_entry(ribbon_entry_point, source_line);
}

// os.path.<name>, with os read through os_site and the two attributes
// through their sites. Null on failure.
OwnedRef os_path_function(NameCacheSite& os_site, NameCacheSite& path_site, PyObject* name,
                          NameCacheSite& name_site)
{
    OwnedRef os = lookup_module_global(module_state.strings.os, os_site);
    if (!os) {
        return os;
    }
    OwnedRef path = get_attribute_at(os.get(), string(strings::path), path_site);
    os.reset();
    if (!path) {
        return path;
    }
    return get_attribute_at(path.get(), name, name_site);
}

// source_line::ribbon_file: os.path.join(os.path.dirname(__file__), "ribbon", "ribbon.xml").
// thread: the running thread's state, which ribbon() fetches once for all
// its calls (calls.hpp's call_positional).
OwnedRef build_ribbon_file_path(PyThreadState* thread)
{
    OwnedRef join = os_path_function(site(sites::os_for_join), site(sites::path_for_join),
                                     string(strings::join), site(sites::join));
    if (!join) {
        return join;
    }
    OwnedRef dirname = os_path_function(site(sites::os_for_dirname), site(sites::path_for_dirname),
                                        string(strings::dirname), site(sites::dirname));
    if (!dirname) {
        return dirname;
    }
    OwnedRef module_file =
        lookup_module_global(string(strings::dunder_file), site(sites::dunder_file));
    if (!module_file) {
        return module_file;
    }
    PyObject* const dirname_arguments[] = {module_file.get()};
    OwnedRef directory = call_positional(thread, dirname.get(), dirname_arguments, 1);
    module_file.reset();
    dirname.reset();
    if (!directory) {
        return directory;
    }
    PyObject* const join_arguments[] = {directory.get(), string(strings::ribbon_folder),
                                        string(strings::ribbon_file_name)};
    OwnedRef ribbon_file = call_positional(thread, join.get(), join_arguments, 3);
    directory.reset();
    join.reset();
    return ribbon_file;
}

// source_line::with_open, entering the block: opens the file with the open
// of import time and enters the block over it. Returns fh with exit_method
// set, or null with nothing held.
OwnedRef enter_ribbon_file(PyThreadState* thread, PyObject* ribbon_file, OwnedRef& exit_method)
{
    PyObject* const open_arguments[] = {ribbon_file};
    OwnedRef file =
        call_positional(thread, ribbon_record.builtins.items[builtins::open], open_arguments, 1);
    if (!file) {
        return file;
    }
    return enter_with_block(std::move(file), string(strings::dunder_enter),
                            string(strings::dunder_exit), exit_method);
}

// source_line::read: fh.read().
OwnedRef read_whole(PyThreadState* thread, PyObject* fh)
{
    return call_method(thread, fh, string(strings::read));
}

// The block's exception branch, entered with the exception of
// source_line::read pending. Returns the line to fail at, with the exception
// that the caller is to receive pending; the caller's handled exception is
// back in place on every path.
std::int32_t exit_after_exception(OwnedRef exit_method)
{
    add_ribbon_traceback_entry(source_line::read);
    if (exit_with_block_exception(std::move(exit_method)) == ExitOutcome::propagated) {
        return source_line::with_open;
    }
    // Raised once the caller's handled exception is back, which becomes
    // its context, as the interpreter's would.
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%U' referenced before assignment",
                 string(strings::ribbon_xml));
    return source_line::ribbon_return;
}

PyObject* ribbon(PyObject* /*self*/, PyObject* /*unused*/)
{
    PyThreadState* const thread = current_thread_state();
    OwnedRef ribbon_file = build_ribbon_file_path(thread);
    if (!ribbon_file) {
        add_ribbon_traceback_entry(source_line::ribbon_file);
        return nullptr;
    }

    OwnedRef exit_method;
    OwnedRef fh = enter_ribbon_file(thread, ribbon_file.get(), exit_method);
    if (!fh) {
        add_ribbon_traceback_entry(source_line::with_open);
        return nullptr;
    }

    OwnedRef ribbon_xml = read_whole(thread, fh.get());
    if (!ribbon_xml) {
        add_ribbon_traceback_entry(exit_after_exception(std::move(exit_method)));
        return nullptr;
    }

    // The block's normal end.
    OwnedRef exit_result = call_with_tuple(thread, exit_method.get(),
                                           ribbon_record.constants.items[constants::none_triple]);
    exit_method.reset();
    if (!exit_result) {
        add_ribbon_traceback_entry(source_line::with_open);
        return nullptr;
    }
    exit_result.reset();

    OwnedRef result = OwnedRef::steal(PyTuple_New(2));
    if (!result) {
        add_ribbon_traceback_entry(source_line::ribbon_return);
        return nullptr;
    }
    PyTuple_SET_ITEM(result.get(), 0, ribbon_file.release());
    PyTuple_SET_ITEM(result.get(), 1, ribbon_xml.release());
    return result.release();
}

}  // namespace
