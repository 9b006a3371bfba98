#include "ffi/convert/reading_objects.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "roundtrip/walk.hpp"

namespace qf::py {

namespace {

#ifdef Py_GIL_DISABLED
using Lock = std::lock_guard<std::mutex>;
#define QF_READINGS_LOCK(m) Lock qf_readings_lock(m)
#else
#define QF_READINGS_LOCK(m) (void)0
#endif

// `o` (held by the caller alone, when it was made for this read) as an
// object no one else holds, where identity can tell it: `o` or a copy of it;
// an empty PyRef where the type is shared by value (None, booleans, small
// integers, the empty string) or not one a reading keeps.
PyRef own_object(PyRef& o) {
  PyObject* p = o.get();
  if (PyUnicode_CheckExact(p)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    if (n == 0) return PyRef();
    // A one-character string may be the interpreter's cached one.
    if (Py_REFCNT(p) == 1 && !PyUnicode_CHECK_INTERNED(p)) return std::move(o);
    PyRef copy = PyRef::steal(PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(p)));
    if (!copy || PyUnicode_CopyCharacters(copy.get(), 0, p, 0, n) < 0) return PyRef();
    return copy;
  }
  if ((PyLong_CheckExact(p) || PyFloat_CheckExact(p)) && Py_REFCNT(p) == 1) return std::move(o);
  return PyRef();
}

bool is_reading_directive(const YamlNode& n) {
  if (!n.has_extra() || !n.source() || n.is_collection() || n.is_alias()) return false;
  const std::string& tag = n.source()->tag;
  return tag == "!secret" || tag == "!env_var";
}

}  // namespace

bool ReadingObjects::reads_as(const Entry& e, const YamlNode& n) {
  return e.object && e.kind == n.kind && e.style == n.scalar_style && e.tag == n.tag() &&
         std::string_view(e.text) == std::string_view(n.text);
}

PyObject* ReadingObjects::hand_out(const YamlNode& n, PyObject* made) {
  if (!made) return nullptr;
  PyRef fresh = PyRef::steal(made);
  const uint32_t number = n.reading_number();
  if (number == 0 || number > entries_.size()) return fresh.release();
  {
    QF_READINGS_LOCK(mu_);
    const Entry& e = entries_[number - 1];
    if (reads_as(e, n)) return Py_NewRef(e.object.get());
  }
  PyRef own = own_object(fresh);
  if (!own) {
    if (PyErr_Occurred()) return nullptr;
    return fresh.release();
  }
  QF_READINGS_LOCK(mu_);
  Entry& e = entries_[number - 1];
  if (reads_as(e, n)) return Py_NewRef(e.object.get());  // another thread was first
  if (e.object) numbers_.erase(e.object.get());
  else ++kept_;
  numbers_[own.get()] = number;
  // Its record shared, not copied: what a copy writes is taken from it only
  // where the node is gone (its anchor and comments are left out then).
  auto directive = std::make_shared<YamlNode>(shared_copy(n));
  e = Entry{own, n.kind, n.scalar_style, n.tag(), std::string(std::string_view(n.text)), std::move(directive)};
  return own.release();
}

uint32_t ReadingObjects::number_of(PyObject* o) const {
  QF_READINGS_LOCK(mu_);
  if (numbers_.empty()) return 0;
  auto it = numbers_.find(o);
  return it == numbers_.end() ? 0 : it->second;
}

bool ReadingObjects::reads_handed_out(const YamlNode& n) const {
  const uint32_t number = n.reading_number();
  if (number == 0 || number > entries_.size()) return false;
  QF_READINGS_LOCK(mu_);
  return reads_as(entries_[number - 1], n);
}

const YamlNode* ReadingObjects::directive(uint32_t number) const {
  if (number == 0 || number > entries_.size()) return nullptr;
  QF_READINGS_LOCK(mu_);
  return entries_[number - 1].directive.get();
}

bool ReadingObjects::any() const {
  QF_READINGS_LOCK(mu_);
  return kept_ > 0;
}

void number_readings(RoundTripDocument& d) {
  uint32_t count = 0;
  for (YamlNode& root : d.docs)
    walk_tree(root, [&](YamlNode& n) {
      if (is_reading_directive(n)) n.extra().reading = ++count;
    });
  if (count == 0) return;
  d.host_readings = std::shared_ptr<ReadingObjects>(new ReadingObjects(count));
}

}  // namespace qf::py
