#include "ffi/imports.hpp"

#include "ffi/gil.hpp"
#include "ffi/pyref.hpp"

namespace qf::py {

namespace {

// Whether the module's import is still running (in any thread), read as the
// import system reads it: a `__spec__` whose `_initializing` is true.
bool still_importing(PyObject* mod) noexcept {
  PyObject* pending = take_raised_exception();
  bool importing = false;
  if (PyRef spec = PyRef::steal(PyObject_GetAttrString(mod, "__spec__")); spec && spec.get() != Py_None) {
    if (PyRef flag = PyRef::steal(PyObject_GetAttrString(spec.get(), "_initializing")))
      importing = PyObject_IsTrue(flag.get()) != 0;  // an error counts as still importing
  }
  PyErr_Clear();
  restore_raised_exception(pending);
  return importing;
}

}  // namespace

PyObject* imported_module(const char* name) noexcept {
  // sys.modules itself: the import functions would wait for a module whose
  // import is under way.
  PyObject* modules = PySys_GetObject("modules");  // borrowed; no exception when absent
  if (!modules || !PyDict_Check(modules)) return nullptr;
  PyRef mod = PyRef::borrow(PyDict_GetItemString(modules, name));  // errors are suppressed
  if (!mod || mod.get() == Py_None || still_importing(mod.get())) return nullptr;
  return mod.release();
}

PyObject* import_module(const char* name) noexcept {
  if (!interpreter_finalizing()) [[likely]]
    return PyImport_ImportModule(name);
  if (PyObject* mod = imported_module(name)) return mod;
  PyErr_Format(PyExc_ImportError, "module '%s' cannot be imported while the interpreter is finalizing", name);
  return nullptr;
}

}  // namespace qf::py
