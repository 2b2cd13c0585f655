#include <zelko/json/json_pointer.h>

#include <stdexcept>

#include <zelko/Conv.h>
#include <zelko/String.h>
#include <zelko/json/dynamic.h>
#include <zelko/lang/Exception.h>

namespace zelko {

Expected<json_pointer, json_pointer::parse_error> json_pointer::try_parse(StringPiece text) {
  if (text.empty()) {
    return json_pointer();
  }
  if (text.front() != '/') {
    return makeUnexpected(parse_error::BadFirstCharacter);
  }
  std::vector<std::string> tokens;
  split('/', text, tokens);
  tokens.erase(tokens.begin());
  for (auto& token : tokens) {
    if (!unescape(token)) {
      return makeUnexpected(parse_error::BadEscape);
    }
  }
  return json_pointer(std::move(tokens));
}

json_pointer json_pointer::parse(StringPiece text) {
  auto r = try_parse(text);
  if (!r.hasValue()) {
    if (r.error() == parse_error::BadFirstCharacter) {
      throw_exception<parse_exception>("non-empty JSON pointer string does not start with '/'");
    }
    throw_exception<parse_exception>("Invalid escape sequence in JSON pointer string");
  }
  return std::move(r.value());
}

bool json_pointer::unescape(std::string& token) {
  std::size_t out = 0;
  for (std::size_t in = 0; in < token.size(); ++in) {
    char c = token[in];
    if (c == '~') {
      if (in + 1 >= token.size()) {
        return false;
      }
      char const next = token[++in];
      if (next == '1') {
        c = '/';
      } else if (next == '0') {
        c = '~';
      } else {
        return false;
      }
    }
    token[out++] = c;
  }
  token.resize(out);
  return true;
}

bool json_pointer::is_prefix_of(json_pointer const& other) const noexcept {
  if (tokens_.size() > other.tokens_.size()) {
    return false;
  }
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    if (tokens_[i] != other.tokens_[i]) {
      return false;
    }
  }
  return true;
}

dynamic::resolved_json_pointer dynamic::try_get_ptr(json_pointer const& ptr) const& {
  using Code = JsonPointerResolutionErrorCode;
  auto const& tokens = ptr.tokens();
  JsonPointerResolution result;
  dynamic const* curr = this;
  if (tokens.empty()) {
    result.value = curr;
    return result;
  }
  auto fail = [&](Code code, std::size_t i, dynamic const* context) {
    return makeUnexpected(JsonPointerResolutionError{code, i, context});
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto const& token = tokens[i];
    bool const last = i + 1 == tokens.size();
    dynamic const* next = nullptr;
    if (curr->isObject()) {
      auto const it = curr->find(StringPiece(token));
      if (it == curr->items().end()) {
        return fail(Code::KeyNotFound, i, curr);
      }
      next = &it->second;
      // A view of the document's own key: it lives as long as the values
      // this result points to, not only as long as the pointer.
      result.parent_key = StringPiece(it->first.getString());
    } else if (curr->isArray()) {
      if (token.size() >= 2 && token[0] == '0') {
        return fail(Code::IndexHasLeadingZero, i, curr);
      }
      if (token == "-") {
        if (last) {
          return fail(Code::AppendPosition, i, curr);
        }
      } else {
        auto index = tryTo<std::uint64_t>(StringPiece(token));
        if (!index.hasValue() || (!token.empty() && (token.front() == '+' || token.front() == '-'))) {
          return fail(Code::IndexNotNumeric, i, curr);
        }
        if (*index >= curr->size()) {
          return fail(Code::IndexOutOfBounds, i, curr);
        }
        next = &curr->getArray()[static_cast<std::size_t>(*index)];
        result.parent_index = static_cast<std::size_t>(*index);
      }
    } else {
      return fail(Code::NotObjectOrArray, i, curr);
    }
    if (last) {
      result.parent = curr;
      result.value = next;
      return result;
    }
    if (next == nullptr) {
      return fail(Code::PointerPastEnd, i + 1, curr);
    }
    curr = next;
  }
  return result; // not reached: the loop returns at the last token
}

dynamic const* dynamic::get_ptr(json_pointer const& ptr) const& {
  auto r = try_get_ptr(ptr);
  if (r.hasValue()) {
    return r.value().value;
  }
  using Code = JsonPointerResolutionErrorCode;
  auto const& err = r.error();
  switch (err.error_code) {
    case Code::NotObjectOrArray:
      detail::throw_exception_<TypeError, char const*, int>(
          "object/array", err.context != nullptr ? err.context->type() : Null);
    case Code::IndexHasLeadingZero:
      throw_exception<std::invalid_argument>("leading zero not allowed when indexing arrays");
    case Code::IndexNotNumeric:
      throw_exception<std::invalid_argument>("array index is not numeric");
    default:
      return nullptr;
  }
}

} // namespace zelko
