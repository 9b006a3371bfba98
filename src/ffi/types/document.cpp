/*
 * Defines the QuillfernDocument type: item access, keys, length, membership, conversions, locate,
 * origin and save, all over the RoundTripDocument that each object owns through `content`. Every
 * read runs under the object's shared borrow, and set_origin takes the exclusive one. With a
 * single root, item access and keys work on that root's children; with any other number of roots,
 * item access is by document index. new_document_object builds the C++ members in place and
 * document_dealloc destroys them. edits_after_writes compares the count of begun writes with the
 * count last seen.
 */
#include "ffi/types/document.hpp"

#include <cassert>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "ffi/args.hpp"
#include "ffi/borrow.hpp"
#include "ffi/document_edits.hpp"
#include "ffi/frame.hpp"
#include "ffi/getters.hpp"
#include "ffi/pyref.hpp"
#include "ffi/save.hpp"
#include "ffi/types/document_access.hpp"
#include "ffi/types/document_view.hpp"
#include "roundtrip/anchors.hpp"
#include "roundtrip/emit.hpp"

namespace qf::py {

namespace {

DocumentObject* as_doc(PyObject* self) { return reinterpret_cast<DocumentObject*>(self); }

// Runs body(content) in the host-call frame under the document's shared
// borrow (a conflict raises RuntimeError).
template <class R = PyObject*, class F>
R read_document(PyObject* self, F&& body) {
  return with_shared_borrow<R>(as_doc(self)->borrow, [&]() -> R {
    KeyIndexBuilds reads(true);  // nothing changes the tree meanwhile
    return body(std::as_const(document_content(self)));
  });
}

void document_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  DocumentObject* d = as_doc(self);
  delete d->content;  // trees release themselves without recursion
  d->content = nullptr;
  // These members were built by placement new in new_document_object, so they are destroyed by
  // hand before tp_free releases the memory.
  std::destroy_at(&d->borrow);
  std::destroy_at(&d->unmarked_at);
  std::destroy_at(&d->writes_begun);
  tp->tp_free(self);
  // Each instance of a heap type holds a reference to its type; it is dropped only after the
  // memory is freed.
  Py_DECREF(tp);
}

// Item access: a view or plain value of the single root's child, or, with
// any other number of roots, of the document with that index. The caller
// holds the shared borrow.
PyObject* document_subscript_impl(PyObject* self, const RoundTripDocument& d, PyObject* key) {
  const ValueSettings s = value_settings(d);
  // A single document is transparent: doc["a"] reads key "a" of its root, not a document index.
  if (d.docs.size() == 1) {
    AliasScope scope(d.docs[0]);
    return child_for_key(self, 0, NodePath{}, d.docs[0], key, scope, s);
  }
  unsigned long long index = 0;
  bool ok = false;
  if (PyIndex_Check(key)) {
    PyRef i = PyRef::steal(PyNumber_Index(key));
    if (i) {
      index = PyLong_AsUnsignedLongLong(i.get());
      // PyLong_AsUnsignedLongLong returns -1 both as a value and as its error mark, so an error is
      // told apart only by PyErr_Occurred.
      ok = !(index == static_cast<unsigned long long>(-1) && PyErr_Occurred());
    }
  }
  if (!ok) {
    // Any conversion error is cleared, unless rethrow_internal_or_clear rethrows it, and KeyError
    // is raised instead; so a non-integer key or a negative index such as -1 ends here as
    // KeyError, never as an index counted from the end.
    rethrow_internal_or_clear();
    PyErr_SetString(PyExc_KeyError, "multi-document access requires an integer index");
    return nullptr;
  }
  // With 2 documents, index 2 equals the size and is out of range.
  if (index >= d.docs.size()) {
    PyErr_SetString(PyExc_IndexError, "index out of range");
    return nullptr;
  }
  AliasScope scope(d.docs[index]);
  return make_document_view(self, index, NodePath{}, d.docs[index], scope, s);
}

PyObject* document_subscript(PyObject* self, PyObject* key) {
  return read_document(self, [&](const RoundTripDocument& d) { return document_subscript_impl(self, d, key); });
}

const char* const kGetParams[] = {"key", "default"};
const ArgSpec kGetSpec{"QuillfernDocument.get()", kGetParams, 2, 0, 2, 0};

PyObject* document_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    CallArgs a;
    if (!parse_args(kGetSpec, args, nargs, kwnames, a)) return nullptr;
    PyObject* dflt = is_absent(a[1]) ? nullptr : a[1];
    // A borrow conflict is raised, not taken for a missing item.
    return read_document(self, [&](const RoundTripDocument& d) {
      return item_or_default([&] { return document_subscript_impl(self, d, a[0]); }, dflt);
    });
  });
}

PyObject* document_keys(PyObject* self, PyObject*) {
  return read_document(self, [&](const RoundTripDocument& d) -> PyObject* {
    // Several documents, or an empty stream, have no single mapping to take keys from.
    if (d.docs.size() != 1) {
      PyErr_SetString(PyExc_TypeError, "keys() is only available on a single mapping document");
      return nullptr;
    }
    if (!d.docs[0].is_mapping()) {
      PyErr_SetString(PyExc_TypeError, "node is not a mapping");
      return nullptr;
    }
    AliasScope scope(d.docs[0]);
    return distinct_keys_to_py(d.docs[0], value_settings(d), scope);
  });
}

Py_ssize_t document_len(PyObject* self) {
  return read_document<Py_ssize_t>(self, [&](const RoundTripDocument& d) -> Py_ssize_t {
    // With several documents the length is their count (3 documents give 3), and an empty stream
    // gives 0; with one document it is the length of its root.
    if (d.docs.size() != 1) return static_cast<Py_ssize_t>(d.docs.size());
    AliasScope scope(d.docs[0]);
    return node_length(d.docs[0], value_settings(d), scope);
  });
}

int document_contains(PyObject* self, PyObject* key) {
  return read_document<int>(self, [&](const RoundTripDocument& d) -> int {
    // Membership is only defined for a single document; with several documents, or none, every key
    // is absent.
    if (d.docs.size() != 1) return 0;
    AliasScope scope(d.docs[0]);
    return contains_key(d.docs[0], key, value_settings(d), scope) ? 1 : 0;
  });
}

PyObject* document_to_dict(PyObject* self, PyObject*) {
  return read_document(self, [&](const RoundTripDocument& d) -> PyObject* {
    const ValueSettings s = value_settings(d);
    auto convert = [&](const YamlNode& root) {
      AliasScope scope(root);
      // A fresh cache for each root, so objects made for anchors are shared only within one
      // document's value.
      AnchorObjectCache cache;
      return node_to_python(root, s, scope, cache);
    };
    if (d.docs.size() == 1) return convert(d.docs[0]);
    std::vector<PyRef> values;
    values.reserve(d.docs.size());
    for (const YamlNode& doc : d.docs) {
      values.push_back(PyRef::steal(convert(doc)));
      // On a failure the PyRefs already collected release their values as `values` goes out of
      // scope.
      if (!values.back()) return nullptr;
    }
    return list_of(values);
  });
}

PyObject* document_walk(PyObject* self, PyObject*) {
  return read_document(self, [&](const RoundTripDocument& d) -> PyObject* {
    // An empty stream gives an empty list rather than None.
    if (d.docs.empty()) return PyList_New(0);
    AliasScope scope(d.docs[0]);
    return walk_to_py(d.docs[0], value_settings(d), scope);
  });
}

PyObject* document_to_yaml(PyObject* self, PyObject*) {
  return read_document(self, [&](const RoundTripDocument& d) -> PyObject* {
    std::string text = render_document(d);
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyObject* document_range(PyObject* self, PyObject*) {
  return read_document(self, [&](const RoundTripDocument& d) -> PyObject* {
    // The range is that of the first document only; an empty stream has none.
    if (d.docs.empty()) Py_RETURN_NONE;
    return range_to_py(d.docs[0]);
  });
}

const char* const kPathParams[] = {"path"};
const ArgSpec kLocateSpec{"QuillfernDocument.locate()", kPathParams, 1, 0, 1, 0};
const ArgSpec kSetOriginSpec{"QuillfernDocument.set_origin()", kPathParams, 1, 0, 1, 0};

PyObject* document_locate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    CallArgs a;
    if (!parse_args(kLocateSpec, args, nargs, kwnames, a)) return nullptr;
    PyObject* arg = a[0];
    // A str is itself iterable, so it is refused here rather than being read as one segment per
    // character.
    if (PyUnicode_Check(arg)) {
      PyErr_SetString(PyExc_TypeError, "locate() takes a sequence of str/int path segments, not a str");
      return nullptr;
    }
    NodePath path;
    if (PyList_CheckExact(arg) || PyTuple_CheckExact(arg)) {
      // The usual form, read without an iterator. A key's __index__ may
      // change a list as it goes: its size is read again at every step and
      // each item held while it is converted.
      const bool list = PyList_CheckExact(arg);
      auto size = [&] { return list ? PyList_GET_SIZE(arg) : PyTuple_GET_SIZE(arg); };
      // The size read here is only a reservation; the loop reads the size again at every step.
      path.reserve(static_cast<size_t>(size()));
      for (Py_ssize_t i = 0; i < size(); ++i) {
        PyRef item = PyRef::borrow(list ? PyList_GET_ITEM(arg, i) : PyTuple_GET_ITEM(arg, i));
        PathSegment seg;
        if (!path_segment_from_py(item.get(), seg)) return nullptr;
        path.push_back(std::move(seg));
      }
    } else {
      PyRef it = PyRef::steal(PyObject_GetIter(arg));
      if (!it) return nullptr;
      while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
        PathSegment seg;
        if (!path_segment_from_py(item.get(), seg)) return nullptr;
        path.push_back(std::move(seg));
      }
      // PyIter_Next returns null both at the end and on error; only a raised error makes this a
      // failure.
      if (PyErr_Occurred()) return nullptr;
    }
    // The borrow is taken only once the path is built, so the Python code run while converting
    // segments runs outside it.
    SharedBorrow b(as_doc(self)->borrow);
    if (!b) return nullptr;
    KeyIndexBuilds reads(true);  // nothing changes the tree meanwhile
    const RoundTripDocument& d = document_content(self);
    // Resolved as the node will be: through aliases on the way, not the last.
    AliasScope scope(handle_root(d, 0));
    const YamlNode* node = pin_handle_path(d, 0, path, scope);
    if (!node) Py_RETURN_NONE;
    // Pinning must not move the result: resolving the same path again must reach the same node.
    assert(resolve_handle(d, 0, path, scope, false) == node);
    return new_node_object(self, 0, std::move(path), *node);
  });
}

PyObject* document_set_origin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    CallArgs a;
    if (!parse_args(kSetOriginSpec, args, nargs, kwnames, a)) return nullptr;
    // The origin is changed, so the exclusive borrow is needed; a reader holding the shared borrow
    // makes this fail.
    ExclusiveBorrow b(as_doc(self)->borrow);
    if (!b) return nullptr;
    std::string text;
    // The borrow is already held when the argument is converted; on a failure it is released by
    // its destructor.
    if (!arg_str(a[0], "path", text)) return nullptr;
    document_content(self).origin = std::move(text);
    Py_RETURN_NONE;
  });
}

PyObject* document_get_origin(PyObject* self, void*) {
  return read_document(self, [&](const RoundTripDocument& d) -> PyObject* {
    return to_py(d.origin);
  });
}

PyObject* document_get_explicit_start(PyObject* self, void*) {
  return read_document(self, [&](const RoundTripDocument& d) -> PyObject* {
    // An empty stream reads as false.
    return PyBool_FromLong(!d.docs.empty() && d.docs[0].explicit_start);
  });
}

PyObject* document_get_anchors(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    // The anchors are collected under the borrow, which is released before the node objects and
    // dict are made.
    std::vector<std::pair<std::string, NodePath>> found;
    {
      SharedBorrow b(as_doc(self)->borrow);
      if (!b) return nullptr;
      const RoundTripDocument& d = document_content(self);
      if (!d.docs.empty()) found = collect_anchors_with_paths(d.docs[0]);
    }
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (auto& [name, path] : found) {
      PyRef k = PyRef::steal(to_py(name));
      if (!k) return nullptr;
      PyRef node = PyRef::steal(new_node_object(self, 0, std::move(path)));
      if (!node) return nullptr;
      if (PyDict_SetItem(dict.get(), k.get(), node.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

// No borrow: the roots are not looked at (an empty stream gives a node that
// is stale until a document exists).
PyObject* document_get_node(PyObject* self, void*) {
  return guarded([&] { return new_node_object(self, 0, NodePath{}); });
}

PyObject* document_repr(PyObject* self) {
  return read_document(self, [&](const RoundTripDocument& d) -> PyObject* {
    return PyUnicode_FromFormat("QuillfernDocument(documents=%zu)", d.docs.size());
  });
}

// The fast-call functions are cast to PyCFunction through a plain function pointer type; the flags
// tell the interpreter their real signature.
PyMethodDef methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(document_get)), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default)\n--\n\nThe item for `key`, or `default` when item access fails."},
    {"keys", document_keys, METH_NOARGS,
     "keys($self)\n--\n\nThe distinct keys of the single mapping document, in source order."},
    {"to_tree", document_to_tree, METH_NOARGS,
     "to_tree($self)\n--\n\nA QuillfernTreeNode snapshot of the single document, or None for an empty stream."},
    {"to_dict", document_to_dict, METH_NOARGS,
     "to_dict($self)\n--\n\nThe plain Python value of the document (a list of them for several documents)."},
    {"walk", document_walk, METH_NOARGS,
     "walk($self)\n--\n\n(path, value) pairs for every scalar leaf of the first document, in document order."},
    {"to_yaml", document_to_yaml, METH_NOARGS,
     "to_yaml($self)\n--\n\nThe YAML text of every document; the loaded text itself while nothing changed."},
    {"range", document_range, METH_NOARGS,
     "range($self)\n--\n\n(line, column, end_line, end_column) of the first document, 1-based, or None."},
    {"locate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(document_locate)),
     METH_FASTCALL | METH_KEYWORDS,
     "locate($self, path)\n--\n\nThe QuillfernNode at a sequence of str/int path segments, or None."},
    {"set_origin", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(document_set_origin)),
     METH_FASTCALL | METH_KEYWORDS, "set_origin($self, path)\n--\n\nSets the path that save() writes to."},
    {"save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(document_save)), METH_FASTCALL | METH_KEYWORDS,
     "save($self, path=None)\n--\n\nWrites every changed file back (the main text to `path` when given) and "
     "returns the paths written. A failure after some were written says so: the exception's `written` lists "
     "them, and a later save() writes the rest."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"origin", document_get_origin, nullptr, "The path save() writes to, or None.", nullptr},
    {"explicit_start", document_get_explicit_start, nullptr, "Whether the first document was opened by '---'.",
     nullptr},
    {"anchors", document_get_anchors, nullptr, "Anchor name -> QuillfernNode, for the first document.", nullptr},
    {"node", document_get_node, nullptr, "The QuillfernNode of the first document's root.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A structure-preserving YAML document returned by `loads(..., OPT_ROUND_TRIP)`.\n\n"
                    "It holds the source tree (comments, styles, anchors, include boundaries) and,\n"
                    "when loaded with includes, the file-id to source-path table used for write-back.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(document_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(document_repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_mp_subscript, reinterpret_cast<void*>(document_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(document_len)},
    // __setitem__ and __delitem__ share the one slot.
    {Py_mp_ass_subscript, reinterpret_cast<void*>(document_set_or_delete_item)},
    {Py_sq_contains, reinterpret_cast<void*>(document_contains)},
    {0, nullptr},
};

// The name has no module part, so TypeCell builds this type through the path that silences the
// interpreter's DeprecationWarning. Instantiation from Python is refused; objects come only from
// new_document_object.
PyType_Spec spec = {"QuillfernDocument", sizeof(DocumentObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

TypeCell& document_type_cell() {
  // The type is built lazily, on the first require(), not when this cell is made.
  static TypeCell cell(&spec);
  return cell;
}

PyObject* new_document_object(RoundTripDocument&& content) {
  // The content is taken at once, so the caller's value is moved from whether or not the object is
  // made.
  RoundTripDocument owned = std::move(content);
  PyTypeObject* tp = document_type_cell().require();
  PyObject* o = tp->tp_alloc(tp, 0);
  if (!o) return nullptr;
  DocumentObject* d = as_doc(o);
  // tp_alloc gives raw memory, so the C++ members are built in place here, and document_dealloc
  // destroys them.
  new (&d->borrow) BorrowFlag();
  new (&d->unmarked_at) std::atomic<uint64_t>(0);
  new (&d->writes_begun) std::atomic<uint64_t>(0);
  d->writes_seen = 0;
  // Set before the allocation that may throw, so that document_dealloc, run by the Py_DECREF
  // below, deletes a null pointer.
  d->content = nullptr;
  try {
    d->content = new RoundTripDocument(std::move(owned));
  } catch (...) {
    // Dropping the last reference runs document_dealloc, which destroys the members built above
    // and frees the object.
    Py_DECREF(o);
    throw;
  }
  return o;
}

bool is_document_object(PyObject* o) {
  // require() throws InternalError when the type cannot be built, rather than returning false.
  return PyObject_TypeCheck(o, document_type_cell().require());
}

void edits_after_writes(PyObject* doc) {
  DocumentObject* d = reinterpret_cast<DocumentObject*>(doc);
  // writes_begun counts write-backs begun and writes_seen the count last handled; e.g. begun 2 and
  // seen 1 means a write began since, so the loaded forms are dropped once and seen becomes 2.
  const uint64_t begun = d->writes_begun.load(std::memory_order_relaxed);
  if (d->writes_seen == begun) return;
  forget_loaded_forms(d->content->docs);
  // Until another write begins, later calls return early without touching the trees.
  d->writes_seen = begun;
}

}  // namespace qf::py
