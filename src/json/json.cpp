// The JSON document reader: tokenizer into two double-ended queues, then a
// parser with an explicit stack of open containers. Neither pass recurses, and
// releasing a tree walks it with an explicit work list, so nesting depth is
// bounded only by memory.
#include "json/json.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <limits>

#include "platform/win32/file_reader.h"
#include "platform/win32/strings.h"

namespace {

std::atomic_ref<std::int32_t> RefCount(JsonNode* node) {
  return std::atomic_ref<std::int32_t>(node->refCount);
}

void AddRef(JsonNode* node) {
  if (node) RefCount(node).fetch_add(1, std::memory_order_relaxed);
}

// Drops one reference; frees every node that reaches zero without recursion
// (a deeply nested tree would otherwise overflow the stack).
void Release(JsonNode* node) {
  if (!node || RefCount(node).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::vector<JsonNode*> dead{node};
  while (!dead.empty()) {
    JsonNode* current = dead.back();
    dead.pop_back();
    for (auto& child : current->children) {
      JsonNode* c = child.second.detach();
      if (c && RefCount(c).fetch_sub(1, std::memory_order_acq_rel) == 1) dead.push_back(c);
    }
    delete current;
  }
}

struct ScalarValue {
  JsonKind kind;
  std::string text;
};

// Bytes from memory, as they are.
class MemorySource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  int get() { return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_++]) : -1; }
  int peek() const { return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_]) : -1; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Bytes of a file read in chunks, translated as the Windows C runtime reads a
// file opened in text mode: CR LF reads as LF, and Ctrl-Z (0x1A) ends the
// stream. A read error ends the stream as well.
class TextFileSource {
 public:
  explicit TextFileSource(platform::RegularFileReader& file) : file_(file), buffer_(kChunk) {}
  int get() {
    int c = raw();
    if (c == '\r' && rawPeek() == '\n') c = raw();
    return c;
  }
  int peek() {
    int c = rawPeek();
    if (c == '\r') {
      // A CR is only reported as itself when no LF follows it; look one byte
      // further without losing the CR.
      if (pos_ + 1 >= len_) Compact();
      if (pos_ + 1 < len_ && static_cast<unsigned char>(buffer_[pos_ + 1]) == '\n') return '\n';
    }
    return c;
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  int raw() {
    int c = rawPeek();
    if (c >= 0) ++pos_;
    return c;
  }
  int rawPeek() {
    if (ended_) return -1;
    if (pos_ >= len_) Compact();
    if (pos_ >= len_) return -1;
    int c = static_cast<unsigned char>(buffer_[pos_]);
    if (c == 0x1A) {
      ended_ = true;
      return -1;
    }
    return c;
  }
  // Moves the unread bytes to the front and fills the rest of the buffer.
  void Compact() {
    if (eof_) return;
    std::size_t left = len_ - pos_;
    if (left) std::memmove(buffer_.data(), buffer_.data() + pos_, left);
    pos_ = 0;
    len_ = left;
    const std::size_t got = file_.Read(buffer_.data() + len_, buffer_.size() - len_);
    if (got == 0)
      eof_ = true;
    else
      len_ += got;
  }

  platform::RegularFileReader& file_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  bool ended_ = false;
};

bool IsSkippedWhitespace(int c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Replaces the eight two-byte escapes, left to right without overlap; every
// other byte, a backslash before any other byte included, stays.
std::string Unescape(std::string&& raw) {
  if (raw.find('\\') == std::string::npos) return std::move(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      char replacement = 0;
      switch (raw[i + 1]) {
        case '\\': replacement = '\\'; break;
        case '/': replacement = '/'; break;
        case '"': replacement = '"'; break;
        case 'n': replacement = '\n'; break;
        case 't': replacement = '\t'; break;
        case 'b': replacement = '\b'; break;
        case 'f': replacement = '\f'; break;
        case 'r': replacement = '\r'; break;
        default: break;
      }
      if (replacement) {
        out.push_back(replacement);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// The lenient number check over the upper-case copy of a bare word.
bool IsNumberWord(const std::string& upper) {
  bool dot = false, exponent = false, minus = false, exponentSign = false;
  bool digitAfterExponent = false;
  for (char c : upper) {
    if (c >= '0' && c <= '9') {
      if (exponent) digitAfterExponent = true;
    } else if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if (c == 'E') {
      if (exponent) return false;
      exponent = true;
    } else if (c == '-' || c == '+') {
      if (exponent) {
        if (exponentSign) return false;
        exponentSign = true;
      } else {
        if (c == '+' || minus) return false;
        minus = true;
      }
    } else {
      return false;
    }
  }
  return !exponent || digitAfterExponent;
}

// Classifies a bare word into its token and value entry.
JsonToken Classify(const std::string& word, ScalarValue& value) {
  std::string upper = word;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "NULL") {
    value = {JsonKind::Null, {}};
    return JsonToken::Value;
  }
  if (upper == "TRUE" || upper == "FALSE") {
    value = {JsonKind::Boolean, upper == "TRUE" ? "true" : "false"};
    return JsonToken::Value;
  }
  if (IsNumberWord(upper)) {
    value = {JsonKind::Number, word};
    return JsonToken::Value;
  }
  value = {JsonKind::String, word};
  return JsonToken::Unknown;
}

struct TokenQueues {
  std::deque<JsonToken> tokens;
  std::deque<ScalarValue> values;
};

template <typename Source>
void Tokenize(Source& in, TokenQueues& q) {
  std::string word;
  auto flushWord = [&] {
    if (word.empty()) return;
    ScalarValue value;
    JsonToken token = Classify(word, value);
    q.values.push_back(std::move(value));
    q.tokens.push_back(token);
    word.clear();
  };
  // Whether the byte just read was appended to the pending word: a word that
  // stands directly in front of a string's opening quote is queued after the
  // string's value entry (its token still comes first). Valid files never
  // hold that arrangement; whitespace or a comment in between keeps the
  // natural order.
  bool wordAdjacent = false;
  for (int c = in.get(); c >= 0; c = in.get()) {
    const bool adjacent = wordAdjacent;
    wordAdjacent = false;
    if (IsSkippedWhitespace(c)) continue;
    switch (c) {
      case '/': {
        int next = in.peek();
        if (next == '*') {
          in.get();
          int prev = -1;
          for (int b = in.get(); b >= 0; b = in.get()) {
            if (prev == '*' && b == '/') break;
            prev = b;
          }
        } else if (next == '/') {
          // The line feed stays in the stream and is read as whitespace.
          while (in.peek() >= 0 && in.peek() != '\n') in.get();
        } else {
          word.push_back('/');
          wordAdjacent = true;
        }
        break;
      }
      case '"': {
        std::string raw;
        bool escaped = false;
        for (int b = in.get(); b >= 0; b = in.get()) {
          if (escaped) {
            escaped = false;
          } else if (b == '\\') {
            escaped = true;
          } else if (b == '"') {
            break;
          }
          raw.push_back(static_cast<char>(b));
        }
        if (adjacent) {
          q.values.push_back({JsonKind::String, Unescape(std::move(raw))});
          flushWord();
        } else {
          flushWord();
          q.values.push_back({JsonKind::String, Unescape(std::move(raw))});
        }
        q.tokens.push_back(JsonToken::Value);
        break;
      }
      case '{': flushWord(); q.tokens.push_back(JsonToken::BeginObject); break;
      case '}': flushWord(); q.tokens.push_back(JsonToken::EndObject); break;
      case '[': flushWord(); q.tokens.push_back(JsonToken::BeginArray); break;
      case ']': flushWord(); q.tokens.push_back(JsonToken::EndArray); break;
      case ',': flushWord(); q.tokens.push_back(JsonToken::Comma); break;
      case ':': flushWord(); q.tokens.push_back(JsonToken::Colon); break;
      default:
        word.push_back(static_cast<char>(c));
        wordAdjacent = true;
        break;
    }
  }
  flushWord();
}

struct OpenContainer {
  std::string key;
  JsonHandle node;
};

JsonHandle Parse(TokenQueues& q, std::string& error) {
  std::vector<OpenContainer> stack;
  std::string pendingKey;
  JsonHandle root;
  auto fail = [&](std::string message) {
    error = std::move(message);
    return JsonHandle();
  };
  while (!q.tokens.empty()) {
    JsonToken token = q.tokens.front();
    q.tokens.pop_front();
    switch (token) {
      case JsonToken::Unknown:
        return fail("Unknown token: " + (q.values.empty() ? std::string() : q.values.front().text));
      case JsonToken::BeginObject:
      case JsonToken::BeginArray:
        stack.push_back({std::move(pendingKey),
                         makeNode(token == JsonToken::BeginObject ? JsonKind::Object : JsonKind::Array)});
        pendingKey.clear();
        break;
      case JsonToken::EndObject:
      case JsonToken::EndArray: {
        if (stack.empty()) return fail("Found end of object or array without beginning");
        if (token == JsonToken::EndObject && stack.back().node->kind != JsonKind::Object)
          return fail("Mismatched end and beginning of object");
        if (token == JsonToken::EndArray && stack.back().node->kind != JsonKind::Array)
          return fail("Mismatched end and beginning of array");
        OpenContainer done = std::move(stack.back());
        stack.pop_back();
        if (stack.empty()) {
          root = std::move(done.node);
        } else {
          JsonHandle& parent = stack.back().node;
          if (parent->kind == JsonKind::Object)
            appendChild(parent, std::move(done.key), std::move(done.node));
          else if (parent->kind == JsonKind::Array)
            appendChild(parent, {}, std::move(done.node));
          else
            return fail("Can only add elements to objects and arrays");
        }
        break;
      }
      case JsonToken::Comma:
        if (!q.tokens.empty() && q.tokens.front() == JsonToken::EndArray)
          return fail("Extra comma in array");
        break;
      case JsonToken::Colon:
        break;
      case JsonToken::Value: {
        if (q.values.empty()) return fail("Missing data for value");
        ScalarValue value = std::move(q.values.front());
        q.values.pop_front();
        if (!q.tokens.empty() && q.tokens.front() == JsonToken::Colon) {
          q.tokens.pop_front();
          if (value.kind != JsonKind::String) return fail("A name has to be a string");
          pendingKey = std::move(value.text);
          break;
        }
        if (stack.empty()) return fail("Outermost node must be an object or array");
        JsonHandle& top = stack.back().node;
        JsonHandle node = makeNode(value.kind, std::move(value.text));
        if (top->kind == JsonKind::Object)
          appendChild(top, std::move(pendingKey), std::move(node));
        else if (top->kind == JsonKind::Array)
          appendChild(top, {}, std::move(node));
        else
          return fail("Can only add elements to objects and arrays");
        pendingKey.clear();
        break;
      }
    }
  }
  // Containers still open are dropped without a message.
  return root;
}

}  // namespace

JsonHandle::JsonHandle(JsonNode* adopted) : node_(adopted) {}

JsonHandle::JsonHandle(const JsonHandle& other) : node_(other.node_) { AddRef(node_); }

JsonHandle::JsonHandle(JsonHandle&& other) noexcept : node_(other.detach()) {}

JsonHandle& JsonHandle::operator=(JsonHandle other) noexcept {
  std::swap(node_, other.node_);
  return *this;
}

JsonHandle::~JsonHandle() { Release(node_); }

JsonHandle makeNode(JsonKind kind, std::string text) {
  if (kind == JsonKind::None) return {};
  auto* node = new JsonNode;
  node->kind = kind;
  node->text = std::move(text);
  return JsonHandle(node);
}

void appendChild(JsonHandle& container, std::string key, JsonHandle child) {
  JsonNode* node = container.get();
  if (!node) return;
  if (RefCount(node).load(std::memory_order_acquire) > 1) {
    auto* clone = new JsonNode;
    clone->kind = node->kind;
    clone->text = node->text;
    clone->children = node->children;
    container = JsonHandle(clone);
    node = clone;
  }
  node->children.emplace_back(std::move(key), std::move(child));
}

JsonHandle parseText(std::string_view bytes, std::string& error) {
  error.clear();
  TokenQueues queues;
  MemorySource source(bytes);
  Tokenize(source, queues);
  return Parse(queues, error);
}

JsonHandle parseFile(const std::u16string& path, std::string& error) {
  error.clear();
  TokenQueues queues;
  // Only a regular file is read (see RegularFileReader); anything else reads
  // like a file that cannot be opened.
  platform::RegularFileReader file(platform::ToLinuxPath(path));
  if (file.is_open()) {
    TextFileSource source(file);
    Tokenize(source, queues);
  }
  return Parse(queues, error);
}

JsonHandle member(const JsonHandle& node, std::string_view key) {
  if (!node || node->kind != JsonKind::Object) return {};
  for (const auto& child : node->children)
    if (child.first == key) return child.second;
  return {};
}

JsonHandle element(const JsonHandle& node, std::size_t index) {
  if (!node || (node->kind != JsonKind::Object && node->kind != JsonKind::Array)) return {};
  if (index >= node->children.size()) return {};
  return node->children[index].second;
}

std::size_t size(const JsonHandle& node) { return node ? node->children.size() : 0; }

std::string asText(const JsonHandle& node, const std::string& fallback) {
  if (!node) return fallback;
  switch (node->kind) {
    case JsonKind::Null: return "null";
    case JsonKind::String:
    case JsonKind::Number:
    case JsonKind::Boolean: return node->text;
    default: return fallback;
  }
}

std::int32_t asInt(const JsonHandle& node) {
  if (!node || node->kind != JsonKind::Number) return 0;
  const std::string& t = node->text;
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i >= t.size() || t[i] < '0' || t[i] > '9') return 0;
  // Stream extraction stores the nearest limit when the value does not fit.
  std::int64_t value = 0;
  constexpr std::int64_t kLimit = static_cast<std::int64_t>(INT32_MAX) + 1;
  bool overflow = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (!overflow) {
      value = value * 10 + (t[i] - '0');
      if (value > kLimit) overflow = true;
    }
  }
  if (negative) return overflow || value >= kLimit ? INT32_MIN : static_cast<std::int32_t>(-value);
  return overflow || value > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(value);
}

bool isObject(const JsonHandle& node) { return node && node->kind == JsonKind::Object; }
bool isArray(const JsonHandle& node) { return node && node->kind == JsonKind::Array; }
bool isValid(const JsonHandle& node) { return static_cast<bool>(node); }
