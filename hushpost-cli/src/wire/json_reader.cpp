// A small strict JSON reader (RFC 8259) that fills flat records and reports positions.
#include "wire/json_reader.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/printable.hpp"

namespace hushpost::detail {

namespace {

// Nesting allowed inside skipped members, so hostile input cannot exhaust the stack.
constexpr int MAX_DEPTH = 128;
// Strings quoted in messages are cut here, so a huge value does not flood the report.
constexpr std::size_t MAX_QUOTED = 64;

// Raised inside the reader only; read_record turns it into the message.
struct ReadFailure {
  // Carries no position; read_record appends the line and column worked out from `end`.
  std::string message;
  std::size_t end;  // bytes consumed up to and including the offending place
};

// What a scanned value was, for filling a target or describing it in a message.
struct Token {
  enum class Kind { string, number, boolean, null, object, array } kind;
  // Byte offsets into the text: `begin` is the value's first byte and `end` is one past its last,
  // so a message given `end` points at the value's last byte.
  std::size_t begin;
  std::size_t end;
  std::string text;  // decoded string; the literal of a number
  bool truth = false;
  bool integral = false;  // a number without fraction or exponent
};

// Control characters, quotes and backslashes are escaped so the value cannot break the one-line
// message. `used` counts what was taken from the value, not the longer escaped output: 70 plain
// letters give the first 64, then "..." and the closing quote.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char may be negative and bytes from 0x80 up would then pass the `c
    // < 0x20` test below.
    const auto c = static_cast<unsigned char>(text[i]);
    // Cut only at the start of a UTF-8 sequence, so the message stays valid UTF-8.
    if (used >= MAX_QUOTED && (c & 0xC0) != 0x80) {
      out.append("...");
      break;
    }
    ++used;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        // Newline, carriage return and tab have their short escapes above, so this takes the
        // remaining C0 controls and DEL.
        if (c < 0x20 || c == 0x7F) {
          append_control_escape(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // A C1 control, U+0080 to U+009F, is 0xC2 and its code point as the second byte.
          append_control_escape(out, static_cast<unsigned char>(text[++i]));
        } else {
          // Bytes of longer UTF-8 sequences also pass here one at a time; the reader has already
          // checked that the text is well formed.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// The unexpected value as messages name it: string "x", integer `5`, map, ...
std::string describe(const Token& token) {
  switch (token.kind) {
    case Token::Kind::string:
      return "string " + quote_for_message(token.text);
    case Token::Kind::number:
      // Shows the literal as it was written: 1e3 is named a floating point, since `integral` goes
      // by spelling, not by value.
      return (token.integral ? "integer `" : "floating point `") + token.text + "`";
    case Token::Kind::boolean:
      return token.truth ? "boolean `true`" : "boolean `false`";
    case Token::Kind::null:
      return "null";
    case Token::Kind::object:
      return "map";
    case Token::Kind::array:
      return "sequence";
  }
  // Reached only by a kind outside the enum; it keeps every path returning a string.
  return "value";
}

// Parses an integer literal without fraction or exponent; nothing when out of range.
template <class Int>
std::optional<Int> to_integer(std::string_view literal) {
  // The literal must come from scan_number with `integral` true: after an optional minus, the loop
  // below takes each character for a digit unchecked.
  const bool negative = !literal.empty() && literal.front() == '-';
  if (negative) literal.remove_prefix(1);
  // Accumulate the magnitude in the widest unsigned type, refusing overflow.
  std::uint64_t magnitude = 0;
  for (const char c : literal) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 accumulated, a next digit of 5 gives exactly the 64-bit maximum and
    // passes; for 6 the limit drops to 1844674407370955160 and the literal is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if constexpr (std::is_signed_v<Int>) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    if (!negative) {
      if (magnitude > max) return std::nullopt;
      return static_cast<Int>(magnitude);
    }
    // The negative side reaches one further: -9223372036854775808 has magnitude max + 1 for a
    // 64-bit type and is built as -9223372036854775807 - 1. Zero is handled apart, since magnitude
    // - 1 would wrap.
    if (magnitude > max + 1) return std::nullopt;
    // -(max + 1) computed without overflowing.
    return magnitude == 0 ? Int{0} : static_cast<Int>(-static_cast<Int>(magnitude - 1) - 1);
  } else {
    // "-0" is accepted as 0 for an unsigned target; any other negative is out of range.
    if (negative && magnitude != 0) return std::nullopt;
    if (magnitude > std::numeric_limits<Int>::max()) return std::nullopt;
    return static_cast<Int>(magnitude);
  }
}

// One forward pass by recursive descent. Each scan function starts with `pos_` on the first
// character of its construct and leaves it just past the last one; any failure is thrown as
// ReadFailure. Targets are written as their values are met, so when a later part of the text
// fails, the earlier fields have already been changed.
class Reader {
 public:
  // Keeps views only: the text, the record name and the fields must outlive the reader.
  Reader(std::string_view text, std::string_view record, std::span<const JsonField> fields)
      : text_(text), record_(record), fields_(fields) {}

  void read() {
    skip_whitespace();
    if (at_end()) fail_here("EOF while parsing a value");
    switch (text_[pos_]) {
      case '{':
        read_object();
        break;
      case '[':
        read_array();
        break;
      default: {
        // The value is scanned to its end before its type is refused, so a syntax error inside it
        // is reported in preference to the type. Objects and arrays do not get here.
        const Token token = scan_value(0);
        fail("invalid type: " + describe(token) + ", expected struct " + std::string(record_),
             token.end);
      }
    }
    skip_whitespace();
    // The first extra character is the offending place, hence one byte past what was read.
    if (!at_end()) fail("trailing characters", pos_ + 1);
  }

 private:
  // Does not return, which lets callers go on as if the checked condition held. `end` counts
  // bytes, including the offending one.
  [[noreturn]] static void fail(std::string message, std::size_t end) {
    throw ReadFailure{std::move(message), end};
  }
  // At the current character, or at the last one when the text has ended.
  [[noreturn]] void fail_here(std::string message) const {
    fail(std::move(message), std::min(pos_ + 1, text_.size()));
  }

  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }

  void skip_whitespace() noexcept {
    while (!at_end()) {
      const char c = text_[pos_];
      // JSON allows just these four as whitespace; isspace would also let form feeds and vertical
      // tabs through.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The record as an object; members in any order.
  void read_object() {
    // One flag per field, by its position in `fields_`: finds duplicates during the loop and
    // missing fields after it.
    std::vector<bool> seen(fields_.size(), false);
    ++pos_;  // '{'
    skip_whitespace();
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
    } else {
      while (true) {
        if (at_end()) fail_here("EOF while parsing an object");
        if (text_[pos_] != '"') fail_here("key must be a string");
        std::string key;
        scan_string(key);
        // Kept before the colon and the value are read, so a duplicate is reported at the end of
        // its key.
        const std::size_t key_end = pos_;
        skip_whitespace();
        if (at_end()) fail_here("EOF while parsing an object");
        if (text_[pos_] != ':') fail_here("expected `:`");
        ++pos_;
        skip_whitespace();
        const auto field = std::find_if(fields_.begin(), fields_.end(),
                                        [&](const JsonField& f) { return f.name == key; });
        // A member no field names is checked for syntax and dropped; repeats among such members
        // are not noticed. Its value starts at depth 1, the record itself being depth 0.
        if (field == fields_.end()) {
          (void)scan_value(1);
        } else {
          const auto index = static_cast<std::size_t>(field - fields_.begin());
          // Refused before the second value is scanned; the target already holds the first.
          if (seen[index]) fail("duplicate field `" + key + "`", key_end);
          seen[index] = true;
          store(*field, scan_value(1));
        }
        if (!end_of_member('}', "EOF while parsing an object", "expected `,` or `}`")) break;
      }
    }
    // Reports the first missing field in field order, at the closing brace. An absent optional
    // field is accepted without touching its target, so whatever the caller had put there remains.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && !is_optional(fields_[i])) {
        fail("missing field `" + std::string(fields_[i].name) + "`", pos_);
      }
    }
  }

  // The record as an array: exactly one value per field, in field order.
  void read_array() {
    ++pos_;  // '['
    // Counts elements beyond the last field as well: these are scanned but not stored, so the
    // length message can give the real total. `[1,2,3]` for two integer fields ends in "invalid
    // length 3".
    std::size_t count = 0;
    skip_whitespace();
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
    } else {
      while (true) {
        if (at_end()) fail_here("EOF while parsing a list");
        const Token token = scan_value(1);
        if (count < fields_.size()) store(fields_[count], token);
        ++count;
        if (!end_of_member(']', "EOF while parsing a list", "expected `,` or `]`")) break;
      }
    }
    // Optional fields count too: in the array form an absent value has to be written as null, not
    // left out.
    if (count != fields_.size()) {
      fail("invalid length " + std::to_string(count) + ", expected struct " + std::string(record_) +
               " with " + std::to_string(fields_.size()) +
               (fields_.size() == 1 ? " element" : " elements"),
           pos_);
    }
  }

  // After a member or element: true when another follows, false after the closing
  // bracket (consumed).
  bool end_of_member(char close, const char* eof_message, const char* expected_message) {
    skip_whitespace();
    if (at_end()) fail_here(eof_message);
    if (text_[pos_] == close) {
      ++pos_;
      return false;
    }
    if (text_[pos_] != ',') fail_here(expected_message);
    ++pos_;
    skip_whitespace();
    // Caught here so that it gets its own message; the caller would otherwise see the bracket as a
    // bad key or value. If the text ends after the comma, true is returned and the caller's loop
    // reports the EOF.
    if (!at_end() && text_[pos_] == close) fail_here("trailing comma");
    return true;
  }

  static bool is_optional(const JsonField& field) noexcept {
    // Must name each optional type that store handles; one left out would be demanded as a
    // required field.
    return std::holds_alternative<std::optional<std::string>*>(field.target) ||
           std::holds_alternative<std::optional<std::int64_t>*>(field.target) ||
           std::holds_alternative<std::optional<std::uint64_t>*>(field.target);
  }

  [[noreturn]] static void wrong_type(const Token& token, std::string_view expected) {
    fail("invalid type: " + describe(token) + ", expected " + std::string(expected), token.end);
  }

  static std::string take_string(const Token& token) {
    // No conversion from other kinds: a number or a null for a plain string is an error.
    if (token.kind != Token::Kind::string) wrong_type(token, "a string");
    return token.text;
  }

  template <class Int>
  static Int take_integer(const Token& token, std::string_view expected) {
    // 1.0 and 1e3 are refused as the wrong type although their values are whole.
    if (token.kind != Token::Kind::number || !token.integral) wrong_type(token, expected);
    const auto value = to_integer<Int>(token.text);
    // The right kind but out of range, so the message says "invalid value" instead of "invalid
    // type": 9223372036854775808 does this for an i64 and is accepted for a u64.
    if (!value) {
      fail("invalid value: " + describe(token) + ", expected " + std::string(expected), token.end);
    }
    return *value;
  }

  static void store(const JsonField& field, const Token& token) {
    // Matters to optional targets only, which null resets to nullopt; the others refuse it as a
    // wrong type.
    const bool null = token.kind == Token::Kind::null;
    std::visit(
        [&](auto* target) {
          using Target = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<Target, std::string>) {
            *target = take_string(token);
          } else if constexpr (std::is_same_v<Target, std::int64_t>) {
            *target = take_integer<std::int64_t>(token, "i64");
          } else if constexpr (std::is_same_v<Target, std::uint64_t>) {
            *target = take_integer<std::uint64_t>(token, "u64");
          } else if constexpr (std::is_same_v<Target, bool>) {
            if (token.kind != Token::Kind::boolean) wrong_type(token, "a boolean");
            *target = token.truth;
          } else if constexpr (std::is_same_v<Target, std::optional<std::string>>) {
            *target = null ? std::nullopt : std::optional(take_string(token));
          } else if constexpr (std::is_same_v<Target, std::optional<std::int64_t>>) {
            *target = null ? std::nullopt : std::optional(take_integer<std::int64_t>(token, "i64"));
          } else {
            // A target type added to JsonField without a branch above stops compilation here
            // instead of being read as an unsigned integer.
            static_assert(std::is_same_v<Target, std::optional<std::uint64_t>>);
            *target =
                null ? std::nullopt : std::optional(take_integer<std::uint64_t>(token, "u64"));
          }
        },
        field.target);
  }

  // Scans any one value at the current position (whitespace already skipped).
  Token scan_value(int depth) {
    // Callers skip whitespace first and may arrive at the end, as with the text `{"a":`.
    if (at_end()) fail_here("EOF while parsing a value");
    // Starts as a null token, so the 'n' case below has only the literal to check.
    Token token{Token::Kind::null, pos_, pos_, {}};
    switch (text_[pos_]) {
      case '"':
        token.kind = Token::Kind::string;
        scan_string(token.text);
        break;
      case '{':
        token.kind = Token::Kind::object;
        skip_container(depth, '}', "EOF while parsing an object", "expected `,` or `}`", true);
        break;
      case '[':
        token.kind = Token::Kind::array;
        skip_container(depth, ']', "EOF while parsing a list", "expected `,` or `]`", false);
        break;
      case 't':
        token.kind = Token::Kind::boolean;
        token.truth = true;
        scan_literal("true");
        break;
      case 'f':
        token.kind = Token::Kind::boolean;
        scan_literal("false");
        break;
      case 'n':
        scan_literal("null");
        break;
      default:
        if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) {
          token.kind = Token::Kind::number;
          token.integral = scan_number();
          // Conversion waits until the target's type is known; a number in a skipped member may
          // therefore be of any size.
          token.text.assign(text_.substr(token.begin, pos_ - token.begin));
        } else {
          fail_here("expected value");
        }
    }
    token.end = pos_;
    return token;
  }

  // An object or array that no field reads: checked for syntax, then dropped.
  void skip_container(int depth, char close, const char* eof_message, const char* expected_message,
                      bool object) {
    // Bounds the mutual recursion with scan_value. The outermost container of a member has depth
    // 1, so 127 can be nested in one another and the 128th is refused.
    if (depth >= MAX_DEPTH) fail_here("recursion limit exceeded");
    ++pos_;  // '{' or '['
    skip_whitespace();
    if (!at_end() && text_[pos_] == close) {
      ++pos_;
      return;
    }
    // Keys are scanned for their syntax alone; scan_string clears the buffer each time, so one
    // serves the whole loop.
    std::string scratch;
    while (true) {
      if (at_end()) fail_here(eof_message);
      if (object) {
        if (text_[pos_] != '"') fail_here("key must be a string");
        scan_string(scratch);
        skip_whitespace();
        if (at_end()) fail_here(eof_message);
        if (text_[pos_] != ':') fail_here("expected `:`");
        ++pos_;
        skip_whitespace();
      }
      (void)scan_value(depth + 1);
      if (!end_of_member(close, eof_message, expected_message)) return;
    }
  }

  void scan_literal(std::string_view literal) {
    // Does not look past the literal: in `truex` the x is left for end_of_member to refuse.
    for (const char expected : literal) {
      if (at_end()) fail_here("EOF while parsing a value");
      if (text_[pos_] != expected) fail_here("expected ident");
      ++pos_;
    }
  }

  bool digit_here() const noexcept { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; true when it has neither
  // fraction nor exponent.
  bool scan_number() {
    if (text_[pos_] == '-') ++pos_;
    if (!digit_here()) fail_here(at_end() ? "EOF while parsing a value" : "invalid number");
    // A leading zero must stand alone: 0 and 0.5 pass, 01 fails at the 1.
    if (text_[pos_] == '0') {
      ++pos_;
      if (digit_here()) fail_here("invalid number");
    } else {
      while (digit_here()) ++pos_;
    }
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      // At least one digit must follow the point, so `1.` is refused; the exponent below has the
      // same rule.
      if (!digit_here()) fail_here(at_end() ? "EOF while parsing a value" : "invalid number");
      while (digit_here()) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digit_here()) fail_here(at_end() ? "EOF while parsing a value" : "invalid number");
      while (digit_here()) ++pos_;
    }
    return integral;
  }

  unsigned hex_digit() {
    if (at_end()) fail_here("EOF while parsing a string");
    const char c = text_[pos_];
    unsigned value;
    if (c >= '0' && c <= '9') {
      value = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value = static_cast<unsigned>(c - 'A' + 10);
    } else {
      // `pos_` has not moved yet, so the report points at the bad character itself.
      fail_here("invalid escape");
    }
    ++pos_;
    return value;
  }

  unsigned hex_escape() {
    unsigned value = 0;
    // Shifts bind tighter than `|`, so each digit enters at the low end: 00e9 gives 0xE9.
    for (int i = 0; i < 4; ++i) value = value << 4 | hex_digit();
    return value;
  }

  // Expects a code point up to U+10FFFF that is no surrogate; scan_escape makes sure of both. The
  // branch picks the shortest form: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  void scan_escape(std::string& out) {
    ++pos_;  // '\'
    if (at_end()) fail_here("EOF while parsing a string");
    // Steps past the escape letter at once, so the failure in the default case passes `pos_`
    // itself, not one more, to point at that letter.
    const char c = text_[pos_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return;
      case '\\':
        out.push_back('\\');
        return;
      case '/':
        out.push_back('/');
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        break;
      default:
        fail("invalid escape", pos_);
    }
    unsigned cp = hex_escape();
    // A low surrogate cannot begin a pair.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone surrogate in hex escape", pos_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // substr gives fewer than two characters near the end of the text, so a text that stops here
      // is reported as a lone surrogate as well.
      if (text_.substr(pos_, 2) != "\\u") fail_here("lone surrogate in hex escape");
      pos_ += 2;
      const unsigned low = hex_escape();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate in hex escape", pos_);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
  }

  // Copies one well-formed UTF-8 sequence (no overlongs, no surrogates, at most U+10FFFF).
  void scan_utf8(std::string& out) {
    const auto lead = static_cast<unsigned char>(text_[pos_]);
    std::size_t length;
    unsigned cp;
    // C0 and C1 could only begin overlong forms, F5 and above would exceed U+10FFFF, and 80 to BF
    // are continuation bytes; all of these fall to the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07u;
    } else {
      fail_here("invalid unicode code point");
    }
    const std::size_t begin = pos_;
    for (std::size_t i = 1; i < length; ++i) {
      // Moves before testing, so a failure points at the byte that broke the sequence. After the
      // loop `pos_` is on the last byte, which the final increment steps over.
      ++pos_;
      if (at_end()) fail_here("EOF while parsing a string");
      const auto next = static_cast<unsigned char>(text_[pos_]);
      if ((next & 0xC0) != 0x80) fail_here("invalid unicode code point");
      cp = cp << 6 | (next & 0x3Fu);
    }
    // Indexed by sequence length; the first two entries are unused. E0 80 AF decodes to 0x2F,
    // below the 0x800 a three-byte form needs, and is refused; ED A0 80 decodes to the surrogate
    // 0xD800.
    constexpr unsigned MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LENGTH[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      fail_here("invalid unicode code point");
    }
    ++pos_;
    out.append(text_.substr(begin, length));
  }

  void scan_string(std::string& out) {
    // Whatever the caller's buffer held is dropped, so it can be reused from key to key.
    out.clear();
    ++pos_;  // opening quote
    while (true) {
      if (at_end()) fail_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c == '\\') {
        scan_escape(out);
      } else if (c < 0x20) {
        // Raw newlines and tabs must be escaped inside a string; DEL (0x7F) counts as a plain
        // character.
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c >= 0x80) {
        scan_utf8(out);
      } else {
        // Copy the run of plain characters at once.
        const std::size_t begin = pos_;
        // The character at `begin` is already known to be plain, so the run has at least one byte
        // and the outer loop advances.
        while (!at_end()) {
          const auto p = static_cast<unsigned char>(text_[pos_]);
          if (p == '"' || p == '\\' || p < 0x20 || p >= 0x80) break;
          ++pos_;
        }
        out.append(text_.substr(begin, pos_ - begin));
      }
    }
  }

  std::string_view text_;
  std::string_view record_;
  std::span<const JsonField> fields_;
  // The next unread byte, which is also the number of bytes consumed; it only moves forward.
  std::size_t pos_ = 0;
};

// " at line L column C" for the place whose last byte is text[end - 1]; column 0 when
// nothing of the line was consumed.
std::string position_suffix(std::string_view text, std::size_t end) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t scanned = end == 0 ? 0 : end - 1;
  for (std::size_t i = 0; i < scanned; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

}  // namespace

// The result is the error: nullopt means that the whole text was read and the targets are filled,
// a string says what failed and where. After a failure the targets may be partly overwritten and
// should not be used. Other exceptions, such as a failed allocation, pass through to the caller.
std::optional<std::string> read_record(std::string_view text, std::string_view record_name,
                                       std::span<const JsonField> fields) {
  try {
    Reader(text, record_name, fields).read();
    return std::nullopt;
  } catch (ReadFailure& failure) {
    return std::move(failure.message) + position_suffix(text, failure.end);
  }
}

}  // namespace hushpost::detail
