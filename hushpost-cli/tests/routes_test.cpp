// The route table: method, path and the texts of each step's errors.
#include "service/routes.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace hushpost {
namespace {

// Builds each route through its factory function and compares it field by field with a literal
// row, so a changed path, error text or reply limit fails here. Rows whose reply is discarded have
// an empty parse context, since no body is left to parse. A route added to the service needs its
// own row, because the loop sees just what is listed.
TEST(Routes, Table) {
  struct Case {
    Route route;
    const char* method;
    const char* path;
    const char* send_context;
    const char* failure_label;
    const char* parse_context;
    ReplyBody reply_body;
    std::size_t reply_limit;
  };
  // 1 << 20 is 1048576 bytes. The last check holds ERROR_REPLY_LIMIT to the same number.
  constexpr std::size_t JSON = std::size_t{1} << 20;
  // 64 MiB plus 28, or 67108892 bytes; the chunk download is the one row with this larger limit.
  constexpr std::size_t CHUNK = (std::size_t{64} << 20) + 28;
  // Chunk 4294967295 is the largest 32-bit unsigned value: an index passed through a signed int
  // would come out as -1 in the path and in both texts.
  for (const auto& c : std::vector<Case>{
           {routes::upload_init(), "POST", "/v2/upload/init", "POST /v2/upload/init", "init",
            "parse init response", ReplyBody::read, JSON},
           {routes::upload_chunk(0), "PUT", "/v2/upload/chunk/0", "PUT chunk 0", "upload chunk 0",
            "", ReplyBody::discard, JSON},
           {routes::upload_chunk(4294967295u), "PUT", "/v2/upload/chunk/4294967295",
            "PUT chunk 4294967295", "upload chunk 4294967295", "", ReplyBody::discard, JSON},
           {routes::upload_finalize(), "POST", "/v2/upload/finalize", "POST /v2/upload/finalize",
            "finalize", "parse finalize response", ReplyBody::read, JSON},
           {routes::download_challenge(), "POST", "/v2/download/challenge",
            "POST /v2/download/challenge", "challenge", "parse challenge response", ReplyBody::read,
            JSON},
           {routes::download_start(), "POST", "/v2/download/start", "POST /v2/download/start",
            "start", "parse start response", ReplyBody::read, JSON},
           {routes::download_chunk(12), "GET", "/v2/download/chunk/12", "GET chunk 12",
            "download chunk 12", "reading chunk 12 body", ReplyBody::read, CHUNK},
           {routes::download_complete(), "POST", "/v2/download/complete",
            "POST /v2/download/complete", "", "", ReplyBody::discard, JSON},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.route.method, c.method);
    EXPECT_EQ(c.route.path, c.path);
    EXPECT_EQ(c.route.send_context, c.send_context);
    EXPECT_EQ(c.route.failure_label, c.failure_label);
    EXPECT_EQ(c.route.parse_context, c.parse_context);
    EXPECT_EQ(c.route.reply_body, c.reply_body);
    EXPECT_EQ(c.route.reply_limit, c.reply_limit);
  }
  // Error replies, on every route.
  EXPECT_EQ(ERROR_REPLY_LIMIT, JSON);
}

}  // namespace
}  // namespace hushpost
