#include "api/errors.hpp"

#include <cstddef>

#include <nlohmann/json.hpp>

namespace tre::api {

std::string auth_error_text(const AuthError& error) {
  switch (error.kind) {
    case AuthError::Kind::SignedOut: return std::string(sentence::kSignIn);
    case AuthError::Kind::LinkExpired: return std::string(sentence::kLinkExpired);
    case AuthError::Kind::Rejected: return error.text;
    case AuthError::Kind::Network: return std::string(sentence::kNoConnection);
    case AuthError::Kind::Keychain: return std::string(sentence::kKeychain);
  }
  return std::string(sentence::kSignIn);
}

std::string api_error_text(const ApiCallError& error) {
  switch (error.kind) {
    case ApiCallError::Kind::Auth: return auth_error_text(error.auth);
    case ApiCallError::Kind::Message: return error.message;
    case ApiCallError::Kind::Network: return std::string(sentence::kNoConnection);
  }
  return std::string(sentence::kNoConnection);
}

bool is_retryable_api_error(const ApiCallError& error) {
  switch (error.kind) {
    case ApiCallError::Kind::Network: return true;
    case ApiCallError::Kind::Auth: return error.auth.kind == AuthError::Kind::Network;
    case ApiCallError::Kind::Message:
      return error.status == 408 || error.status == 429 || error.status >= 500;
  }
  return false;
}

std::string_view status_sentence(unsigned status) {
  if (status == 401) return sentence::kSessionEnded;
  if (status == 403) return sentence::kForbidden;
  if (status == 404) return sentence::kNotFound;
  if (status < 500) return sentence::kNotAccepted;
  return sentence::kServerTrouble;
}

namespace {

using SaxJson = nlohmann::json;

// Walks the body once, without building it, so that a repeated "error" member is seen (a tree
// would keep only one of them) while other members may hold anything, repeated keys included.
class ErrorBodySax final : public nlohmann::json_sax<SaxJson> {
 public:
  bool null() override { return scalar(false, {}); }
  bool boolean(bool) override { return scalar(false, {}); }
  bool number_integer(number_integer_t) override { return scalar(false, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(false, {}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(false, {}); }
  bool string(string_t& val) override { return scalar(true, val); }
  bool binary(binary_t&) override { return scalar(false, {}); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { --depth_; return true; }
  bool end_array() override { --depth_; return true; }

  bool key(string_t& val) override {
    if (depth_ == 1) {
      awaiting_error_value_ = val == "error";
      if (awaiting_error_value_ && ++error_members_ > 1) return refuse();
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return refuse();
  }

  std::optional<std::string> result() const {
    if (refused_) return std::nullopt;
    if (top_ == Top::Object && error_members_ == 1) return text_;
    if (top_ == Top::Array && array_items_ == 1 && text_) return text_;
    return std::nullopt;
  }

 private:
  enum class Top { None, Object, Array };

  bool refuse() {
    refused_ = true;
    return false;
  }

  // A value at the current depth: only the top container's direct members matter.
  bool value_here(bool is_string, const std::string& val) {
    if (depth_ == 0) return refuse();  // a bare scalar is no error body
    if (depth_ != 1) return true;
    if (top_ == Top::Object) {
      if (!awaiting_error_value_) return true;
      awaiting_error_value_ = false;
      if (!is_string) return refuse();
      text_ = val;
      return true;
    }
    ++array_items_;
    if (!is_string || array_items_ > 1) return refuse();
    text_ = val;
    return true;
  }

  bool scalar(bool is_string, const std::string& val) { return value_here(is_string, val); }

  bool open(bool object) {
    if (depth_ == 0) {
      top_ = object ? Top::Object : Top::Array;
    } else if (!value_here(false, {})) {
      return false;
    }
    ++depth_;
    return true;
  }

  int depth_ = 0;
  Top top_ = Top::None;
  bool refused_ = false;
  bool awaiting_error_value_ = false;
  int error_members_ = 0;
  std::size_t array_items_ = 0;
  std::optional<std::string> text_;
};

}  // namespace

std::optional<std::string> decode_api_error(std::string_view body) {
  ErrorBodySax sax;
  bool parsed = false;
  try {
    parsed = SaxJson::sax_parse(body.begin(), body.end(), &sax, SaxJson::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!parsed) return std::nullopt;
  return sax.result();
}

ApiCallError error_for_answer(unsigned status, std::string_view body) {
  auto text = decode_api_error(body);
  return ApiCallError::with_message(text ? std::move(*text) : std::string(status_sentence(status)),
                                    static_cast<std::uint16_t>(status));
}

}  // namespace tre::api
