// nimbrel-inspect json FILE: the tree the JSON reader makes of a file.
//
// Output, one line per node, depth-first in file order, two blanks of
// indentation per level:
//   Object                      the root: its kind name alone
//     "key": String "text"      a member: key in double quotes, ": ", node
//     [0]: Number "12"          an element: "[i]: ", node
// A node is its kind name (Object, Array, Null, String, Number, Boolean);
// String, Number and Boolean add a blank and their text in double quotes.
// Keys and texts are written as their bytes are, without escaping.
// An empty root prints "empty"; a parse error prints "error: " and the
// reader's error text (both exit 0). A file that cannot be opened for reading,
// or is no regular file, exits 1 with one line on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "json/json.h"
#include "platform/win32/strings.h"

namespace {

const char* KindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Object: return "Object";
    case JsonKind::Array: return "Array";
    case JsonKind::Null: return "Null";
    case JsonKind::String: return "String";
    case JsonKind::Number: return "Number";
    case JsonKind::Boolean: return "Boolean";
    default: return "None";
  }
}

void WriteNode(std::string& line, const JsonNode& node) {
  line += KindName(node.kind);
  if (node.kind == JsonKind::String || node.kind == JsonKind::Number || node.kind == JsonKind::Boolean) {
    line += " \"";
    line += node.text;
    line += '"';
  }
  line += '\n';
}

// Iterative walk: documents may nest far deeper than the call stack allows.
void PrintTree(const JsonHandle& root) {
  struct Frame {
    const JsonNode* node;
    std::size_t next;
  };
  std::string line;
  WriteNode(line, *root.get());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::vector<Frame> stack{{root.get(), 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.node->children.size()) {
      stack.pop_back();
      continue;
    }
    std::size_t index = frame.next++;
    const auto& [key, child] = frame.node->children[index];
    line.assign(2 * stack.size(), ' ');
    if (frame.node->kind == JsonKind::Object) {
      line += '"';
      line += key;
      line += "\": ";
    } else {
      line += '[';
      line += std::to_string(index);
      line += "]: ";
    }
    WriteNode(line, *child.get());
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (!child->children.empty()) stack.push_back({child.get(), 0});
  }
}

int Run(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: nimbrel-inspect json FILE\n");
    return 2;
  }
  const std::string& file = args[0];
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    std::fprintf(stderr, "nimbrel-inspect json: cannot read %s: %s\n", file.c_str(), std::strerror(EISDIR));
    return 1;
  }
  // The reader takes a wide path, which cannot carry every Linux name (a
  // backslash is a separator there, and bytes that are no UTF-8 do not
  // survive widening); it reads the file through its open descriptor.
  // O_NONBLOCK: a named pipe without a writer must not block the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "nimbrel-inspect json: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    std::fprintf(stderr, "nimbrel-inspect json: cannot read %s: not a regular file\n", file.c_str());
    return 1;
  }
  std::string error;
  JsonHandle root = parseFile(platform::FromLinuxPath("/proc/self/fd/" + std::to_string(fd)), error);
  ::close(fd);
  if (!root) {
    if (error.empty())
      std::printf("empty\n");
    else
      // The text may hold any byte of the file, a NUL included.
      std::fwrite(("error: " + error + "\n").data(), 1, error.size() + 8, stdout);
    return 0;
  }
  PrintTree(root);
  return 0;
}

const CommandRegistrar reg("json", "FILE", &Run);

}  // namespace
