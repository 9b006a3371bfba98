// Host modules imported from inside a call.
//
// Once the interpreter is finalizing, no thread but the finalizing one runs
// again, and another may have been stopped halfway through an import, holding
// that module's lock (or the import machinery's) for ever: importing then
// could wait for it without end. So a call made while finalizing never
// imports: it takes a module only when it is already imported in full.
#pragma once
#include "ffi/py.hpp"

namespace qf::py {

// The module `name`, imported if needed (only if already imported in full
// while the interpreter is finalizing): a new reference, or nullptr with an
// exception set.
PyObject* import_module(const char* name) noexcept;

// The module `name` when it is already imported in full: a new reference, or
// nullptr with no exception set. Never imports and never waits.
PyObject* imported_module(const char* name) noexcept;

}  // namespace qf::py
