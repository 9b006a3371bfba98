/*
 * Turns a host value into a fresh YamlNode tree for assignment into a round-trip document.
 * python_to_node calls convert, which runs convert_level under ensure_stack. convert_level tries
 * its rules in a fixed order and recurses into list items and dict keys and values at depth + 1.
 * Hard failures set a host exception and throw ErrorAlreadySet, while recoverable host errors
 * inside a rule are cleared so the next rule gets its turn. Strings take their quoting style from
 * scalar_style_for_assigned_str.
 */
#include "ffi/convert/to_node.hpp"

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "encode/scalar_safety.hpp"
#include "encode/scalar_text.hpp"
#include "ffi/errors.hpp"
#include "ffi/frame.hpp"
#include "ffi/pyref.hpp"
#include "resolver/timestamp.hpp"
#include "support/stack_guard.hpp"

namespace qf::py {

namespace {

// Used whenever a host exception is already pending, so the host-call frame can raise it.
[[noreturn]] void throw_pending() { throw ErrorAlreadySet{}; }

YamlNode plain_scalar(std::string text) { return YamlNode::scalar(std::move(text), ScalarStyle::Plain); }

// numpy.bool_ (and numpy.bool on numpy 2) by name, without importing numpy.
bool is_numpy_bool(PyObject* value) {
  PyTypeObject* tp = Py_TYPE(value);
  std::string_view name = tp->tp_name;  // "numpy.bool" / "numpy.bool_" for heap types is the qualified name
  // The qualified name is checked first. Only a bare "bool_" or "bool" falls back to reading
  // __module__.
  if (name != "numpy.bool_" && name != "numpy.bool") {
    // Heap types may report only the bare name; check __module__ then.
    if (name != "bool_" && name != "bool") return false;
    PyRef mod = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__"));
    if (!mod) {
      PyErr_Clear();
      return false;
    }
    // A missing or non-string __module__ clears the error and reports not-numpy instead of
    // raising.
    const char* m = PyUnicode_Check(mod.get()) ? PyUnicode_AsUTF8(mod.get()) : nullptr;
    if (!m) {
      PyErr_Clear();
      return false;
    }
    return std::string_view(m) == "numpy";
  }
  return true;
}

[[noreturn]] void cannot_convert(PyObject* value) {
  PyRef r = PyRef::steal(PyObject_Repr(value));
  // If repr itself fails, its exception propagates in place of the TypeError.
  if (!r) throw_pending();
  PyErr_Format(PyExc_TypeError, "cannot convert %U to a YAML node", r.get());
  throw_pending();
}

YamlNode convert(PyObject* value, const ToNodeSettings& s, uint32_t depth);

YamlNode convert_level(PyObject* value, const ToNodeSettings& s, uint32_t depth) {
  // Checked first, so a list that contains itself fails at depth 1000 instead of recursing on. A
  // root is converted at depth 0.
  if (depth > kMaxAssignDepth) {
    PyErr_SetString(PyExc_ValueError, "value is too deeply nested to assign (possible self-reference)");
    throw_pending();
  }
  // None
  if (value == Py_None) {
    YamlNode n;
    n.kind = NodeKind::Null;
    n.synthetic = true;
    return n;
  }
  // Booleans: the host's own, or numpy's, through their truth value.
  if (PyBool_Check(value)) return plain_scalar(value == Py_True ? "true" : "false");
  if (is_numpy_bool(value)) {
    int t = PyObject_IsTrue(value);
    // If the truth test fails, the error is cleared and the later rules are tried.
    if (t >= 0) return plain_scalar(t ? "true" : "false");
    keep_memory_error();
    PyErr_Clear();
  }
  // Integers: anything with an index conversion. One too wide for 64 bits
  // is written with all its digits (never through a double).
  if (PyLong_Check(value) || PyIndex_Check(value)) {
    PyRef i = PyRef::steal(PyNumber_Index(value));
    if (i) {
      int overflow = 0;
      // 2**64 sets overflow and is written through str as all its digits, never through a double.
      long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
      // A result of -1 is a failure only when an exception is set; a real -1 passes.
      if (!(v == -1 && PyErr_Occurred())) {
        if (!overflow) {
          std::string text;
          append_int64(text, v);
          return plain_scalar(std::move(text));
        }
        PyRef digits = PyRef::steal(PyObject_Str(i.get()));
        if (digits) {
          Py_ssize_t n = 0;
          const char* d = PyUnicode_AsUTF8AndSize(digits.get(), &n);
          if (d) return plain_scalar(std::string(d, size_t(n)));
        }
      }
    }
    // Any failure in this rule is cleared so the float rule is tried next.
    keep_memory_error();
    PyErr_Clear();
  }
  // Floats, and anything with a float conversion (Decimal).
  if (PyFloat_Check(value)) return plain_scalar(format_yaml_float(PyFloat_AS_DOUBLE(value)));
  // Types with only an index conversion are included too, so an integer-like value that failed
  // above still gets a float attempt.
  if (PyNumberMethods* nm = Py_TYPE(value)->tp_as_number; nm && (nm->nb_float || nm->nb_index)) {
    double d = PyFloat_AsDouble(value);
    if (!(d == -1.0 && PyErr_Occurred())) return plain_scalar(format_yaml_float(d));
    keep_memory_error();
    PyErr_Clear();
  }
  // Strings that encode as UTF-8 (no lone surrogates).
  if (PyUnicode_Check(value)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(value, &n);
    if (p) {
      std::string_view text(p, size_t(n));
      return YamlNode::scalar(std::string(text),
                              scalar_style_for_assigned_str(text, s.prefer_double_quotes, s.mode, s.timestamps));
    }
    keep_memory_error();
    PyErr_Clear();
    // A string that cannot be encoded, such as one with lone surrogates, goes straight to
    // TypeError.
    cannot_convert(value);
  }
  // Lists: the items are held while converting, so host code run by a
  // conversion (__index__, __float__) cannot pull one out from under us.
  if (PyList_Check(value)) {
    std::vector<PyRef> items;
    Py_ssize_t count = PyList_GET_SIZE(value);
    items.reserve(size_t(count));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) items.push_back(PyRef::borrow(PyList_GET_ITEM(value, i)));
    YamlNode seq = YamlNode::sequence();
    seq.items.reserve(items.size());
    for (const PyRef& item : items) seq.items.push_back(convert(item.get(), s, depth + 1));
    return seq;
  }
  if (PyDict_Check(value)) {
    std::vector<std::pair<PyRef, PyRef>> entries;
    entries.reserve(size_t(PyDict_Size(value)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(value, &pos, &k, &v)) entries.emplace_back(PyRef::borrow(k), PyRef::borrow(v));
    YamlNode map = YamlNode::mapping();
    map.pairs.reserve(entries.size());
    for (const auto& [key, val] : entries) {
      // The key is converted before its value, in dict order.
      YamlNode kn = convert(key.get(), s, depth + 1);
      YamlNode vn = convert(val.get(), s, depth + 1);
      map.pairs.push_back(MappingEntry{std::move(kn), std::move(vn)});
    }
    return map;
  }
  // Any type matched by no rule becomes a TypeError.
  cannot_convert(value);
}

YamlNode convert(PyObject* value, const ToNodeSettings& s, uint32_t depth) {
  // ensure_stack checks the remaining stack at each level of recursion.
  return ensure_stack([&]() { return convert_level(value, s, depth); });
}

}  // namespace

ScalarStyle scalar_style_for_assigned_str(std::string_view text, bool prefer_double_quotes, ResolverMode mode,
                                          bool timestamps) {
  // Plain is kept only when the text needs no quotes and, with timestamps on, does not parse as
  // one. "2001-12-14" is quoted in that case.
  if (!needs_quotes(text, mode) && !(timestamps && parse_timestamp(text))) return ScalarStyle::Plain;
  if (prefer_double_quotes) return ScalarStyle::DoubleQuoted;
  // A single quote in the text always forces double quotes.
  if (text.find('\'') != std::string_view::npos) return ScalarStyle::DoubleQuoted;
  // Single quotes are used only for single-line printable text that needs nothing only double
  // quotes can express.
  return is_single_line_printable(text) && !double_quotes_only(text, mode) ? ScalarStyle::SingleQuoted
                                                                           : ScalarStyle::DoubleQuoted;
}

YamlNode python_to_node(PyObject* value, const ToNodeSettings& settings, uint32_t depth) {
  // depth is nonzero when the value goes below a root, leaving it fewer levels before the limit.
  return convert(value, settings, depth);
}

}  // namespace qf::py
