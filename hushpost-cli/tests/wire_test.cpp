// Wire records: exact compact writing and strict reading with positioned messages.
#include "wire/records.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/protocol.hpp"

namespace hushpost {
namespace {

// Pins the JSON text of the wire records in both directions. The writing tests compare the output
// of `to_json` byte for byte, so member order, spacing and escaping are all part of what is
// checked. The reading tests hand text to `read_json` and check either the decoded members or the
// exact error message; tables of bad input go through `expect_rejections`. Columns in those
// messages count bytes from 1 on the current line, so editing a case's JSON ahead of its fault
// also moves the expected column. The tests share no state and can run in any order.
TEST(WireWrite, RequestRecordsAreCompactInRecordOrder) {
  UploadInitReq init;
  init.encrypted_metadata_b64 = "bWV0YQ==";
  init.encrypted_check_b64 = "Y2hr";
  init.plaintext_check_b64 = "cGxhaW4=";
  init.salt_b64 = "c2FsdA==";
  init.argon2_params_str = "m=65536,t=3,p=4";
  init.chunk_size = static_cast<std::int64_t>(CHUNK_SIZE);
  init.chunk_count = 2;
  init.expires_at_unix = -1;
  init.multi_use = true;
  // The expected text takes the number from the constant, so a change of CHUNK_SIZE does not break
  // this test; the other members are fixed literals.
  const std::string chunk_size = std::to_string(CHUNK_SIZE);
  EXPECT_EQ(to_json(init), R"({"encrypted_metadata_b64":"bWV0YQ==","encrypted_check_b64":"Y2hr",)"
                           R"("plaintext_check_b64":"cGxhaW4=","salt_b64":"c2FsdA==",)"
                           R"("argon2_params_str":"m=65536,t=3,p=4","chunk_size":)" +
                               chunk_size +
                               R"(,"chunk_count":2,"expires_at_unix":-1,"multi_use":true})");
  EXPECT_EQ(to_json(UploadFinalizeReq{"S"}), R"({"session_id":"S"})");
  EXPECT_EQ(to_json(DownloadCompleteReq{"S"}), R"({"session_id":"S"})");
  EXPECT_EQ(to_json(DownloadChallengeReq{"k"}), R"({"drop_key":"k"})");
  EXPECT_EQ(to_json(DownloadStartReq{"k", "t", "cA=="}),
            R"({"drop_key":"k","challenge_token":"t","proof_b64":"cA=="})");
}

TEST(WireWrite, StringsEscapeOnlyQuoteBackslashAndControlCharacters) {
  const std::string text = "q\" b\\ \n\r\t\b\f \x0b\x01\x1f / \x7f \xc3\xa9 \xf0\x9f\x98\x80";
  EXPECT_EQ(to_json(DownloadChallengeReq{text}),
            "{\"drop_key\":\"q\\\" b\\\\ \\n\\r\\t\\b\\f \\u000b\\u0001\\u001f / \x7f "
            "\xc3\xa9 \xf0\x9f\x98\x80\"}");
}

TEST(WireWrite, MetadataIsSortedByNameWithCompressionOnlyWhenSet) {
  // The initialiser follows the record's member order: compression, content type, size, name. The
  // largest unsigned 64-bit size would come out changed if the writer passed it through a signed
  // integer or a double.
  UploadMetadata metadata{std::nullopt, "application/octet-stream",
                          std::numeric_limits<std::uint64_t>::max(), "r\xc3\xa9sum\xc3\xa9.pdf"};
  // An unset compression leaves no trace in the text, not even a null, so `content_type` comes
  // first.
  EXPECT_EQ(to_json(metadata),
            "{\"content_type\":\"application/octet-stream\","
            "\"file_size\":18446744073709551615,\"filename\":\"r\xc3\xa9sum\xc3\xa9.pdf\"}");
  // Once set, `compression` must appear ahead of `content_type`, since the members are sorted by
  // name; reusing the same object shows that the rest of the text keeps its order.
  metadata.compression = "br";
  metadata.file_size = 12;
  EXPECT_EQ(to_json(metadata),
            "{\"compression\":\"br\",\"content_type\":\"application/octet-stream\","
            "\"file_size\":12,\"filename\":\"r\xc3\xa9sum\xc3\xa9.pdf\"}");
}

// The type written and the type read differ: MetadataPlaintext has no content type, so the reader
// has to skip that member. The newline and the quote in the file name go through escaping on the
// way out and unescaping on the way in.
TEST(WireWrite, WrittenMetadataReadsBack) {
  const UploadMetadata written{"br", "application/octet-stream", 7, "a\nb\"c"};
  const auto read = read_json<MetadataPlaintext>(to_json(written));
  // Stops the test before `read->` touches a result that holds no value, and prints the reader's
  // message as the reason.
  ASSERT_TRUE(read.has_value()) << read.error();
  // Comparing an optional with a plain value fails when the optional is empty, so no separate
  // check for presence is needed here.
  EXPECT_EQ(read->filename, "a\nb\"c");
  EXPECT_EQ(read->file_size, 7u);
  EXPECT_EQ(read->compression, "br");
}

TEST(WireRead, AcceptedForms) {
  struct Case {
    const char* name;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"object", R"({"drop_key":"k","session_id":"s"})"},
      {"members in any order", R"({"session_id":"s","drop_key":"k"})"},
      {"unknown members skipped",
       R"({"status":"ok","drop_key":"k","x":{"a":[1,-2.5e3,{"b":null}],"c":true},"session_id":"s",)"
       R"("y":[]})"},
      {"whitespace around and inside",
       " \t\r\n{ \"drop_key\" : \"k\" ,\n\"session_id\":\"s\" }\n "},
      {"array form", R"(["k","s"])"},
      {"escaped member name", R"({"drop\u005fkey":"k","session_id":"s"})"},
      {"unknown member repeated", R"({"x":1,"x":2,"drop_key":"k","session_id":"s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_json<UploadInitResp>(c.json);
    // A failed assertion returns from the whole test, so the cases after it do not run; the trace
    // set above tells which case it was.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->drop_key, "k");
    EXPECT_EQ(read->session_id, "s");
  }
}

TEST(WireRead, StringEscapesAndUnicodeDecode) {
  // The literal has two parts. The raw one holds JSON escapes for the reader to decode; the
  // ordinary one holds the same two characters as UTF-8 bytes to be copied through. Hex digits are
  // accepted in either case, and the surrogate pair joins into one character: 0x10000 + (0x3d <<
  // 10) + 0x200 = 0x1F600, which is `f0 9f 98 80` in UTF-8.
  const auto read =
      read_json<UploadFinalizeResp>(R"({"drop_key":"\"\\\/\b\f\n\r\t\u00e9\u00E9\ud83d\ude00)"
                                    "\xc3\xa9\xf0\x9f\x98\x80\"}");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->drop_key,
            "\"\\/\b\f\n\r\t\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(WireRead, DownloadStartRespIntegersAndBooleans) {
  // The smallest signed 64-bit value has no positive counterpart in that type, so a reader that
  // parsed the digits as signed and then negated them would fail here.
  const auto read = read_json<DownloadStartResp>(
      R"({"session_id":"s","encrypted_metadata_b64":"bQ==","chunk_count":-1,"multi_use":false,)"
      R"("expires_at_unix":-9223372036854775808})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->chunk_count, -1);
  EXPECT_FALSE(read->multi_use);
  EXPECT_EQ(read->expires_at_unix, std::numeric_limits<std::int64_t>::min());

  // In array form the order is session id, metadata, chunk count, multi-use flag, expiry, so the
  // largest value lands in `chunk_count`.
  const auto max = read_json<DownloadStartResp>(R"(["s","bQ==",9223372036854775807,true,0])");
  ASSERT_TRUE(max.has_value()) << max.error();
  EXPECT_EQ(max->chunk_count, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(max->multi_use);
}

TEST(WireRead, ApiErrorOptionalMember) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> retry;
  };
  // An absent member and an explicit null both read as no value. The array form has no way to
  // leave an element out, so it must spell the null; `["e"]` is rejected in StructureRejections.
  // The temporary vector is itself the range of the loop, so it lives until the loop ends.
  for (const auto& c : std::vector<Case>{
           {R"({"error":"busy"})", std::nullopt},
           {R"({"error":"busy","retry_after_secs":null})", std::nullopt},
           {R"({"error":"busy","retry_after_secs":30,"code":7})", 30},
           {R"(["busy",null])", std::nullopt},
           {R"(["busy",5])", 5},
       }) {
    SCOPED_TRACE(c.json);
    const auto read = read_json<ApiError>(c.json);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->error, "busy");
    EXPECT_EQ(read->retry_after_secs, c.retry);
  }
}

TEST(WireRead, MetadataPlaintextMembersAreAllOptional) {
  const auto empty = read_json<MetadataPlaintext>("{}");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  // The condition is false only when all three members are empty, so one member set by mistake is
  // enough to fail the check.
  EXPECT_FALSE(empty->filename || empty->file_size || empty->compression);

  const auto full = read_json<MetadataPlaintext>(
      R"({"compression":"br","content_type":"application/octet-stream",)"
      R"("file_size":18446744073709551615,"filename":"a.txt","other":[1]})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->filename, "a.txt");
  EXPECT_EQ(full->file_size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(full->compression, "br");

  // Members may be null, but the array must still have three elements: `[null]` is rejected for
  // its length in StructureRejections.
  const auto nulls = read_json<MetadataPlaintext>("[null,null,null]");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_FALSE(nulls->filename || nulls->file_size || nulls->compression);
}

// Every message names what went wrong and where: the place is the last byte of the
// offending token (the closing bracket for a missing member or a wrong length).
struct Rejection {
  const char* name;
  // Owned strings rather than pointers, because some cases are assembled at run time, as with
  // `with_count`.
  std::string json;
  std::string message;
};

// T appears in no parameter, so callers must name the record type. A failed assertion in here
// returns from this helper only: the remaining cases of that table are skipped, but the calling
// test goes on to its next table.
template <class T>
void expect_rejections(const std::vector<Rejection>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_json<T>(c.json);
    // `error()` may be read only when there is no value, so this has to be an assertion that stops
    // rather than an expectation that carries on.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.message);
  }
}

TEST(WireRead, StructureRejections) {
  expect_rejections<UploadInitResp>({
      {"missing field", R"({"session_id":"abc"})", "missing field `drop_key` at line 1 column 20"},
      {"duplicate field", R"({"drop_key":"k","session_id":"s","session_id":"t"})",
       "duplicate field `session_id` at line 1 column 45"},
      {"second value", R"({"drop_key":"k","session_id":"s"} {})",
       "trailing characters at line 1 column 35"},
      {"names are case-sensitive", R"({"Drop_Key":"k","session_id":"s"})",
       "missing field `drop_key` at line 1 column 33"},
      {"short array", R"(["k"])",
       "invalid length 1, expected struct UploadInitResp with 2 elements at line 1 column 5"},
      {"long array", R"(["k","s","x"])",
       "invalid length 3, expected struct UploadInitResp with 2 elements at line 1 column 13"},
      {"empty array", "[]",
       "invalid length 0, expected struct UploadInitResp with 2 elements at line 1 column 2"},
      {"integer", "5",
       "invalid type: integer `5`, expected struct UploadInitResp at line 1 column 1"},
      {"string", R"("k")",
       "invalid type: string \"k\", expected struct UploadInitResp at line 1 column 3"},
      {"string with controls", R"("\u001b[2J\n\u007f\u009b\u00a0")",
       "invalid type: string \"\\u001b[2J\\n\\u007f\\u009b\u00a0\", expected struct "
       "UploadInitResp at line 1 column 31"},
      {"null", " null", "invalid type: null, expected struct UploadInitResp at line 1 column 5"},
      {"boolean", "true",
       "invalid type: boolean `true`, expected struct UploadInitResp at line 1 column 4"},
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"position on a later line", "{\n  \"drop_key\": 5,\n  \"session_id\": \"s\"\n}",
       "invalid type: integer `5`, expected a string at line 2 column 15"},
  });
  // One expected element takes the singular, "1 element", unlike the other records.
  expect_rejections<UploadFinalizeResp>({
      {"one-element wording", "[]",
       "invalid length 0, expected struct UploadFinalizeResp with 1 element at line 1 column 2"},
  });
  // `retry_after_secs` may be missing from an object, yet it still counts towards the array's
  // length of 2.
  expect_rejections<ApiError>({
      {"missing error", R"({"retry_after_secs":3})", "missing field `error` at line 1 column 22"},
      {"ApiError length", R"(["e"])",
       "invalid length 1, expected struct ApiError with 2 elements at line 1 column 5"},
  });
  expect_rejections<MetadataPlaintext>({
      {"MetadataPlaintext length", "[null]",
       "invalid length 1, expected struct MetadataPlaintext with 3 elements at line 1 column 6"},
  });
  expect_rejections<DownloadChallengeResp>({
      {"DownloadChallengeResp length", R"(["a"])",
       "invalid length 1, expected struct DownloadChallengeResp with 5 elements at line 1 column "
       "5"},
  });
  expect_rejections<DownloadStartResp>({
      {"DownloadStartResp length", "[]",
       "invalid length 0, expected struct DownloadStartResp with 5 elements at line 1 column 2"},
  });
}

// Separates two kinds of message. A number written with a fraction or an exponent is the wrong
// type even when its value is whole, as with `3.0` and `3e0`. An integer that does not fit is the
// right type with an invalid value, even when it is too large for an unsigned 64-bit integer.
TEST(WireRead, TypeRejections) {
  const std::string head = R"({"session_id":"s","encrypted_metadata_b64":"m",)";
  const std::string tail = R"(,"multi_use":true,"expires_at_unix":0})";
  // Splices the text in as raw JSON, so a case that wants a string must bring its own quotes. The
  // fault lies in the value alone, as the members around it are valid. For example, `3.0` fills
  // columns 62 to 64 and is reported at 64.
  const auto with_count = [&](const std::string& value) {
    return head + "\"chunk_count\":" + value + tail;
  };
  // head is 47 bytes and `"chunk_count":` 14 more, so a value starts at column 62.
  expect_rejections<DownloadStartResp>({
      {"fraction", with_count("3.0"),
       "invalid type: floating point `3.0`, expected i64 at line 1 column 64"},
      {"exponent", with_count("3e0"),
       "invalid type: floating point `3e0`, expected i64 at line 1 column 64"},
      {"quoted number", with_count("\"3\""),
       "invalid type: string \"3\", expected i64 at line 1 column 64"},
      {"above i64", with_count("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 80"},
      {"below i64", with_count("-9223372036854775809"),
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 81"},
      {"above u64", with_count("18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected i64 at line 1 column 81"},
      {"null for a required integer", with_count("null"),
       "invalid type: null, expected i64 at line 1 column 65"},
      {"object", with_count("{\"a\":1}"), "invalid type: map, expected i64 at line 1 column 68"},
      {"array", with_count("[1]"), "invalid type: sequence, expected i64 at line 1 column 64"},
      {"multi_use as 1", head + R"("chunk_count":1,"multi_use":1,"expires_at_unix":0})",
       "invalid type: integer `1`, expected a boolean at line 1 column 76"},
      {"multi_use as a string", head + R"("chunk_count":1,"multi_use":"true","expires_at_unix":0})",
       "invalid type: string \"true\", expected a boolean at line 1 column 81"},
      {"null for a required string", R"(["s",null,1,true,0])",
       "invalid type: null, expected a string at line 1 column 9"},
      {"number for a string", R"(["s",12,1,true,0])",
       "invalid type: integer `12`, expected a string at line 1 column 7"},
  });
  // The size is unsigned, so `-1` is an integer out of range, not a wrong type. Being optional
  // does not relax a member's type: a file name of `false` is still refused.
  expect_rejections<MetadataPlaintext>({
      {"negative size", R"({"file_size":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {"fractional size", R"({"file_size":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {"size above u64", R"({"file_size":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 33"},
      {"filename not a string", R"({"filename":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 17"},
  });
}

// The column is mostly that of the byte where reading could not go on. A high surrogate needs a
// second escape after it, so its fault shows only at the closing quote, column 20; a low one is
// wrong by itself and is reported at its last digit, column 19. Several cases put the fault in the
// unknown member `x`, which shows that skipped values are still checked for syntax.
TEST(WireRead, SyntaxRejections) {
  expect_rejections<UploadFinalizeResp>({
      {"unclosed object", R"({"drop_key":"k")", "EOF while parsing an object at line 1 column 15"},
      {"unclosed string", R"({"drop_key":"k)", "EOF while parsing a string at line 1 column 14"},
      {"trailing comma", R"({"drop_key":"k",})", "trailing comma at line 1 column 17"},
      {"trailing comma in array", R"(["k",])", "trailing comma at line 1 column 6"},
      {"missing colon", R"({"drop_key" "k"})", "expected `:` at line 1 column 13"},
      {"missing comma", R"({"drop_key":"k" "x":1})", "expected `,` or `}` at line 1 column 17"},
      {"unquoted key", R"({drop_key:"k"})", "key must be a string at line 1 column 2"},
      {"single quotes", "{'drop_key':'k'}", "key must be a string at line 1 column 2"},
      {"leading zero", R"({"x":01,"drop_key":"k"})", "invalid number at line 1 column 7"},
      {"bare minus", R"({"x":-,"drop_key":"k"})", "invalid number at line 1 column 7"},
      {"fraction without digits", R"({"x":1.,"drop_key":"k"})",
       "invalid number at line 1 column 8"},
      {"plus sign", R"({"x":+1,"drop_key":"k"})", "expected value at line 1 column 6"},
      {"bad literal", R"({"x":nul,"drop_key":"k"})", "expected ident at line 1 column 9"},
      {"NaN", R"({"x":NaN,"drop_key":"k"})", "expected value at line 1 column 6"},
      {"bad escape", R"({"drop_key":"\x"})", "invalid escape at line 1 column 15"},
      {"bad hex escape", R"({"drop_key":"\u12g4"})", "invalid escape at line 1 column 18"},
      {"lone high surrogate", R"({"drop_key":"\ud83d"})",
       "lone surrogate in hex escape at line 1 column 20"},
      {"lone low surrogate", R"({"drop_key":"\ude00"})",
       "lone surrogate in hex escape at line 1 column 19"},
      {"raw control character", "{\"drop_key\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"invalid UTF-8", "{\"drop_key\":\"\xc3\x28\"}",
       "invalid unicode code point at line 1 column 15"},
      {"overlong UTF-8", "{\"drop_key\":\"\xe0\x80\xaf\"}",
       "invalid unicode code point at line 1 column 16"},
      {"UTF-8 surrogate", "{\"drop_key\":\"\xed\xa0\x80\"}",
       "invalid unicode code point at line 1 column 16"},
      {"byte order mark", "\xef\xbb\xbf{\"drop_key\":\"k\"}", "expected value at line 1 column 1"},
      {"broken skipped member", R"({"x":[1,,2],"drop_key":"k"})",
       "expected value at line 1 column 9"},
      {"comment", R"({"drop_key":"k"} // c)", "trailing characters at line 1 column 18"},
  });
}

TEST(WireRead, NestingOfSkippedMembersIsBounded) {
  // Opens and closes the same number of arrays, so the text is valid JSON at any depth and only
  // the limit can make it fail.
  const auto nested = [](int depth) {
    return "{\"x\":" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + ",\"drop_key\":\"k\"}";
  };
  // The enclosing object counts as a level too: with 127 arrays inside it, 128 levels are
  // accepted.
  EXPECT_TRUE(read_json<UploadFinalizeResp>(nested(127)).has_value());
  const auto deep = read_json<UploadFinalizeResp>(nested(100000));
  ASSERT_FALSE(deep.has_value());
  // `{"x":` takes 5 bytes, so column 133 is the 128th opening bracket, the first one past the
  // limit. The reader must stop there; following all 100000 levels by recursion could exhaust the
  // stack.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 133");
}

TEST(WireRead, LongStringsAreCutInMessages) {
  const std::string value(1000, 'a');
  const auto read = read_json<UploadFinalizeResp>("\"" + value + "\"");
  ASSERT_FALSE(read.has_value());
  // Only the quoted text is shortened, to 64 characters and three dots. The column still refers to
  // the whole input: 1000 letters and two quotes end at 1002.
  EXPECT_EQ(read.error(), "invalid type: string \"" + std::string(64, 'a') +
                              "...\", expected struct UploadFinalizeResp at line 1 column 1002");
}

}  // namespace
}  // namespace hushpost
