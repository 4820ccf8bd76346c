#include "json.h"
#include "json_read.h"
#include "json_tape.h"
#include "json_text.h"

namespace lanternfall::json {

// Builds a value tree from a tape without recursion. Every container is sized once, for the
// members it will hold, so pointers to the containers still being filled stay valid.
class Builder {
 public:
  explicit Builder(const Tape& tape) : tape_(tape) {}
  Value build(uint32_t root);

 private:
  struct Frame {
    Value* container;
    Children children;
  };
  // Fills `out` with node `i`; a non-empty container is left open for its members.
  void begin(Value& out, uint32_t i);

  const Tape& tape_;
  text::ShallowStack<Frame> open_;
};

void Builder::begin(Value& out, uint32_t i) {
  const Node& n = tape_.nodes[i];
  switch (n.kind) {
    case NodeKind::kNull:
      return;
    case NodeKind::kFalse:
    case NodeKind::kTrue:
      out.data_ = n.kind == NodeKind::kTrue;
      return;
    case NodeKind::kNumber:
      out.data_ = tape_.number(i);
      return;
    case NodeKind::kString: {
      std::string& s = out.data_.emplace<std::string>();
      if (n.flags & kPlain) {
        s = tape_.span(i);
      } else if (n.extra != kNone) {
        s = *tape_.decoded[n.extra];
      } else {
        tape_.decode(i, s);
      }
      return;
    }
    case NodeKind::kList:
      out.data_.emplace<List>().reserve(n.length);
      break;
    case NodeKind::kObject:
      out.data_.emplace<Object>().members_.reserve(n.length);
      break;
    case NodeKind::kSpan:  // only in tapes read for writing
      return;
  }
  if (n.length != 0) open_.push({&out, Children(tape_, i)});
}

Value Builder::build(uint32_t root) {
  Value out;
  begin(out, root);
  while (!open_.empty()) {
    Frame& frame = open_.back();
    if (frame.children.done()) {
      open_.pop();
      continue;
    }
    const uint32_t child = frame.children.next();
    Value* slot;
    if (frame.container->isObject()) {
      std::vector<Object::Member>& members = frame.container->asObject().members_;
      members.emplace_back(std::string(tape_.key(child - 1)), Value());
      slot = &members.back().second;
    } else {
      slot = &frame.container->asList().emplace_back();
    }
    begin(*slot, child);
  }
  return out;
}

Value valueAt(const Tape& tape, uint32_t node) { return Builder(tape).build(node); }

std::optional<Value> parse(std::string_view text) {
  Tape tape;
  if (!readTape(text, tape)) return std::nullopt;
  return valueAt(tape, 0);
}

std::optional<Value> parseAsObject(std::string_view text) {
  Tape tape;
  if (!readTape(text, tape)) return std::nullopt;
  const NodeKind kind = tape.nodes[0].kind;
  if (kind != NodeKind::kObject && kind != NodeKind::kNull) return std::nullopt;
  return valueAt(tape, 0);
}

}  // namespace lanternfall::json
