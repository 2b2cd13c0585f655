// The option tree of vesk-zov2-cli: every option is bound to a field of one
// AppConfig, so parsing fills the record directly; after the parse the
// set...AppConfig steps turn the chosen command words into action values.
//
//   CLI::App app{"Vesk Zov2 CLI", "Vesk Zov2"};
//   auto config = pelmora::cli::createDefaultConfig();
//   pelmora::cli::configureRoot(app);
//   pelmora::cli::addConnectionCli(app, config);  // ... the other groups, app.parse(...), set...AppConfig
// Or, for a whole argument line held in a string: parseCliArgs("device status --serial ABC").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <projects/pelmora/client_sdk/cli/AppConfig.h>

namespace CLI {
class App;
} // namespace CLI

namespace pelmora::cli {

// One subcommand required, fall-through of parent options, help-style
// failure message; made before any group is added so every level inherits them.
void configureRoot(CLI::App& app);

// The five global connection options.
void addConnectionCli(CLI::App& app, AppConfig& config);
void addAuthCli(CLI::App& app, AppConfig& config);
void addDeviceCli(CLI::App& app, AppConfig& config);
void addRecordingCli(CLI::App& app, AppConfig& config);
void addStreamingCli(CLI::App& app, AppConfig& config);
// Engages config.time_domain_mapping with its defaults and adds the six
// time-domain-mapping options of a start subcommand, bound to its fields.
void addTimeDomainMappingOptions(CLI::App* start, AppConfig& config);

// --all, --broadcaster, --disable-time-domain-mapping and
// --external-broadcaster-id of a start subcommand, after its
// time-domain-mapping options (the last one excludes two of them).
void addMultiDeviceStartOptions(CLI::App* start, AppConfig& config, const std::string& allHelp);

// Read back the chosen command words; each leaves the record unchanged when
// its group was not chosen.
void setAuthAppConfig(const CLI::App& app, AppConfig& config);
void setDeviceAppConfig(const CLI::App& app, AppConfig& config);
void setRecordingAppConfig(const CLI::App& app, AppConfig& config);
void setStreamingAppConfig(const CLI::App& app, AppConfig& config);
// A `--header` value split at the first ':' or '=', whichever comes first;
// empty when the separator is missing, first or last.
std::optional<std::pair<std::string, std::string>> parseHttpHeader(const std::string& value);
// A `--turn` value "url,username,credential"; later commas stay in the credential.
sdk::WebRtcTurnServer parseTurnServer(const std::string& value);
// Empties `record` when none of the seven time-domain-mapping options was
// given on `start`.
void applyTimeDomainMappingDefaults(const CLI::App& start, std::optional<sdk::TimeDomainMappingConfig>& record);
// Gives an enabled multi-device time-domain mapping its broadcaster id.
void ensureBroadcasterIdForMultiDeviceTdm(AppConfig& config);

// The root and every group added in the program's order.
void buildCli(CLI::App& app, AppConfig& config);
// All set...AppConfig steps in the program's order.
void readBackActions(const CLI::App& app, AppConfig& config);

// Parses one argument line (no program name). Empty on any parse error,
// including help; prints nothing.
std::optional<AppConfig> parseCliArgs(const std::string& args);

// Shared reading-back steps.
const CLI::App* findParsedSubcommand(const CLI::App& app, const std::string& word);
std::string selectedSubcommandName(const CLI::App& app);

// The value paired with `word`; a word outside the table is a fatal internal error.
template <typename Enum>
using ActionTable = std::vector<std::pair<std::string, Enum>>;
[[noreturn]] void unknownAction(const std::string& group, const std::string& word);
template <typename Enum>
Enum lookupAction(const std::string& word, const ActionTable<Enum>& table, const std::string& group) {
  for (const auto& [name, value] : table) {
    if (name == word) {
      return value;
    }
  }
  unknownAction(group, word);
}

} // namespace pelmora::cli
