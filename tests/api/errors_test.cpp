/*
 * Tests the mapping from failures to user sentences. error_for_answer turns a status and body into
 * a Message error, and decode_api_error pulls a lone error string out of a body.
 * is_retryable_api_error picks the failures worth another try, and api_error_text and
 * auth_error_text give the sentence for each kind. Every case is table-driven, with SCOPED_TRACE
 * naming the failing row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/errors.hpp"

namespace tre::api {
namespace {

struct AnswerCase {
  unsigned status;
  std::string body;
  std::string sentence;
};

// 401, 403 and 404 have their own sentences. Any other status below 500, including 1xx and 3xx, is
// "not accepted", and 500 through 599 is the trouble sentence. A decodable error string in the
// body replaces the sentence, while an unreadable body such as HTML falls back to it.
TEST(ApiErrors, FailedAnswerGivesServiceTextElseStatusSentence) {
  const AnswerCase cases[] = {
      {401, "", "Your session has ended. Sign in again."},
      {403, "", "You do not have access to this."},
      {404, "", "Not found."},
      {400, "", "The request was not accepted."},
      {402, "", "The request was not accepted."},
      {409, "", "The request was not accepted."},
      {422, "", "The request was not accepted."},
      {426, "", "The request was not accepted."},
      {499, "", "The request was not accepted."},
      {302, "", "The request was not accepted."},
      {101, "", "The request was not accepted."},
      {500, "", "Trelon Vorurura is having trouble right now. Try again shortly."},
      {503, "", "Trelon Vorurura is having trouble right now. Try again shortly."},
      {599, "", "Trelon Vorurura is having trouble right now. Try again shortly."},
      {401, R"({"error":"Token revoked."})", "Token revoked."},
      {503, R"({"error":"Down for maintenance."})", "Down for maintenance."},
      {404, "<html>not json</html>", "Not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The status is kept on the error even when the body's text is used.
    ApiCallError e = error_for_answer(c.status, c.body);
    EXPECT_EQ(e.kind, ApiCallError::Kind::Message);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(api_error_text(e), c.sentence);
  }
}

// Two shapes are accepted: an object with exactly one error member holding a string, where other
// keys may repeat, or an array of exactly one string. Surrounding whitespace is allowed, but other
// trailing text, a repeated error key, or a non-string value gives nullopt. An empty error string
// decodes as "", not as nothing.
TEST(ApiErrors, ErrorBodyDecoding) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"error":"Bid is gone."})", "Bid is gone."},
      {R"(  {"code":7,"error":"With more members.","detail":{"error":1}})", "With more members."},
      {R"({"x":1,"x":2,"error":"Other keys may repeat."})", "Other keys may repeat."},
      {R"(["Only one string."])", "Only one string."},
      {R"({"error":""})", ""},
      {"\t\r\n [\"ws first\"]", "ws first"},
      {"[]", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([["nested"]])", std::nullopt},
      {R"({"error":"a","error":"b"})", std::nullopt},
      {R"({"message":"no error member"})", std::nullopt},
      {R"({"error":5})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"({"error":{"text":"x"}})", std::nullopt},
      {R"("just a string")", std::nullopt},
      {"42", std::nullopt},
      {R"({"error":"x"} trailing)", std::nullopt},
      {R"({"error":"x"})"
       "\n",
       "x"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{\"error\":\"unterminated", std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(decode_api_error(body), expected);
  }
}

// Network failures, including an auth network failure, and the statuses 408, 429 and 5xx are
// retryable; other auth errors and other 4xx are not.
TEST(ApiErrors, RetryableFailures) {
  struct Case {
    ApiCallError error;
    bool retryable;
  };
  const Case cases[] = {
      {ApiCallError::network(), true},
      {ApiCallError::from_auth(AuthError::network()), true},
      {ApiCallError::from_auth(AuthError::signed_out()), false},
      {ApiCallError::from_auth(AuthError::keychain()), false},
      {ApiCallError::from_auth(AuthError::rejected("no")), false},
      {ApiCallError::with_message("x", 408), true},
      {ApiCallError::with_message("x", 429), true},
      {ApiCallError::with_message("x", 500), true},
      {ApiCallError::with_message("x", 503), true},
      {ApiCallError::with_message("x", 400), false},
      {ApiCallError::with_message("x", 401), false},
      {ApiCallError::with_message("x", 403), false},
      {ApiCallError::with_message("x", 404), false},
      {ApiCallError::with_message("x", 422), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(api_error_text(c.error) + " " + std::to_string(c.error.status));
    EXPECT_EQ(is_retryable_api_error(c.error), c.retryable);
  }
}

TEST(ApiErrors, SentencesOfEachKind) {
  EXPECT_EQ(api_error_text(ApiCallError::network()),
            "Could not reach Trelon Vorurura. Check your connection and try again.");
  EXPECT_EQ(api_error_text(ApiCallError::from_auth(AuthError::signed_out())), "Sign in to continue.");
  EXPECT_EQ(api_error_text(ApiCallError::from_auth(AuthError::network())),
            "Could not reach Trelon Vorurura. Check your connection and try again.");
  EXPECT_EQ(auth_error_text(AuthError::link_expired()),
            "This sign-in link has expired or was not started here. Try signing in again.");
  EXPECT_EQ(auth_error_text(AuthError::keychain()),
            "Could not save your sign-in to the system keychain.");
  EXPECT_EQ(auth_error_text(AuthError::rejected("Account locked.")), "Account locked.");
  // An empty message gives empty text; the 400 status is not used to supply a sentence.
  EXPECT_EQ(api_error_text(ApiCallError::with_message("", 400)), "");
}

}  // namespace
}  // namespace tre::api
