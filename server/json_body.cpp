// Depth-bounded JSON parsing: nlohmann's own tree builder behind a SAX filter that counts
// nesting and stops the parse when it goes too deep.
#include "server/json_body.h"

namespace korvante::server {
namespace {

using nlohmann::json;

// SAX handler that passes every event to nlohmann's tree builder, which fills `root`; only the
// starts of objects and arrays go through the depth check first.
class DepthLimited {
 public:
  // The `false` tells the builder not to throw, so a syntax error comes back as a false return
  // from sax_parse.
  DepthLimited(json& root, int max_depth) : dom_(root, false), max_depth_(max_depth) {}

  bool too_deep = false;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    // This pairs only with a start that succeeded, because a refused start ends the parse.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& e) {
    return dom_.parse_error(pos, token, e);
  }

 private:
  bool enter() {
    // depth_ counts open containers: with a bound of 64, the 65th nested '{' or '[' returns false,
    // and returning false stops the parse at once.
    if (++depth_ > max_depth_) {
      too_deep = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int max_depth_;
  int depth_ = 0;
};

}  // namespace

JsonBody parse_json_body(std::string_view text, int max_depth) {
  JsonBody out;
  DepthLimited sax(out.value, max_depth);
  // The final `true` is strict mode: anything after the top value makes the parse fail.
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
  // A stop for depth also makes `ok` false, so depth is checked first and wins over kMalformed.
  if (sax.too_deep) {
    out.error = JsonBodyError::kTooDeep;
  } else if (!ok || out.value.is_discarded()) {
    out.error = JsonBodyError::kMalformed;
  }
  // The builder may have left a partial tree, so on any error it is replaced by a discarded value.
  if (out.error != JsonBodyError::kNone) out.value = json(json::value_t::discarded);
  return out;
}

}  // namespace korvante::server
