// The objects a document hands out for what its !secret and !env_var nodes
// read: one object per reading, the same on every read (to_dict(), a view's
// values, a node's value). So a value found in an assigned value that *is*
// such an object is that reading, moved or copied by the user, and a value
// that only equals it (typed, parsed, rebuilt) is not.
//
// Objects the interpreter shares by value (None, booleans, small integers,
// the empty string) tell nothing by identity and are not kept; a string
// reading is always an object of its own, one character long included.
//
// Readings are numbered at load (YamlNode::reading_number); copies of a node
// carry its number, as they read the same through the same directive. An
// entry remembers what its node read it from (kind, style, tag, text), so a
// node changed in place since reads anew, and the directive as a copy
// writes it, so a reading moved out of a section assigned earlier is still
// known. Entries live as long as the document: at most one per node
// numbered at load.
//
// Runs with the interpreter lock held (attached, on free-threaded builds,
// where a mutex guards the tables).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ffi/py.hpp"
#include "ffi/pyref.hpp"
#include "roundtrip/ast.hpp"
#include "roundtrip/document.hpp"

#ifdef Py_GIL_DISABLED
#include <mutex>
#endif

namespace qf::py {

class ReadingObjects {
 public:
  explicit ReadingObjects(uint32_t count) : entries_(count) {}
  ReadingObjects(const ReadingObjects&) = delete;
  ReadingObjects& operator=(const ReadingObjects&) = delete;

  // The object for `made`, what numbered node `n` reads as freshly made (a
  // new reference, stolen): the one handed out before while `n` still reads
  // as it did, else `made` (a string copied to an object of its own) kept
  // for the next reads. A new reference, or nullptr with the host exception
  // set (`made` null included).
  PyObject* hand_out(const YamlNode& n, PyObject* made);

  // The reading number `o` was handed out for; 0 when none.
  uint32_t number_of(PyObject* o) const;
  // Whether numbered node `n` reads as the object handed out for its number.
  bool reads_handed_out(const YamlNode& n) const;
  // Whether any object was handed out.
  bool any() const;
  // The directive node handed out under `number` (a copy of it sharing its
  // record, which a placed copy writes without anchor and comments),
  // whether or not its node still stands; nullptr when none was.
  const YamlNode* directive(uint32_t number) const;

 private:
  struct Entry {
    PyRef object;
    NodeKind kind = NodeKind::Null;
    ScalarStyle style = ScalarStyle::Plain;
    std::optional<std::string> tag;
    std::string text;
    std::shared_ptr<const YamlNode> directive;  // read without a lock once set
  };
  static bool reads_as(const Entry& e, const YamlNode& n);

  std::vector<Entry> entries_;                     // by number - 1
  std::unordered_map<PyObject*, uint32_t> numbers_;  // object -> its number
  size_t kept_ = 0;
#ifdef Py_GIL_DISABLED
  mutable std::mutex mu_;
#endif
};

// Numbers the !secret and !env_var nodes of `d` that read a scalar and
// gives it their table. Called once, before the document is handed out.
void number_readings(RoundTripDocument& d);

// The table of `d`, or nullptr when it has none.
inline ReadingObjects* reading_objects(const RoundTripDocument& d) {
  return static_cast<ReadingObjects*>(d.host_readings.get());
}

}  // namespace qf::py
