// Status codes with their registered reason phrases.
#include "service/status.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace hushpost {
namespace {

// Compares whole strings: the number, a space, then the phrase, or a fixed placeholder when the
// code has none. The rows mix the ends of the ranges with gaps inside them, so a lookup that
// merely picks the nearest code would fail.
TEST(StatusText, RegisteredPhrasesAndUnknownCodes) {
  struct Case {
    long status;
    const char* text;
  };
  // 306 and 418 are reserved without a phrase in use, hence the placeholder. 413 and 422 expect
  // the current "Content" wording, not the older "Payload Too Large" and "Unprocessable Entity".
  for (const auto& c : std::vector<Case>{
           {100, "100 Continue"},
           {103, "103 Early Hints"},
           {200, "200 OK"},
           {204, "204 No Content"},
           {226, "226 IM Used"},
           {299, "299 <unknown status code>"},
           {302, "302 Found"},
           {306, "306 <unknown status code>"},
           {308, "308 Permanent Redirect"},
           {404, "404 Not Found"},
           {413, "413 Content Too Large"},
           {418, "418 <unknown status code>"},
           {421, "421 Misdirected Request"},
           {422, "422 Unprocessable Content"},
           {423, "423 Locked"},
           {429, "429 Too Many Requests"},
           {451, "451 Unavailable For Legal Reasons"},
           {500, "500 Internal Server Error"},
           {502, "502 Bad Gateway"},
           {508, "508 Loop Detected"},
           {510, "510 Not Extended"},
           {511, "511 Network Authentication Required"},
           {599, "599 <unknown status code>"},
       }) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_text(c.status), c.text);
  }
}

}  // namespace
}  // namespace hushpost
