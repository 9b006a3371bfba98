// Writing round-trip documents back to their files: QuillfernDocument.save
// (a method of the document type) and the module functions dump_includes and
// dump_includes_map (entry_points.hpp). Every text is rendered first, under
// the document's shared borrow with the lock held; the borrow is then
// released and the files are written as one unit (support/atomic_file.hpp)
// with the lock released, so that other threads can edit meanwhile. An edit
// made then is not in the files written, and is written by the next save.
#pragma once
#include "ffi/py.hpp"

namespace qf::py {

// save($self, path=None): the list of paths written.
PyObject* document_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// _set_replace_step_hook(fn, /), test support, not exported in __all__:
// fn(step, temporary_path) is called before each step of every file
// replacement (step: "create", "chmod", "write", "sync", "close", "rename",
// "sync_dir" or "unlink"); a non-zero int it returns fails the step with
// that errno. None removes the hook.
PyObject* set_replace_step_hook_entry(PyObject* module, PyObject* fn);

}  // namespace qf::py
