#include <zelko/logging/LogConfigParser.h>

#include <limits>
#include <unordered_map>
#include <vector>

#include <zelko/String.h>
#include <zelko/json/dynamic.h>
#include <zelko/json/json.h>
#include <zelko/logging/LogName.h>

namespace zelko {
namespace {

std::string quoted(StringPiece s) {
  std::string out = "\"";
  out.append(s.data(), s.size());
  out += '"';
  return out;
}

[[noreturn]] void fail(std::string const& message) {
  throw LogConfigParseError(message);
}

// The kind names that messages use ("integer" where dynamic says "int64").
char const* configValueTypeName(dynamic const& value) {
  switch (value.type()) {
    case dynamic::Null: return "null";
    case dynamic::Array: return "array";
    case dynamic::Bool: return "boolean";
    case dynamic::Double: return "double";
    case dynamic::Int64: return "integer";
    case dynamic::Object: return "object";
    case dynamic::String: return "string";
  }
  return "unknown type";
}

LogLevel levelFromText(StringPiece text, StringPiece categoryName) {
  try {
    return stringToLogLevel(text);
  } catch (std::exception const&) {
    fail("invalid log level " + quoted(text) + " for category " + quoted(categoryName));
  }
}

LogLevel levelFromDynamic(dynamic const& value, StringPiece categoryName, char const* field) {
  if (value.isInt()) {
    std::int64_t const v = value.getInt();
    if (v < 1 || v > std::numeric_limits<std::int32_t>::max()) {
      fail("invalid log level " + std::to_string(v) + " for category " + quoted(categoryName) +
           ": outside of valid range");
    }
    return static_cast<LogLevel>(static_cast<std::uint32_t>(v));
  }
  if (value.isString()) {
    return levelFromText(value.asString(), categoryName);
  }
  fail(std::string("unexpected data type for ") + field + " field of category " + quoted(categoryName) +
       ": got " + configValueTypeName(value) + ", expected a string or integer");
}

// Records canonical -> written name; a second name for one category fails.
void recordCategoryName(
    std::unordered_map<std::string, std::string>& seen, std::string const& canonical, StringPiece name) {
  auto r = seen.emplace(canonical, std::string(name.data(), name.size()));
  if (!r.second) {
    fail("category " + quoted(canonical) + " listed multiple times under different names: " +
         quoted(r.first->second) + " and " + quoted(name));
  }
}

void parseCategorySection(StringPiece section, LogConfig& config) {
  std::unordered_map<std::string, std::string> seen;
  std::vector<StringPiece> entries;
  split(',', section, entries);
  for (StringPiece entry : entries) {
    bool inherit = true;
    StringPiece name;
    StringPiece value;
    auto const eq = entry.find('=');
    if (eq != StringPiece::npos) {
      name = entry.subpiece(0, eq);
      value = entry.subpiece(eq + 1);
      if (!name.empty() && name.back() == ':') {
        name = name.subpiece(0, name.size() - 1);
        inherit = false;
      }
      name = trimWhitespace(name);
    } else {
      name = ".";
      value = trimWhitespace(entry);
    }

    std::vector<StringPiece> parts;
    split(':', value, parts);
    StringPiece const levelText = trimWhitespace(parts[0]);
    std::optional<std::vector<std::string>> handlers;
    if (parts.size() == 2 && trimWhitespace(parts[1]).empty()) {
      handlers.emplace();
    } else if (parts.size() >= 2) {
      handlers.emplace();
      for (std::size_t i = 1; i < parts.size(); ++i) {
        StringPiece const handler = trimWhitespace(parts[i]);
        if (handler.empty()) {
          fail("error parsing configuration for log category " + quoted(name) +
               ": log handler name cannot be empty");
        }
        handlers->emplace_back(handler.data(), handler.size());
      }
    }
    LogLevel const level = levelFromText(levelText, name);
    std::string canonical = LogName::canonicalize(name);
    recordCategoryName(seen, canonical, name);
    LogCategoryConfig category(level, inherit);
    category.handlers = std::move(handlers);
    config.getCategoryConfigs()[canonical] = std::move(category);
  }
}

void parseHandlerSection(StringPiece section, LogConfig& config) {
  StringPiece head = section;
  StringPiece optionsText;
  auto const colon = section.find(':');
  if (colon != StringPiece::npos) {
    head = section.subpiece(0, colon);
    optionsText = section.subpiece(colon + 1);
  }
  StringPiece name;
  std::optional<StringPiece> type;
  auto const eq = head.find('=');
  if (eq != StringPiece::npos) {
    name = trimWhitespace(head.subpiece(0, eq));
    type = trimWhitespace(head.subpiece(eq + 1));
  } else {
    name = trimWhitespace(head);
  }
  if (name.empty()) {
    fail("error parsing log handler configuration: empty log handler name");
  }
  std::string const prefix = "error parsing configuration for log handler " + quoted(name) + ": ";
  if (name.find(',') != StringPiece::npos) {
    fail(prefix + "name cannot contain a comma when using the basic config format");
  }
  if (type) {
    if (type->empty()) {
      fail(prefix + "empty log handler type");
    }
    if (type->find(',') != StringPiece::npos) {
      fail(prefix + "invalid type " + quoted(*type) +
           ": type name cannot contain a comma when using the basic config format");
    }
  }
  LogHandlerConfig handler(type);
  optionsText = trimWhitespace(optionsText);
  if (!optionsText.empty()) {
    std::vector<StringPiece> options;
    split(',', optionsText, options);
    for (StringPiece option : options) {
      auto const oe = option.find('=');
      if (oe == StringPiece::npos) {
        fail(prefix + "options must be of the form NAME=VALUE");
      }
      StringPiece const optionName = trimWhitespace(option.subpiece(0, oe));
      StringPiece const optionValue = trimWhitespace(option.subpiece(oe + 1));
      auto r = handler.options.emplace(
          std::string(optionName.data(), optionName.size()), std::string(optionValue.data(), optionValue.size()));
      if (!r.second) {
        fail(prefix + "duplicate configuration for option " + quoted(optionName));
      }
    }
  }
  auto r = config.getHandlerConfigs().emplace(std::string(name.data(), name.size()), std::move(handler));
  if (!r.second) {
    fail("configuration for log category " + quoted(name) + " specified multiple times");
  }
}

LogCategoryConfig parseCategoryDynamic(dynamic const& setting, StringPiece name) {
  if (setting.isString() || setting.isInt()) {
    return LogCategoryConfig(levelFromDynamic(setting, name, "level"), true);
  }
  if (!setting.isObject()) {
    fail("unexpected data type for configuration of category " + quoted(name) + ": got " +
         configValueTypeName(setting) + ", expected an object, string, or integer");
  }
  auto const* level = setting.get_ptr("level");
  if (level == nullptr) {
    fail("no log level specified for category " + quoted(name));
  }
  LogCategoryConfig config(levelFromDynamic(*level, name, "level"), true);
  if (auto const* inherit = setting.get_ptr("inherit")) {
    if (!inherit->isBool()) {
      fail("unexpected data type for inherit field of category " + quoted(name) + ": got " +
           configValueTypeName(*inherit) + ", expected a boolean");
    }
    config.inheritParentLevel = inherit->getBool();
  }
  if (auto const* propagate = setting.get_ptr("propagate")) {
    config.propagateLevelMessagesToParent = levelFromDynamic(*propagate, name, "propagate");
  }
  if (auto const* handlers = setting.get_ptr("handlers")) {
    if (!handlers->isArray()) {
      fail("the \"handlers\" field for category " + std::string(name.data(), name.size()) + " must be a list");
    }
    config.handlers.emplace();
    for (auto const& h : *handlers) {
      if (!h.isString()) {
        fail("the \"handlers\" list for category " + std::string(name.data(), name.size()) +
             " must be contain only strings");
      }
      config.handlers->push_back(h.getString());
    }
  }
  return config;
}

LogHandlerConfig parseHandlerDynamic(dynamic const& setting, std::string const& name) {
  if (!setting.isObject()) {
    fail("unexpected data type for configuration of handler " + quoted(name) + ": got " +
         configValueTypeName(setting) + ", expected an object");
  }
  auto const* type = setting.get_ptr("type");
  if (type == nullptr) {
    fail("no handler type specified for log handler " + quoted(name));
  }
  if (!type->isString()) {
    fail("unexpected data type for \"type\" field of handler " + quoted(name) + ": got " +
         configValueTypeName(*type) + ", expected a string");
  }
  LogHandlerConfig config(StringPiece(type->getString()));
  if (auto const* options = setting.get_ptr("options")) {
    if (!options->isObject()) {
      fail("unexpected data type for \"options\" field of handler " + quoted(name) + ": got " +
           configValueTypeName(*options) + ", expected an object");
    }
    for (auto const& kv : options->items()) {
      if (!kv.first.isString()) {
        fail("unexpected data type for option of handler " + quoted(name) + ": got " +
             configValueTypeName(kv.first) + ", expected string");
      }
      if (!kv.second.isString()) {
        fail("unexpected data type for option " + quoted(kv.first.getString()) + " of handler " + quoted(name) +
             ": got " + configValueTypeName(kv.second) + ", expected a string");
      }
      config.options[kv.first.getString()] = kv.second.getString();
    }
  }
  return config;
}

} // namespace

LogConfig parseLogConfig(StringPiece text) {
  StringPiece const trimmed = trimWhitespace(text);
  if (trimmed.empty()) {
    return LogConfig();
  }
  if (trimmed.front() == '{') {
    return parseLogConfigJson(trimmed);
  }
  std::vector<StringPiece> sections;
  split(';', trimmed, sections);
  LogConfig config;
  if (!trimWhitespace(sections[0]).empty()) {
    parseCategorySection(sections[0], config);
  }
  for (std::size_t i = 1; i < sections.size(); ++i) {
    parseHandlerSection(sections[i], config);
  }
  return config;
}

LogConfig parseLogConfigJson(StringPiece text) {
  json::serialization_opts opts;
  opts.trailing_commas = true;
  return parseLogConfigDynamic(parseJson(json::stripComments(text), opts));
}

LogConfig parseLogConfigDynamic(dynamic const& value) {
  if (!value.isObject()) {
    fail("JSON config input must be an object");
  }
  LogConfig config;
  if (auto const* categories = value.get_ptr("categories")) {
    if (!categories->isObject()) {
      fail(std::string("unexpected data type for log categories config: got ") +
           configValueTypeName(*categories) + ", expected an object");
    }
    std::unordered_map<std::string, std::string> seen;
    for (auto const& kv : categories->items()) {
      if (!kv.first.isString()) {
        fail("category name must be a string");
      }
      std::string const& name = kv.first.getString();
      LogCategoryConfig category = parseCategoryDynamic(kv.second, name);
      std::string canonical = LogName::canonicalize(name);
      recordCategoryName(seen, canonical, name);
      config.getCategoryConfigs()[canonical] = std::move(category);
    }
  }
  if (auto const* handlers = value.get_ptr("handlers")) {
    if (!handlers->isObject()) {
      fail(std::string("unexpected data type for log handlers config: got ") +
           configValueTypeName(*handlers) + ", expected an object");
    }
    for (auto const& kv : handlers->items()) {
      if (!kv.first.isString()) {
        fail("handler name must be a string");
      }
      config.getHandlerConfigs()[kv.first.getString()] = parseHandlerDynamic(kv.second, kv.first.getString());
    }
  }
  return config;
}

dynamic logConfigToDynamic(LogHandlerConfig const& config) {
  dynamic options = dynamic::object();
  for (auto const& kv : config.options) {
    options.insert(kv.first, kv.second);
  }
  dynamic result = dynamic::object("options", std::move(options));
  if (config.type) {
    result.insert("type", *config.type);
  }
  return result;
}

dynamic logConfigToDynamic(LogCategoryConfig const& config) {
  dynamic result = dynamic::object("level", logLevelToString(config.level))(
      "inherit", config.inheritParentLevel)("propagate", logLevelToString(config.propagateLevelMessagesToParent));
  if (config.handlers) {
    dynamic list = dynamic::array();
    for (auto const& h : *config.handlers) {
      list.push_back(h);
    }
    result.insert("handlers", std::move(list));
  }
  return result;
}

dynamic logConfigToDynamic(LogConfig const& config) {
  dynamic categories = dynamic::object();
  for (auto const& kv : config.getCategoryConfigs()) {
    categories.insert(kv.first, logConfigToDynamic(kv.second));
  }
  dynamic handlers = dynamic::object();
  for (auto const& kv : config.getHandlerConfigs()) {
    handlers.insert(kv.first, logConfigToDynamic(kv.second));
  }
  return dynamic::object("categories", std::move(categories))("handlers", std::move(handlers));
}

} // namespace zelko
