#include "json.h"
#include "json_text.h"

namespace lanternfall::json {

namespace text {

namespace {

// Writes a value tree without recursion: the containers still open are kept on a stack.
class TreeWriter {
 public:
  TreeWriter(TextBuffer& out, bool indented) : out_(out), indented_(indented) {}
  bool write(const Value& root);

 private:
  struct Frame {
    const Value* container;
    size_t index;
  };
  bool begin(const Value& v);
  void open(const Value& v, char bracket, bool empty);
  void newline(size_t depth) {
    if (!indented_) return;
    out_.put('\n');
    out_.putSpaces(depth * 2);
  }

  TextBuffer& out_;
  const bool indented_;
  ShallowStack<Frame> open_;
};

bool TreeWriter::write(const Value& root) {
  if (!begin(root)) return false;
  while (!open_.empty()) {
    Frame& frame = open_.back();
    const bool isObject = frame.container->isObject();
    const size_t size =
        isObject ? frame.container->asObject().size() : frame.container->asList().size();
    if (frame.index == size) {
      open_.pop();
      newline(open_.size());
      out_.put(isObject ? '}' : ']');
      continue;
    }
    if (frame.index > 0) out_.put(',');
    newline(open_.size());
    const Value* child;
    if (isObject) {
      const auto& member = *(frame.container->asObject().begin() + frame.index);
      appendEscaped(out_, member.first);
      if (indented_) {
        out_.put(": ");
      } else {
        out_.put(':');
      }
      child = &member.second;
    } else {
      child = &frame.container->asList()[frame.index];
    }
    ++frame.index;
    if (!begin(*child)) return false;
  }
  return true;
}

// Writes a scalar or an empty container whole, or opens a non-empty container.
bool TreeWriter::begin(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out_.put("null");
      return true;
    case Value::Kind::kBool:
      if (v.asBool()) {
        out_.put("true");
      } else {
        out_.put("false");
      }
      return true;
    case Value::Kind::kNumber:
      return appendNumber(out_, v.asNumber());
    case Value::Kind::kString:
      appendEscaped(out_, v.asString());
      return true;
    case Value::Kind::kList:
      open(v, '[', v.asList().empty());
      return true;
    case Value::Kind::kObject:
      open(v, '{', v.asObject().empty());
      return true;
  }
  return false;
}

void TreeWriter::open(const Value& v, char bracket, bool empty) {
  out_.put(bracket);
  if (empty) {
    out_.put(bracket == '{' ? '}' : ']');
  } else {
    open_.push({&v, 0});
  }
}

}  // namespace

bool appendValue(TextBuffer& out, const Value& root, bool indented) {
  return TreeWriter(out, indented).write(root);
}

}  // namespace text

namespace {

std::optional<std::string> write(const Value& value, bool indented) {
  text::TextBuffer out;
  if (!text::appendValue(out, value, indented)) return std::nullopt;
  return out.take();
}

}  // namespace

std::optional<std::string> writeCompact(const Value& value) { return write(value, false); }
std::optional<std::string> writeIndented(const Value& value) { return write(value, true); }

}  // namespace lanternfall::json
