// What changes from one host value to another, as an edit script.
//
// Two values read from a document (dicts, lists, scalars) are compared part
// by part: a part the same in both is kept, a dict or list given as a dict
// or list is descended into, anything else is replaced. Inside a dict each
// new entry comes from the old entry of its key; inside a list each new item
// from an old item equal to it (the nearest in order first, wherever it
// moved), else from an old item left between the same kept neighbours. Old
// parts nothing comes from are deleted.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "ffi/pyref.hpp"

namespace qf::py {

// Two host values are the same value: equal, and of the same type part by
// part (True is not 1, 2 is not 2.0, also as dict keys); floats by value
// and sign, every NaN alike. Dict order plays no part. Throws
// ErrorAlreadySet where host code raises (a user's __eq__ or __hash__, a
// MemoryError, a RecursionError on a value nested too deep): an error is
// never taken for "not the same".
bool same_host_value(PyObject* a, PyObject* b);

struct ValueDiff {
  enum class Kind : uint8_t {
    Same,     // the old value as it is
    Replace,  // the new value in its place
    Edit,     // a dict or list given as one: `children`
  };
  static constexpr size_t kInserted = std::numeric_limits<size_t>::max();
  struct Child;

  Kind kind = Kind::Same;
  // One per part of the new value, in its order (a dict's entries, a list's
  // items): the old part it comes from (its place in the old dict's order
  // or list), compared as `diff`; kInserted for a new part. An entry may
  // come from an old entry of another key whose value is the same (a key
  // renamed).
  std::vector<Child> children;

  bool same() const { return kind == Kind::Same; }
};

struct ValueDiff::Child {
  size_t from = kInserted;
  bool renamed = false;  // a dict entry from an old entry of another key
  bool wraps = false;    // a new list item holding an old item whole, one level deeper
  // For an item that wraps, the old item's place (kNoPlace: none kept).
  static constexpr uint32_t kNoPlace = std::numeric_limits<uint32_t>::max();
  uint32_t wrapped = kNoPlace;
  ValueDiff diff;
  // A dict entry's old and new values, where a value changed; for an item
  // that wraps, the new one's part that holds the old item (new_part).
  PyRef old_part, new_part;
};

class ReadingObjects;

// The script that makes `value` of `old`. Throws ErrorAlreadySet where host
// code raises (a hash, a comparison; see same_host_value). Of equal old parts a new part may come from,
// the very object is the one it comes from: a directive's reading is the
// same object on every read, so the item or entry the user moved or kept is
// told from an equal one they removed. With `readings` (the document's
// objects for them), of list items the same as one old item the one that
// holds more of the very readings the old one holds comes from it, at any
// depth: an equal copy the user typed beside the item they kept is theirs.
ValueDiff diff_values(PyObject* old, PyObject* value, const ReadingObjects* readings = nullptr);

// Whether the script keeps any part of the old value, at any depth.
bool keeps_any(const ValueDiff& d);

// The longest run of `js` (old places, kInserted for none) that grows, as a
// mark per entry.
std::vector<char> increasing_run(const std::vector<size_t>& js);

// The script as host objects, for tests: "same", "replace", or
// ("edit", [(from or None, child script), ...]).
PyObject* value_diff_to_python(const ValueDiff& d);
// _value_diff(old, new): the script of diff_values, for tests.
PyObject* value_diff_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace qf::py
