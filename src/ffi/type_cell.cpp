/*
 * Builds a Python type object from a spec once and hands it out from then on. TypeCell::get stores
 * the first type created into an atomic cell, and a thread that loses the race to store drops its
 * own copy. A spec whose name has no dot is built inside warnings.catch_warnings with only the
 * interpreter's missing-module DeprecationWarning ignored. TypeCell::require turns a failed
 * creation into an InternalError.
 */
#include "ffi/type_cell.hpp"

#include <atomic>
#include <cstring>
#include <string>

#include "ffi/imports.hpp"
#include "ffi/pyref.hpp"
#include "support/internal_error.hpp"

namespace qf::py {

namespace {

// A type whose name has no module part makes the interpreter warn with a
// DeprecationWarning (an error under -W error). Silence exactly that warning
// while the type is built.
PyObject* create_quietly(PyType_Spec* spec, PyObject* bases) {
  // A dotted name has a module part, so no warning is raised and no filter is needed.
  if (std::strchr(spec->name, '.')) return PyType_FromSpecWithBases(spec, bases);
  PyRef warnings = PyRef::steal(import_module("warnings"));
  if (!warnings) return nullptr;
  PyRef cm = PyRef::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!cm) return nullptr;
  PyRef entered = PyRef::steal(PyObject_CallMethod(cm.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  std::string pattern = std::string("builtin type ") + spec->name + " has no __module__ attribute";
  PyRef filt = PyRef::steal(PyObject_CallMethod(warnings.get(), "filterwarnings", "ssO", "ignore",
                                                pattern.c_str(), PyExc_DeprecationWarning));
  PyObject* type = filt ? PyType_FromSpecWithBases(spec, bases) : nullptr;
  // The creation error, if any, is held aside while __exit__ runs, so the exit call cannot clear
  // or replace it; it is put back afterwards.
  PyObject* pending = take_raised_exception();
  PyRef exited = PyRef::steal(PyObject_CallMethod(cm.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!exited) {
    Py_XDECREF(pending);
    Py_XDECREF(type);
    return nullptr;
  }
  restore_raised_exception(pending);
  return type;
}

}  // namespace

PyTypeObject* TypeCell::get() noexcept {
  auto* cell = &type_;
  // Fast path: once a type is stored, every later call returns it without building anything.
  if (PyTypeObject* t = cell->load(std::memory_order_acquire)) return t;
  PyObject* bases = base_ ? reinterpret_cast<PyObject*>(base_) : nullptr;
  PyObject* created = create_quietly(spec_, bases);
  if (!created) return nullptr;
  if (vectorcall_) reinterpret_cast<PyTypeObject*>(created)->tp_vectorcall = vectorcall_;
  PyTypeObject* expected = nullptr;
  // Two threads may both build a type; only the first store wins, and the loser returns the
  // winner's type after dropping its own.
  if (!cell->compare_exchange_strong(expected, reinterpret_cast<PyTypeObject*>(created), std::memory_order_acq_rel)) {
    Py_DECREF(created);  // another thread stored one first
    return expected;
  }
  return reinterpret_cast<PyTypeObject*>(created);
}

PyTypeObject* TypeCell::require() {
  if (PyTypeObject* t = get()) return t;
  // The creation error is reported as unraisable before the C++ exception replaces it, so its text
  // is not lost.
  PyErr_WriteUnraisable(nullptr);
  const char* name = std::strrchr(spec_->name, '.');
  name = name ? name + 1 : spec_->name;
  throw InternalError(std::string("failed to create type object for `") + name + "`");
}

}  // namespace qf::py
