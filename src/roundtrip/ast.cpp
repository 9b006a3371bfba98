#include "roundtrip/ast.hpp"

#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

namespace qf {

namespace {

// Where the release walk resumes in a node's parent, kept in the node's own
// span while its children go (the span is dead by then). The walk keeps its
// way back in the tree itself, so it needs no memory at any depth: it runs
// in destructors, also while a failed allocation unwinds.
struct ReturnLink {
  YamlNode* parent;
  uint64_t next;
};
static_assert(sizeof(NodeSpan) >= sizeof(ReturnLink));
static_assert(std::is_trivially_copyable_v<NodeSpan>);

inline bool owns_children(const YamlNode& n) noexcept { return !n.items.empty() || !n.pairs.empty(); }

// Destroys the children of `n` from position `next` on and returns the first
// one that has children of its own, with `next` past it; nullptr once every
// child is destroyed. Positions count the items, then the pairs' keys and
// values in turn, each from the last back.
YamlNode* destroy_leaf_children(YamlNode& n, uint64_t& next) noexcept {
  const uint64_t n_items = n.items.size();
  YamlNode* items = n.items.data();
  while (next < n_items) {
    YamlNode& c = items[n_items - 1 - next++];
    if (owns_children(c)) return &c;
    c.~YamlNode();
  }
  const uint64_t n_pairs = n.pairs.size();
  MappingEntry* pairs = n.pairs.data();
  for (uint64_t at = next - n_items; at < 2 * n_pairs;) {
    MappingEntry& e = pairs[n_pairs - 1 - at / 2];
    YamlNode& c = (at & 1) ? e.value : e.key;
    ++at;
    if (owns_children(c)) {
      next = n_items + at;
      return &c;
    }
    c.~YamlNode();
  }
  return nullptr;
}

}  // namespace

void YamlNode::release_children() noexcept {
  // Depth first over the nodes in place: leaves are destroyed as they are
  // passed, a node with children is entered (its way back stored in it), and
  // a block is freed whole once every entry in it is destroyed. Nothing moves
  // and nothing is allocated.
  YamlNode* cur = this;
  uint64_t next = 0;
  for (;;) {
    if (YamlNode* child = destroy_leaf_children(*cur, next)) {
      const ReturnLink link{cur, next};
      std::memcpy(static_cast<void*>(&child->span), &link, sizeof link);
      cur = child;
      next = 0;
      continue;
    }
    cur->items.free_destroyed_entries();
    cur->pairs.free_destroyed_entries();
    if (cur == this) return;
    ReturnLink link;
    std::memcpy(&link, static_cast<const void*>(&cur->span), sizeof link);
    cur->~YamlNode();  // childless now: its own fields only
    cur = link.parent;
    next = link.next;
  }
}

// A constant made at load rather than a function's static: emission runs
// without the interpreter lock, and a child forked while another thread made
// such a static would wait for it for ever.
constinit const Comments kNoComments{};

bool NodeExtra::empty() const noexcept {
  const Comments& none = kNoComments;
  // The comments, the costliest to compare, last.
  return !anchor && !tag && !source && directives.empty() && !empty_documents && !fields_before_edit.get() &&
         !loaded.get() && !appended && comments == none;
}

void LoadedNode::set(YamlNode&& node, bool written_over) {
  p_.reset(new Box{std::move(node), written_over});
}

bool LoadedNode::written_over() const noexcept { return p_ && p_->written_over; }

void LoadedNode::mark_written_over() noexcept {
  if (p_) p_->written_over = true;
}

YamlNode LoadedNode::take() {
  YamlNode n = std::move(p_->node);
  p_.reset();
  return n;
}

void LoadedNode::Drop::operator()(Box* b) const noexcept {
  drop_node_tree(std::move(b->node));
  delete b;
}

constinit const NodeExtra YamlNode::kNoExtra{};

namespace {

// Ids are taken in blocks of kBlock, a thread from a block of its own: one
// shared step per block, not per entry. A mark (entry_id_mark) retires the
// blocks taken so far, so that every id taken after it is above it.
constexpr uint64_t kBlock = 4096;
std::atomic<uint64_t> next_block{1};
// No id below it is handed out any more.
std::atomic<uint64_t> retired_below{0};

}  // namespace

uint64_t new_entry_id() noexcept {
  thread_local uint64_t next = 0, end = 0;
  if (next == end || next < retired_below.load(std::memory_order_relaxed)) {
    next = next_block.fetch_add(1, std::memory_order_relaxed) * kBlock;
    end = next + kBlock;
  }
  return next++;
}

uint64_t entry_id_mark() noexcept {
  // Every id taken before this call (in the order the document's lock
  // gives) comes from a block below `mark`; a thread taking an id after it
  // reads a bound at least `mark` and leaves its block if below. Without a
  // block taken since the last mark, nothing is written.
  const uint64_t mark = next_block.load(std::memory_order_relaxed) * kBlock;
  uint64_t below = retired_below.load(std::memory_order_relaxed);
  while (below < mark && !retired_below.compare_exchange_weak(below, mark, std::memory_order_relaxed)) {
  }
  return mark;
}

NodeExtra& YamlNode::extra() { return extra_.writable(); }

void YamlNode::trim_extra() noexcept {
  if (extra_ && !extra_->kept_text && extra_->empty()) extra_.reset();
}

void YamlNode::set_comments(const Comments& c) {
  const Comments& none = kNoComments;
  if (!extra_ && c == none) return;
  extra().comments = c;
  trim_extra();
}

void YamlNode::set_anchor(std::optional<std::string> v) {
  if (!v && !extra_) return;
  extra().anchor = std::move(v);
  trim_extra();
}

void YamlNode::set_tag(std::optional<std::string> v) {
  if (!v && !extra_) return;
  extra().tag = std::move(v);
  trim_extra();
}

void YamlNode::set_source(std::optional<IncludeSource> v) {
  if (!v && !extra_) return;
  extra().source = std::move(v);
  trim_extra();
}

void YamlNode::set_directives(std::vector<std::string> v) {
  if (v.empty() && !extra_) return;
  extra().directives = std::move(v);
  trim_extra();
}

void YamlNode::set_empty_documents(std::optional<EmptyDocuments> v) {
  if (v && v->none()) v.reset();
  if (!v && !extra_) return;
  extra().empty_documents = std::move(v);
  trim_extra();
}

void YamlNode::keep_text(std::shared_ptr<const std::string> text) { extra().kept_text = std::move(text); }

void YamlNode::copy_fields_from(const YamlNode& o) { copy_fields(o, false); }

void YamlNode::copy_fields(const YamlNode& o, bool share_extra) {
  kind = o.kind;
  text = o.text;
  scalar_style = o.scalar_style;
  span = o.span;
  end_offset = o.end_offset;
  end_line = o.end_line;
  end_column = o.end_column;
  value_pad = o.value_pad;
  if (share_extra)
    extra_.share(o.extra_);
  else
    extra_.reset(o.extra_ ? new NodeExtra(*o.extra_) : nullptr);
  style = o.style;
  explicit_start = o.explicit_start;
  leading_bom = o.leading_bom;
  synthetic = o.synthetic;
  explicit_key = o.explicit_key;
  explicit_end = o.explicit_end;
}

namespace {

void clone_into(YamlNode& dst, const YamlNode& src) {
  struct Job {
    const YamlNode* src;
    YamlNode* dst;
  };
  std::vector<Job> stack;
  stack.push_back({&src, &dst});
  while (!stack.empty()) {
    Job job = stack.back();
    stack.pop_back();
    job.dst->copy_fields_from(*job.src);
    // Children vectors are sized once, so the pointers pushed stay valid.
    job.dst->items.clear();
    job.dst->pairs.clear();
    if (!job.src->items.empty()) {
      job.dst->items.resize(job.src->items.size());
      for (size_t i = job.src->items.size(); i-- > 0;)
        stack.push_back({&job.src->items[i], &job.dst->items[i]});
    }
    if (!job.src->pairs.empty()) {
      job.dst->pairs.resize(job.src->pairs.size());
      for (size_t i = job.src->pairs.size(); i-- > 0;) {
        job.dst->pairs[i].id = job.src->pairs[i].id;
        stack.push_back({&job.src->pairs[i].value, &job.dst->pairs[i].value});
        stack.push_back({&job.src->pairs[i].key, &job.dst->pairs[i].key});
      }
    }
  }
}

}  // namespace

YamlNode::YamlNode(const YamlNode& other) { clone_into(*this, other); }

YamlNode& YamlNode::operator=(const YamlNode& other) {
  if (this != &other) {
    YamlNode copy(other);
    *this = std::move(copy);
  }
  return *this;
}

YamlNode YamlNode::scalar(std::string_view text, ScalarStyle style) {
  YamlNode n;
  n.kind = NodeKind::Scalar;
  n.text.assign(text);
  n.scalar_style = style;
  return n;
}

YamlNode YamlNode::alias(std::string_view name) {
  YamlNode n;
  n.kind = NodeKind::Alias;
  n.text.assign(name);
  return n;
}

YamlNode YamlNode::null_at(const Span& span) {
  YamlNode n;
  n.kind = NodeKind::Null;
  n.span = span;
  n.end_offset = span.offset;
  n.end_line = span.line;
  n.end_column = span.column;
  return n;
}

YamlNode YamlNode::sequence(CollectionStyle style) {
  YamlNode n;
  n.kind = NodeKind::Sequence;
  n.style = style;
  return n;
}

YamlNode YamlNode::mapping(CollectionStyle style) {
  YamlNode n;
  n.kind = NodeKind::Mapping;
  n.style = style;
  return n;
}

void drop_node_tree(YamlNode&& root) {
  YamlNode released(std::move(root));  // its destructor walks the tree without recursion
}

YamlNode clone_node(const YamlNode& node) { return YamlNode(node); }

YamlNode shared_copy(const YamlNode& leaf) {
  YamlNode out;
  out.copy_fields(leaf, true);
  return out;
}

namespace {

// Every field of the two trees, positions and edit marks only when `exact`.
bool compare_trees(const YamlNode& a, const YamlNode& b, bool exact) {
  auto same_comments = [exact](const Comments& x, const Comments& y) {
    if (exact || x.modified == y.modified) return x == y;
    Comments c = y;
    c.modified = x.modified;
    return x == c;
  };
  std::vector<std::pair<const YamlNode*, const YamlNode*>> stack;
  stack.emplace_back(&a, &b);
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (exact && (!(x->span == y->span) || x->end_offset != y->end_offset || x->end_line != y->end_line ||
                  x->end_column != y->end_column))
      return false;
    if (x->kind != y->kind || x->text != y->text || x->scalar_style != y->scalar_style ||
        x->value_pad != y->value_pad || x->anchor() != y->anchor() || x->tag() != y->tag() ||
        !same_comments(x->comments(), y->comments()) || x->style != y->style || x->source() != y->source() ||
        x->explicit_start != y->explicit_start || x->directives() != y->directives() ||
        x->leading_bom != y->leading_bom || x->synthetic != y->synthetic ||
        x->explicit_key != y->explicit_key || x->explicit_end != y->explicit_end ||
        x->empty_documents() != y->empty_documents() || x->items.size() != y->items.size() ||
        x->pairs.size() != y->pairs.size())
      return false;
    for (size_t i = 0; i < x->items.size(); ++i) stack.emplace_back(&x->items[i], &y->items[i]);
    for (size_t i = 0; i < x->pairs.size(); ++i) {
      stack.emplace_back(&x->pairs[i].key, &y->pairs[i].key);
      stack.emplace_back(&x->pairs[i].value, &y->pairs[i].value);
    }
  }
  return true;
}

}  // namespace

bool nodes_equal(const YamlNode& a, const YamlNode& b) { return compare_trees(a, b, true); }

bool nodes_written_alike(const YamlNode& a, const YamlNode& b) { return compare_trees(a, b, false); }

}  // namespace qf

namespace qf {

IncludedRootFields take_own_fields(YamlNode& node) {
  IncludedRootFields f;
  f.explicit_start = node.explicit_start;
  f.explicit_end = node.explicit_end;
  f.leading_bom = node.leading_bom;
  if (node.has_extra()) {
    NodeExtra& x = node.extra();
    f.anchor = std::move(x.anchor);
    f.comments = std::move(x.comments);
    f.directives = std::move(x.directives);
    f.empty_documents = x.empty_documents.get();
    x.anchor.reset();
    x.comments = Comments{};
    x.directives.clear();
    x.empty_documents = std::nullopt;
  }
  return f;
}

void put_own_fields(YamlNode& node, IncludedRootFields f) {
  node.explicit_start = f.explicit_start;
  node.explicit_end = f.explicit_end;
  node.leading_bom = f.leading_bom;
  node.set_anchor(std::move(f.anchor));
  node.set_comments(f.comments);
  node.set_directives(std::move(f.directives));
  node.set_empty_documents(std::move(f.empty_documents));
}

}  // namespace qf
