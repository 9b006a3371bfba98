// QuillfernDocumentView (a live proxy onto a nested node of a document) and
// QuillfernNode (a handle onto any single node). No host constructors; each
// carries a borrow flag and a node handle: a reference to the document, the
// index of the document (root) the path starts at, and the path itself,
// resolved again on every access (a node's reads: once the document may have
// changed).
#pragma once
#include <cstdint>
#include <memory>

#include "ffi/py.hpp"
#include "ffi/type_cell.hpp"
#include "roundtrip/paths.hpp"
#include "support/borrow_flag.hpp"

namespace qf::py {

struct NodeHandle {
  PyObject* document = nullptr;  // strong reference to a QuillfernDocument
  uint64_t root = 0;             // which document of the stream
  NodePath path;
};

struct DocumentViewObject {
  PyObject_HEAD
  BorrowFlag borrow;
  NodeHandle handle;
};

// The node a handle's path resolved to, kept for its reads. Every change of
// a document's trees (edits, and what they drop or replace) is made under
// the document's exclusive borrow, and each such borrow's end moves
// borrow.exclusive_releases(): while that count is the one taken with the
// node, the path designates the same node at the same address. Read and
// written under the document's shared borrow and the interpreter lock.
struct ResolvedNode {
  const YamlNode* node = nullptr;  // nullptr: none kept
  uint64_t at = 0;                 // the document's exclusive_releases() then
};

struct NodeObject {
  PyObject_HEAD
  BorrowFlag borrow;
  NodeHandle handle;
  ResolvedNode resolved;
};

// tp_dealloc of both classes: they reference only the document, which holds
// no host objects, so neither takes part in garbage collection.
template <class T>
void handle_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  T* o = reinterpret_cast<T*>(self);
  Py_CLEAR(o->handle.document);
  std::destroy_at(&o->handle);
  std::destroy_at(&o->borrow);
  tp->tp_free(self);
  Py_DECREF(tp);
}

TypeCell& document_view_type_cell();
TypeCell& node_type_cell();

// New objects holding a new reference to `document`; nullptr with the host
// exception set on failure.
PyObject* new_document_view(PyObject* document, uint64_t root, NodePath path);
PyObject* new_node_object(PyObject* document, uint64_t root, NodePath path);
// The same for a path the caller has just resolved to `node` under the
// document's borrow, which it still holds: the node's first read needs no
// resolution of its own.
PyObject* new_node_object(PyObject* document, uint64_t root, NodePath path, const YamlNode& node);

bool is_document_view_object(PyObject* o);

}  // namespace qf::py
