// The route table: method, path and the texts of each step's errors.
#include "service/routes.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace hushpost {
namespace {

TEST(Routes, Table) {
  struct Case {
    Route route;
    const char* method;
    const char* path;
    const char* send_context;
    const char* failure_label;
    const char* parse_context;
  };
  for (const auto& c : std::vector<Case>{
           {routes::upload_init(), "POST", "/v2/upload/init", "POST /v2/upload/init", "init",
            "parse init response"},
           {routes::upload_chunk(0), "PUT", "/v2/upload/chunk/0", "PUT chunk 0", "upload chunk 0",
            ""},
           {routes::upload_chunk(4294967295u), "PUT", "/v2/upload/chunk/4294967295",
            "PUT chunk 4294967295", "upload chunk 4294967295", ""},
           {routes::upload_finalize(), "POST", "/v2/upload/finalize", "POST /v2/upload/finalize",
            "finalize", "parse finalize response"},
           {routes::download_challenge(), "POST", "/v2/download/challenge",
            "POST /v2/download/challenge", "challenge", "parse challenge response"},
           {routes::download_start(), "POST", "/v2/download/start", "POST /v2/download/start",
            "start", "parse start response"},
           {routes::download_chunk(12), "GET", "/v2/download/chunk/12", "GET chunk 12",
            "download chunk 12", "reading chunk 12 body"},
           {routes::download_complete(), "POST", "/v2/download/complete",
            "POST /v2/download/complete", "", ""},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.route.method, c.method);
    EXPECT_EQ(c.route.path, c.path);
    EXPECT_EQ(c.route.send_context, c.send_context);
    EXPECT_EQ(c.route.failure_label, c.failure_label);
    EXPECT_EQ(c.route.parse_context, c.parse_context);
  }
}

}  // namespace
}  // namespace hushpost
