// The JSON document reader: a lenient two-pass reader (tokenizer, then a
// parser with an explicit stack) that turns a file into reference-counted
// JsonNode values with copy on write.
//
// Thread-safety: a parsed tree is immutable once parseFile returns; handles to
// it may be copied and read from any thread as long as each JsonHandle object
// is used by one thread at a time (reference counts are atomic).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class JsonKind : std::int32_t {
  None = 0,
  Object = 1,
  Array = 2,
  Null = 3,
  String = 4,
  Number = 5,
  Boolean = 6,
};

enum class JsonToken : std::int32_t {
  Unknown = 0,
  BeginObject = 1,
  EndObject = 2,
  BeginArray = 3,
  EndArray = 4,
  Comma = 5,
  Colon = 6,
  Value = 7,
};

struct JsonNode;

// A shared handle to a JsonNode; may be empty.
class JsonHandle {
 public:
  JsonHandle() = default;
  explicit JsonHandle(JsonNode* adopted);  // takes over one reference
  JsonHandle(const JsonHandle& other);
  JsonHandle(JsonHandle&& other) noexcept;
  JsonHandle& operator=(JsonHandle other) noexcept;
  ~JsonHandle();

  JsonNode* get() const { return node_; }
  // Gives up the handle's reference without releasing it; the handle is empty
  // afterwards and the caller owns that reference.
  JsonNode* detach() noexcept {
    JsonNode* node = node_;
    node_ = nullptr;
    return node;
  }
  JsonNode* operator->() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  JsonNode* node_ = nullptr;
};

struct JsonNode {
  std::int32_t refCount = 1;  // guarded by the implementation (atomic updates)
  JsonKind kind = JsonKind::None;
  std::string text;  // UTF-8
  std::vector<std::pair<std::string, JsonHandle>> children;
};

// A new node of the kind with the text; JsonKind::None gives an empty handle.
JsonHandle makeNode(JsonKind kind, std::string text = {});

// Appends a member (objects) or an element (arrays; pass an empty key) to the
// node the handle refers to. When other handles share that node it is cloned
// first (copy on write) and the handle is pointed at the clone, so the other
// holders do not see the change. Appending to an empty handle does nothing.
void appendChild(JsonHandle& container, std::string key, JsonHandle child);

// Parses the file at the wide path. Returns the root (possibly empty) and sets
// error to the parser's error text (empty on success and for the silent cases).
// The file is read as a Windows text-mode stream: a CR LF pair reads as LF and
// a Ctrl-Z byte (0x1A) ends the stream. A file that cannot be opened or read
// reads as an empty stream (empty root, empty error); so does anything that is
// not a regular file (a folder, a named pipe, a device).
JsonHandle parseFile(const std::u16string& path, std::string& error);

// The same reader over bytes in memory (used by parseFile, tests and fuzzing).
// The bytes are taken as they are (no text-mode translation).
JsonHandle parseText(std::string_view bytes, std::string& error);

JsonHandle member(const JsonHandle& node, std::string_view key);
JsonHandle element(const JsonHandle& node, std::size_t index);
std::size_t size(const JsonHandle& node);
std::string asText(const JsonHandle& node, const std::string& fallback);
// A Number's leading decimal integer as a stream extraction reads it (12.7 ->
// 12, 1e3 -> 1, "abc" -> 0); beyond the int32 range it saturates to
// INT32_MIN / INT32_MAX. Every other kind and an empty handle give 0.
std::int32_t asInt(const JsonHandle& node);
bool isObject(const JsonHandle& node);
bool isArray(const JsonHandle& node);
bool isValid(const JsonHandle& node);
