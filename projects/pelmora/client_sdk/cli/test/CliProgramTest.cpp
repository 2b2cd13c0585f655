// Runs the real vesk-zov2-cli as a child process, against the simulated
// glasses where it needs a device, and checks its output and exit status.
#include <testing/sdk/TempHome.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>
#include <projects/pelmora/client_sdk/ble/BleClientCredential.h>
#include <testing/glasses/AnnouncedGlasses.h>
#include <testing/glasses/SimulatedGlasses.h>
#include <testing/glasses/SimulatedGlassesSuite.h>
#include <testing/net/NetworkNamespace.h>
#include <testing/sdk/ChildProcess.h>
#include <testing/sdk/Command.h>
#include <testing/tls/TestPki.h>

extern char** environ;

namespace {

using vesk::sdk::internal::TlsClientCertHelper;
using vesk::testing::SimulatedGlasses;
using vesk::testing::TestPki;

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Colour escapes of the console sink (ESC [ digits/semicolons m) are not
  // part of the text.
  const std::string raw = text.str();
  std::string plain;
  plain.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      size_t j = i + 2;
      while (j < raw.size() && (std::isdigit(static_cast<unsigned char>(raw[j])) || raw[j] == ';')) {
        ++j;
      }
      if (j < raw.size() && raw[j] == 'm') {
        i = j;
        continue;
      }
    }
    plain += raw[i];
  }
  return plain;
}

// The program with `args`, its standard output and error apart; killed after 90 s.
ProgramRun runProgram(const std::vector<std::string>& args) {
  static int counter = 0;
  auto base = std::filesystem::path(vesk::testing::tempHomeDirectory()) / ("run" + std::to_string(++counter));
  std::string outPath = base.string() + ".out";
  std::string errPath = base.string() + ".err";
  std::vector<std::string> words = {VESK_CLI_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "the program did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

std::string describe(const ProgramRun& run) {
  return "status " + std::to_string(run.status) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A failure the user meets: one line on standard error, a non-zero exit, no crash report.
void expectOneClearErrorLine(const ProgramRun& run, const std::string& part) {
  EXPECT_NE(run.status, 0) << describe(run);
  EXPECT_LT(run.status, 128) << describe(run);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << describe(run);
  EXPECT_TRUE(contains(run.err, part)) << describe(run);
  for (const char* crash : {"terminate called", "Aborted", "Stack trace", "*** "}) {
    EXPECT_FALSE(contains(run.out + run.err, crash)) << describe(run);
  }
}

// A run that worked: exit 0, nothing on standard error, and each of `lines`
// a whole line of standard output.
void expectSuccessWithLines(const ProgramRun& run, const std::vector<std::string>& lines) {
  SCOPED_TRACE(describe(run));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.err.empty());
  for (const auto& line : lines) {
    EXPECT_TRUE(contains("\n" + run.out, "\n" + line + "\n")) << line;
  }
}

// "METHOD=KIND" for the next `count` requests of METHOD (all of them when
// negative, until cleared); an empty text does nothing.
void applyFault(SimulatedGlasses& sim, const std::string& spec, int count) {
  if (!spec.empty()) {
    auto eq = spec.find('=');
    sim.fault(spec.substr(0, eq), spec.substr(eq + 1), count);
  }
}

// Success with each of `lines` a whole line of standard output, or, with
// `errPart`, one clear failure whose output still holds `lines`.
void expectOutcome(const ProgramRun& run, const std::vector<std::string>& lines, const std::string& errPart) {
  if (errPart.empty()) {
    expectSuccessWithLines(run, lines);
    return;
  }
  expectOneClearErrorLine(run, errPart);
  for (const auto& line : lines) {
    EXPECT_TRUE(contains("\n" + run.out, "\n" + line + "\n")) << line;
  }
}

class CliProgramTest : public vesk::testing::SimulatedGlassesSuite {
 protected:
  static std::unique_ptr<SimulatedGlasses> glasses(const std::string& serial,
                                                   std::vector<std::filesystem::path> clientCas = {},
                                                   const std::string& address = {}) {
    SimulatedGlasses::Options options;
    options.serial = serial;
    options.cert = pki().serverCert();
    options.key = pki().serverKey();
    options.clientCas = std::move(clientCas);
    options.address = address;
    return std::make_unique<SimulatedGlasses>(options);
  }

  static void failuresGiveOneLine();
};

TEST_F(CliProgramTest, ParsingOutcomesAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outPart; // on standard output
    std::string errPart; // on standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: Vesk Zov2 [OPTIONS] SUBCOMMAND", ""},
      {{"device", "wifi", "connect", "--help"}, 0, "--skip-internet-check", ""},
      {{}, 106, "", "A subcommand is required"},
      {{"device"}, 106, "", "A subcommand is required"},
      {{"player"}, 106, "", "A subcommand is required"},
      {{"device", "list", "--ble-scan-timeout", "0"}, 105, "", "--ble-scan-timeout"},
      {{"device", "list", "--ble-scan-timeout", "x"}, 105, "", "--ble-scan-timeout"},
      {{"device", "wifi", "keep-on"}, 106, "", "--set is required"},
      {{"device", "status", "--colour", "x"}, 109, "", "Unexpected arguments: --colour and 1 word (not shown)"},
      {{"device", "status", "stray"}, 109, "", "Unexpected arguments: 1 word (not shown)"},
      {{"recording", "start", "--all", "--serial", "SIM9"}, 1, "Cannot use --all with --serial",
       "Cannot use --all with --serial"},
  };
  for (const auto& c : cases) {
    ProgramRun run = runProgram(c.args);
    SCOPED_TRACE(describe(run));
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(contains(run.out, c.outPart));
    EXPECT_TRUE(contains(run.err, c.errPart));
  }
}

TEST_F(CliProgramTest, DeviceStatusReportsTheGlasses) {
  auto sim = glasses("SIMCLI01");
  ProgramRun run = runProgram({"device", "status", "--device-ip", sim->address()});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_TRUE(run.err.empty()) << describe(run);
  EXPECT_TRUE(contains(run.out, "Setting up connection to device  @ " + sim->address() + "...")) << describe(run);
  EXPECT_TRUE(contains(run.out, "Connected to device SIMCLI01")) << describe(run);
  for (const char* line : {"Battery level: ", "Wi-Fi enabled: ", "Device state: ", "Country code: "}) {
    EXPECT_TRUE(contains(run.out, line)) << line << "\n" << describe(run);
  }
}

TEST_F(CliProgramTest, AuthCheckUnpairAndRemoveCertsAgainstPairedGlasses) {
  const std::string serial = "SIMCLI02";
  ASSERT_TRUE(TlsClientCertHelper::generateClientCert(serial));
  auto cert = TlsClientCertHelper::getClientCertPath(serial).string() + TlsClientCertHelper::kClientCert;
  auto sim = glasses(serial, {cert});

  ProgramRun check = runProgram({"--serial", serial, "--device-ip", sim->address(), "auth", "check"});
  EXPECT_EQ(check.status, 0) << describe(check);
  EXPECT_TRUE(contains(check.out, "Device " + serial + " is successfully authenticated.")) << describe(check);

  ProgramRun unpair = runProgram({"auth", "unpair", "--serial", serial, "--device-ip", sim->address()});
  EXPECT_EQ(unpair.status, 0) << describe(unpair);
  EXPECT_TRUE(contains(unpair.out, "Removed local client certs for device " + serial)) << describe(unpair);
  EXPECT_FALSE(TlsClientCertHelper::hasClientCerts(serial));

  // Without its certificate this host is refused, as an unpaired host is.
  ProgramRun refused = runProgram({"auth", "check", "--serial", serial, "--device-ip", sim->address()});
  expectOneClearErrorLine(refused, "Unable to connect to device: (");

  // remove-certs connects first, then removes every device's certificates.
  ASSERT_TRUE(TlsClientCertHelper::generateClientCert("OTHER01"));
  auto open = glasses("SIMCLI03");
  ProgramRun removeAll = runProgram({"auth", "remove-certs", "--device-ip", open->address()});
  EXPECT_EQ(removeAll.status, 0) << describe(removeAll);
  EXPECT_TRUE(contains(removeAll.out, "Removed all local client certs.")) << describe(removeAll);
  EXPECT_FALSE(TlsClientCertHelper::hasClientCerts("OTHER01"));
}

TEST_F(CliProgramTest, FailuresGiveOneLineOnStandardErrorAndANonZeroExit) {
  // Resolving a serial browses by mDNS: only in a namespace of the test's own.
  vesk::testing::inNetworkNamespace([] { failuresGiveOneLine(); });
}

void CliProgramTest::failuresGiveOneLine() {
  vesk::testing::ip("link set lo up");
  auto refusing = glasses("SIMCLI04", {pki().foreignServerCert()});
  auto open = glasses("SIMCLI05");
  struct Case {
    std::vector<std::string> args;
    std::string errPart;
  };
  const Case cases[] = {
      // Nothing listens there.
      {{"device", "status", "--device-ip", "127.0.0.1"}, "Unable to connect to device: ("},
      {{"device", "status", "--serial", "NOSUCHSERIAL"}, "Unable to connect to device: ("},
      // The glasses ask for a client certificate this host does not hold.
      {{"auth", "check", "--device-ip", refusing->address()}, "Unable to connect to device: ("},
      {{"device", "status", "--ble"}, "BLE connect requires --serial"},
      // No BLE adapter on this host: the registered transport says so.
      {{"device", "status", "--ble", "--serial", "SIMBLE01"}, "Unable to connect to device: ("},
      {{"auth", "unpair", "--ble"}, "No BLE credentials are stored; nothing to unpair."},
      {{"device", "wifi", "connect", "--ssid", "Lab", "--password", "wrong", "--device-ip", open->address()},
       "Cannot connect WiFi Lab with error ("},
      {{"device", "wifi", "forget", "--ssid", "Nowhere", "--device-ip", open->address()},
       "Cannot forget WiFi Nowhere with error ("},
      {{"recording", "delete", "--uuid", "123e4567-e89b-12d3-a456-426614174000", "--device-ip", open->address()},
       "Failed to delete recording 123e4567-e89b-12d3-a456-426614174000: ("},
  };
  for (const auto& c : cases) {
    ProgramRun run = runProgram(c.args);
    SCOPED_TRACE(c.errPart);
    expectOneClearErrorLine(run, c.errPart);
  }
}

// Stores a BLE pairing for `serial` in this host's state, as `auth pair --ble` does.
void storeBlePairing(const std::string& serial) {
  using pelmora::sdk::internal::BleClientCredential;
  auto directory = BleClientCredential::getClientCredentialPath(serial);
  ASSERT_TRUE(directory);
  ASSERT_TRUE(BleClientCredential::getOrCreateSecret(*directory));
}

TEST_F(CliProgramTest, DeviceListAndTheBleCredentialActions) {
  // The list browses by mDNS: only in a namespace of the test's own.
  vesk::testing::inNetworkNamespace([] {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    const std::string app = "[VeskZov2Cli:App][INFO]: ";
    expectSuccessWithLines(runProgram({"device", "list"}), {app + "No devices found."});

    storeBlePairing("BLECLI2");
    storeBlePairing("BLECLI1");
    expectSuccessWithLines(
        runProgram({"device", "list"}),
        {app + "Available now:", app + "  (none)",
         app + "Previously paired over BLE (from this host's stored pairings -- NOT detected, may be off or out of "
               "range):",
         app + "  BLECLI1", app + "  BLECLI2",
         app + "Pass --ble-scan to scan for them and report which are in range (up to 12s)."});

    using namespace std::chrono_literals;
    vesk::testing::ChildProcess announcer(
        {VESK_TEST_PYTHON, std::string(VESK_TEST_SOURCE_DIR) + "/testing/net/mdns_peer.py", "announce", "--address",
         "10.77.0.2", "--type", "_vesk-control._tcp.local.", "--host", "glasses", "--every", "0.05", "--instance",
         "VeskControl-BLECLI2:52743", "--instance", "VeskControlTls-BLECLI2:52743", "--instance",
         "VeskControl-NETCLI1:52743", "--instance", "VeskControlTls-NETCLI1:52743"});
    announcer.waitForLine("ready", 20s);
    // This host has no BLE adapter: the scan cannot tell, and says why.
    expectSuccessWithLines(runProgram({"device", "list", "--ble-scan", "--ble-scan-timeout", "1"}),
                           {app + "Available now:", app + "  BLECLI2 @ 10.77.0.2", app + "  NETCLI1 @ 10.77.0.2",
                            app + "Paired over BLE (cannot check: Bluetooth is unavailable on this host (adapter "
                                  "missing, Bluetooth off, or permission denied)):",
                            app + "  BLECLI1"});

    ProgramRun ambiguous = runProgram({"auth", "unpair", "--ble"});
    expectOneClearErrorLine(ambiguous, "Multiple BLE-paired devices are stored. Use --serial to pick one:");
    EXPECT_TRUE(contains(ambiguous.out, "[VeskZov2Cli:App][ERROR]:   BLECLI1\n")) << describe(ambiguous);

    expectSuccessWithLines(runProgram({"auth", "remove-ble-creds"}),
                           {app + "Removed local BLE credentials for device BLECLI1",
                            app + "Removed local BLE credentials for device BLECLI2"});
    expectSuccessWithLines(runProgram({"auth", "remove-ble-creds"}), {app + "No BLE credentials are stored."});

    storeBlePairing("BLECLI3");
    expectSuccessWithLines(runProgram({"auth", "unpair", "--ble"}),
                           {app + "Removed local BLE credentials for device BLECLI3"});
    EXPECT_FALSE(pelmora::sdk::internal::BleClientCredential::getSecret(
        *pelmora::sdk::internal::BleClientCredential::getClientCredentialPath("BLECLI3")));
  });
}

TEST_F(CliProgramTest, PairOverTcpThenBleThenUnpairBle) {
  const std::string serial = "SIMCLI08";
  auto sim = glasses(serial);
  const std::string ip = sim->address();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"auth", "pair", "--device-ip", ip, "--serial", serial},
       {"[VeskZov2Cli:App][INFO]: Waiting for authentication approval on your mobile Companion App...",
        "[VeskZov2Cli:App][INFO]: Successfully authenticated the device"}},
      {{"auth", "check", "--device-ip", ip, "--serial", serial},
       {"[VeskZov2Cli:App][INFO]: Device " + serial + " is successfully authenticated."}},
      {{"auth", "pair", "--ble", "--device-ip", ip, "--serial", serial},
       {"[VeskZov2Cli:App][INFO]: BLE authentication is complete."}},
      {{"auth", "unpair", "--ble", "--serial", serial},
       {"[VeskZov2Cli:App][INFO]: Removed local BLE credentials for device " + serial}},
  };
  for (const auto& c : cases) {
    expectSuccessWithLines(runProgram(c.args), c.lines);
  }
  EXPECT_TRUE(TlsClientCertHelper::hasClientCerts(serial));
}

// The glasses refuse the certificate and never accept this host: after the
// approval window the run fails with the refusal, not as a success.
TEST_F(CliProgramTest, RefusedPairingFailsWithOneLine) {
  SimulatedGlasses::Options options;
  options.serial = "SIMCLI09";
  options.cert = pki().serverCert();
  options.key = pki().serverKey();
  options.clientCas = {pki().foreignServerCert()};
  options.faults = {"INSTALL_TLS_CLIENT_CERTS=fail-details:5:Pairing refused on the phone"};
  SimulatedGlasses sim(options);
  ProgramRun run = runProgram({"auth", "pair", "--device-ip", sim.address(), "--serial", "SIMCLI09"});
  expectOneClearErrorLine(run, "Vesk Zov2 Device Authentication Failed, reason (");
  // The program's own lines: the refusal and the wait, nothing more.
  std::size_t appLines = 0;
  for (std::size_t at = run.out.find("[VeskZov2Cli:App]"); at != std::string::npos;
       at = run.out.find("[VeskZov2Cli:App]", at + 1)) {
    ++appLines;
  }
  EXPECT_EQ(appLines, 2u) << describe(run);
  EXPECT_TRUE(contains(run.out, "Waiting for authentication approval")) << describe(run);
  EXPECT_FALSE(contains(run.out, "Successfully authenticated")) << describe(run);
}

TEST_F(CliProgramTest, WifiAndHotspotAgainstTheGlasses) {
  auto sim = glasses("SIMCLI07");
  const std::string ip = sim->address();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines; // each a whole line of standard output
  };
  const Case cases[] = {
      {{"device", "wifi", "scan", "--device-ip", ip},
       {"[VeskZov2Cli:App][INFO]: Found 3 networks.", " - SSID: Lab, auth: [WPA], signal: -48",
        " - SSID: Corp, auth: [EAP, WPA], signal: -60"}},
      {{"device", "wifi", "connect", "--ssid", "Lab", "--password", "lab-secret", "--device-ip", ip},
       {"[VeskZov2Cli:App][INFO]: Successfully connect to wifi Lab"}},
      {{"device", "wifi", "keep-on", "--set", "1", "--device-ip", ip},
       {"[VeskZov2Cli:App][INFO]: Successfully keep wifi On"}},
      {{"device", "wifi", "forget", "--ssid", "Lab", "--device-ip", ip},
       {"[VeskZov2Cli:App][INFO]: Successfully forget wifi Lab"}},
      {{"device", "hotspot", "start", "--wifi-band", "band_6ghz", "--device-ip", ip},
       {"[VeskZov2Cli:App][INFO]: Started wifi hotspot", "      enabled: 1", "      ssid: Zov2-SIMCLI07",
        "      passphrase: (set, not shown)", "      wifi band: BAND_6GHZ", "      wifi channel bandwidth: BW_40MHZ"}},
      {{"device", "hotspot", "status", "--device-ip", ip}, {"Wifi hotspot status", "      enabled: 1"}},
      {{"device", "hotspot", "stop", "--device-ip", ip},
       {"[VeskZov2Cli:App][INFO]: Stopped wifi hotspot", "      enabled: 0", "      passphrase: "}},
      {{"device", "data-quality-stats", "--device-ip", ip}, {"[VeskZov2Cli:App][INFO]: {\"dropped_frames\": 0, \"recordings\": 0}"}},
  };
  std::string everything;
  for (const auto& c : cases) {
    ProgramRun run = runProgram(c.args);
    expectSuccessWithLines(run, c.lines);
    everything += run.out + run.err;
  }
  // The glasses named their hotspot's passphrase; no run showed it.
  auto state = nlohmann::json::parse(readFile(sim->stateDir() / "state.json"));
  std::string passphrase = state["hotspot"]["passphrase"];
  ASSERT_FALSE(passphrase.empty());
  EXPECT_FALSE(contains(everything, passphrase));
  EXPECT_FALSE(contains(everything, "lab-secret"));
}

TEST_F(CliProgramTest, ProfilesAndTtsAgainstTheGlasses) {
  auto sim = glasses("SIMCLI10");
  const std::string ip = sim->address();
  // One line: the glasses read their controls line by line.
  sim->set("data_flow_profiles",
           R"({"native": {"hash": "n1", "profiles": [{"name": "profile9", "description": "built in"}]}, )"
           R"("cloud": {"hash": "c1", "profiles": [{"name": "cloudy", "description": "from the cloud", "public": true}]}, )"
           R"("user": {"hash": "u1", "profiles": [{"name": "mine", "description": "my own"}]}})");
  auto dir = std::filesystem::path(vesk::testing::tempHomeDirectory()) / "profiles";
  std::filesystem::create_directories(dir);
  const std::string added = (dir / "added.json").string();
  std::ofstream(added) << R"({"name": "copy", "description": "added here"})";
  const std::string pulled = (dir / "pulled.json").string();
  const std::string unwritable = (dir / "missing" / "pulled.json").string();

  struct Case {
    std::vector<std::string> args;
    std::string fault; // METHOD=KIND for the next request of METHOD; empty: none
    int status;
    std::vector<std::string> lines; // each a whole line of standard output
    std::string errPart; // on standard error; empty: nothing there
    std::vector<std::string> sent; // methods the glasses must have received during the run
    std::vector<std::string> notSent; // methods they must not have received
  };
  const std::string info = "[VeskZov2Cli:App][INFO]: ";
  const Case cases[] = {
      {{"device", "profile", "list", "--device-ip", ip},
       "",
       0,
       {info + "Fetching available recording profiles...", info + "\tcloudy - from the cloud"},
       "",
       {"LIST_DATA_FLOW_PROFILES"},
       {"SET_DATA_FLOW_PROFILES"}},
      {{"device", "profile", "add", added, "--device-ip", ip},
       "",
       0,
       {info + "Add custom profile json file to device: " + added, info + "Successfully added data flow profile."},
       "",
       {"LIST_DATA_FLOW_PROFILES", "SET_DATA_FLOW_PROFILES"},
       {}},
      {{"device", "profile", "remove", "mine", "--device-ip", ip},
       "",
       0,
       {info + "Remove profile from device: mine", info + "Successfully removed data flow profile: mine"},
       "",
       {"SET_DATA_FLOW_PROFILES"},
       {}},
      // Already gone: refused before anything is written to the glasses.
      {{"device", "profile", "remove", "mine", "--device-ip", ip},
       "",
       1,
       {info + "Remove profile from device: mine"},
       "Profile 'mine' not found in user profiles",
       {"LIST_DATA_FLOW_PROFILES"},
       {"SET_DATA_FLOW_PROFILES"}},
      {{"device", "profile", "pull", "copy", "-o", pulled, "--device-ip", ip},
       "",
       0,
       {info + "Pull profile from device: copy to " + pulled, info + "Successfully pulled profile 'copy' to: " + pulled},
       "",
       {"LIST_DATA_FLOW_PROFILES"},
       {}},
      {{"device", "profile", "pull", "copy", "-o", unwritable, "--device-ip", ip},
       "",
       1,
       {},
       "Failed to open output file: " + unwritable,
       {"LIST_DATA_FLOW_PROFILES"},
       {}},
      {{"device", "profile", "pull", "ghost", "--device-ip", ip},
       "",
       1,
       {},
       "Profile 'ghost' not found in user/cloud/native profiles",
       {"LIST_DATA_FLOW_PROFILES"},
       {}},
      {{"device", "profile", "list", "--device-ip", ip},
       "LIST_DATA_FLOW_PROFILES=fail-details",
       1,
       {},
       "Error in recording profile (",
       {"LIST_DATA_FLOW_PROFILES"},
       {}},
      {{"device", "tts", "start", "--tts-text", "Hello from the lab", "--device-ip", ip},
       "",
       0,
       {},
       "",
       {"RENDER_TTS"},
       {"STOP_TTS"}},
      {{"device", "tts", "stop", "--device-ip", ip}, "", 0, {}, "", {"STOP_TTS"}, {"RENDER_TTS"}},
      {{"device", "tts", "start", "--tts-text", "again", "--device-ip", ip},
       "RENDER_TTS=fail-details",
       1,
       {},
       "Error starting tts: (",
       {"RENDER_TTS"},
       {}},
      {{"device", "tts", "stop", "--device-ip", ip}, "STOP_TTS=fail-details", 1, {}, "Error stopping tts: (",
       {"STOP_TTS"}, {}},
  };
  for (const auto& c : cases) {
    applyFault(*sim, c.fault, 1);
    std::size_t before = sim->requests().size();
    ProgramRun run = runProgram(c.args);
    SCOPED_TRACE(describe(run));
    expectOutcome(run, c.lines, c.errPart);
    EXPECT_EQ(run.status, c.status);
    auto methods = sim->methodsSince(before);
    for (const auto& method : c.sent) {
      EXPECT_EQ(methods.count(method), 1u) << method;
    }
    for (const auto& method : c.notSent) {
      EXPECT_EQ(methods.count(method), 0u) << method;
    }
  }

  // The text to speak reached the glasses as given.
  std::string spoken;
  for (const auto& r : sim->requests()) {
    if (r.method == "RENDER_TTS" && spoken.empty()) {
      spoken = SimulatedGlasses::decode("RenderTtsRequest", r.body, {"text"});
    }
  }
  EXPECT_TRUE(contains(spoken, "Hello from the lab")) << spoken;

  // The added profile is on the glasses, the removed one is not, and the
  // pulled file holds exactly the glasses' JSON for it.
  auto state = nlohmann::json::parse(readFile(sim->stateDir() / "state.json"));
  std::vector<std::string> user;
  for (const auto& profile : state["data_flow_profiles"]["user"]["profiles"]) {
    user.push_back(profile["name"]);
  }
  EXPECT_EQ(user, (std::vector<std::string>{"copy"}));
  auto file = nlohmann::json::parse(readFile(pulled));
  EXPECT_EQ(file["name"], "copy");
  EXPECT_EQ(file["description"], "added here");
  EXPECT_FALSE(std::filesystem::exists(unwritable));

  // Without an output path the same JSON alone goes to standard output,
  // followed by exactly one line feed (the glasses' text already ends in one).
  ProgramRun toStdout = runProgram({"device", "profile", "pull", "copy", "--device-ip", ip});
  EXPECT_EQ(toStdout.status, 0) << describe(toStdout);
  EXPECT_TRUE(toStdout.err.empty()) << describe(toStdout);
  std::string json = readFile(pulled);
  while (!json.empty() && json.back() == '\n') {
    json.pop_back();
  }
  EXPECT_EQ(toStdout.out, json + "\n");
}

TEST_F(CliProgramTest, SecretsOnTheCommandLineAreNotEchoed) {
  auto open = glasses("SIMCLI06");
  const std::vector<std::vector<std::string>> lines = {
      {"device", "wifi", "connect", "--ssid", "Home", "--password", "hunter2-secret", "--device-ip", open->address()},
      {"device", "wifi", "connect", "--ssid", "Home", "--password", "hunter2-secret", "--auth", "wpa3"},
      {"device", "wifi", "connect", "--password", "hunter2-secret"},
      // A mistyped option name leaves its value as an unexpected word.
      {"device", "wifi", "connect", "--ssid", "Home", "--pasword", "hunter2-secret"},
      {"device", "wifi", "connect", "--ssid", "Home", "--pasword=hunter2-secret"},
      {"device", "wifi", "connect", "--ssid", "Home", "--password", "x", "hunter2-secret"},
  };
  for (const auto& args : lines) {
    ProgramRun run = runProgram(args);
    EXPECT_NE(run.status, 0) << describe(run);
    EXPECT_FALSE(contains(run.out + run.err, "hunter2")) << describe(run);
  }
}

// Two pairs of glasses found by mDNS inside a network namespace of the
// test's own: the program discovers both, as it would over USB networking.
class MultiDeviceProgramTest : public CliProgramTest {
 protected:
  struct Pair {
    std::unique_ptr<SimulatedGlasses> glasses;
    std::unique_ptr<vesk::testing::ChildProcess> announcer;
  };

  static Pair announced(const std::string& serial, const std::string& address, const std::string& announcer) {
    Pair pair;
    pair.glasses = glasses(serial, {}, address);
    pair.announcer = vesk::testing::announceGlasses(announcer, address, {serial});
    return pair;
  }

  static void network() {
    vesk::testing::vethPair("v0", "10.77.0.1/24", "v1", "10.77.0.2/24");
    vesk::testing::ip("addr add 10.77.0.3/24 dev v1");
  }

  static nlohmann::json state(const SimulatedGlasses& glasses) {
    return nlohmann::json::parse(readFile(glasses.stateDir() / "state.json"));
  }

  static std::filesystem::path sessionDir() {
    return std::filesystem::path(vesk::testing::tempHomeDirectory()) / ".vesk" / "multi-device-session";
  }

  static std::vector<std::filesystem::path> sessionFiles() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sessionDir(), ec)) {
      out.push_back(entry.path());
    }
    return out;
  }

  // The text after `prefix` on the first output line that holds it.
  static std::string after(const std::string& out, const std::string& prefix) {
    auto at = out.find(prefix);
    if (at == std::string::npos) {
      return {};
    }
    at += prefix.size();
    return out.substr(at, out.find('\n', at) - at);
  }

  // Debian's python json reads the session file and prints what it holds.
  static std::string pythonReads(const std::filesystem::path& file) {
    auto r = vesk::testing::runCommand(
        std::string(VESK_TEST_PYTHON) +
        " -c \"import json,sys; d=json.load(open(sys.argv[1])); "
        "print(d['type'], d['broadcaster'], d['receivers'], d['stoppedAt'] != '', d['profileName'], "
        "d.get('streamingCertName', '-')); "
        "[print(k, v['recordingUuid'], v['timeDomainMapping']['mode'], v['timeDomainMapping']['channelNumber'], "
        "v['timeDomainMapping']['broadcasterId'] != 0) for k, v in sorted(d['devices'].items())]; "
        "print(len(set(v['timeDomainMapping']['broadcasterId'] for v in d['devices'].values())))\" '" +
        file.string() + "'");
    return r.status == 0 ? r.output : "python failed: " + r.output;
  }
};

TEST_F(MultiDeviceProgramTest, RecordingOnAllGlassesStartsStopsAndRollsBack) {
  vesk::testing::inNetworkNamespace([&] {
    network();
    auto a = announced("SIMMDA", "127.0.0.2", "10.77.0.2");
    auto b = announced("SIMMDB", "127.0.0.3", "10.77.0.3");
    b.glasses->set("country_code", "\"00\"");

    ProgramRun start = runProgram({"recording", "start", "--all"});
    const std::string info = "[VeskZov2Cli:App][INFO]: ";
    expectSuccessWithLines(start, {info + "  Broadcaster: SIMMDA", info + "  Receiver: SIMMDB",
                                   info + "Recording started on SIMMDA (broadcaster)",
                                   info + "Recording started on SIMMDB (receiver)",
                                   info + "Session dir: " + sessionDir().string()});
    EXPECT_TRUE(contains(start.out, "Inferring country \"US\" for 1 device(s) (serials: SIMMDB)")) << describe(start);
    const std::string id = after(start.out, "Multi-device recording session: ");
    ASSERT_EQ(id.size(), 36u) << describe(start);
    ASSERT_EQ(sessionFiles(), std::vector<std::filesystem::path>{sessionDir() / (id + ".json")});
    EXPECT_EQ(pythonReads(sessionDir() / (id + ".json")),
              "recording SIMMDA ['SIMMDB'] False profile8 -\n"
              "SIMMDA rec-SIMMDA-0001 broadcaster 10 True\n"
              "SIMMDB rec-SIMMDB-0001 receiver 10 True\n"
              "1\n");
    for (const auto* pair : {&a, &b}) {
      auto s = state(*pair->glasses);
      EXPECT_FALSE(s["recording"].is_null()) << s.dump();
      // The time-domain mapping each pair was started with, read by python's own protobuf.
      auto subghz = SimulatedGlasses::decode("SubGhzConfig", SimulatedGlasses::fromHex(s["last_subghz"].get<std::string>()),
                                             {"mode", "channel_number"});
      EXPECT_EQ(subghz, std::string(pair == &a ? "mode=0" : "mode=1") + "\nchannel_number=10\n");
    }

    ProgramRun list = runProgram({"recording", "sessions", "list"});
    expectSuccessWithLines(list, {info + "Multi-device recording sessions:"});
    EXPECT_TRUE(contains(list.out, info + "  " + id + " | profile8 | 2 devices | started: ")) << describe(list);

    // No --serial, no --device-ip: every reachable pair stops and the session is marked.
    ProgramRun stop = runProgram({"recording", "stop"});
    expectSuccessWithLines(stop, {info + "Stopping all connected devices (use --serial or --device-ip to stop a single device)",
                                  info + "Recording stopped on SIMMDA", info + "Recording stopped on SIMMDB",
                                  info + "Marked session " + id + " as stopped"});
    EXPECT_TRUE(state(*a.glasses)["recording"].is_null());
    EXPECT_TRUE(contains(pythonReads(sessionDir() / (id + ".json")), "recording SIMMDA ['SIMMDB'] True"));
    ProgramRun details = runProgram({"recording", "sessions", "info", id});
    expectSuccessWithLines(details, {info + "Session: " + id, info + "  Broadcaster: SIMMDA",
                                     info + "  Device SIMMDA | role: broadcaster | recording: rec-SIMMDA-0001",
                                     info + "  Device SIMMDB | role: receiver | recording: rec-SIMMDB-0001"});

    // This program has no recording-manager client: each download fails, the
    // walk still reaches its summary, and the session file lies beside the folders.
    const auto out = std::filesystem::path(vesk::testing::tempHomeDirectory()) / "downloads";
    ProgramRun download = runProgram({"recording", "download", "--session", id, "-o", out.string()});
    expectOneClearErrorLine(download, "Download failed on SIMMDA: (");
    EXPECT_TRUE(contains(download.out, info + "Download summary: 0 succeeded, 2 failed, 0 skipped. Files in: " +
                                           (out / id).string() + "\n"))
        << describe(download);
    EXPECT_EQ(readFile(out / id / "session.json"), readFile(sessionDir() / (id + ".json")));

    // The receiver refuses to start: the broadcaster is stopped again and no session file stays.
    b.glasses->fault("START_SESSION", "fail-details:9::refused by the test", 1);
    ProgramRun refused = runProgram({"recording", "start", "--all"});
    expectOneClearErrorLine(refused, "Failed to start recording on SIMMDB: (");
    EXPECT_TRUE(contains(refused.out, "Multi-device recording failed. Rolling back 1 device(s) that already started..."))
        << describe(refused);
    EXPECT_TRUE(contains(refused.out, "Rollback: recording stopped on SIMMDA")) << describe(refused);
    EXPECT_TRUE(contains(refused.out, "deleted due to rollback. No time-aligned data was captured")) << describe(refused);
    EXPECT_TRUE(state(*a.glasses)["recording"].is_null());
    EXPECT_EQ(sessionFiles().size(), 1u);
  });
}

TEST_F(MultiDeviceProgramTest, StreamingSharesOneCertificateAndRollsBack) {
  vesk::testing::inNetworkNamespace([&] {
    network();
    auto a = announced("SIMMSA", "127.0.0.2", "10.77.0.2");
    auto b = announced("SIMMSB", "127.0.0.3", "10.77.0.3");
    const std::string info = "[VeskZov2Cli:App][INFO]: ";
    const auto certs = std::filesystem::path(vesk::testing::tempHomeDirectory()) / "certs";
    std::filesystem::create_directories(certs);

    // The second pair refuses the certificate: the first gives its copy back
    // and the host keeps no half of the set.
    b.glasses->fault("INSTALL_STREAMING_CERTS", "fail-details:9::no room", 1);
    ProgramRun refused = runProgram({"streaming", "install-certs", "--device", "SIMMSA", "--device", "SIMMSB",
                                     "--local-certs-dir", certs.string()});
    expectOneClearErrorLine(refused, "Cert install aborted atomically: Failed to install streaming certs on device "
                                     "SIMMSB: no room. Rolled back 1 prior install(s)");
    EXPECT_TRUE(contains(refused.out, "  rollback: uninstalled cert from SIMMSA")) << describe(refused);
    EXPECT_TRUE(state(*a.glasses)["streaming_certs"].empty());
    EXPECT_TRUE(std::filesystem::is_empty(certs)) << describe(refused);

    // A multi-device start installs one set on both, then streams with it.
    ProgramRun start = runProgram({"streaming", "start", "--all", "--local-certs-dir", certs.string()});
    expectSuccessWithLines(start, {info + "Streaming started on SIMMSA (broadcaster)",
                                   info + "Streaming started on SIMMSB (receiver)"});
    const std::string name = after(start.out, "Using shared cert: ");
    ASSERT_EQ(name.rfind("cert_", 0), 0u) << describe(start);
    for (const auto* pair : {&a, &b}) {
      auto s = state(*pair->glasses);
      EXPECT_TRUE(s["streaming_certs"].contains(name)) << s.dump();
      EXPECT_FALSE(s["streaming"].is_null()) << s.dump();
    }
    // The host keeps the subscriber's key for itself only.
    auto mode = std::filesystem::status(certs / "subscriber-key.pem").permissions();
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string id = after(start.out, "Multi-device streaming session: ");
    EXPECT_TRUE(contains(pythonReads(sessionDir() / (id + ".json")), "streaming SIMMSA ['SIMMSB'] False mp_streaming_demo " + name))
        << pythonReads(sessionDir() / (id + ".json"));

    ProgramRun stop = runProgram({"streaming", "stop"});
    expectSuccessWithLines(stop, {info + "Streaming stopped on SIMMSA", info + "Streaming stopped on SIMMSB",
                                  info + "Marked session " + id + " as stopped"});

    // The receiver refuses to stream: the broadcaster stops again, the session is gone.
    b.glasses->fault("START_SESSION", "fail-details:9::busy", 1);
    ProgramRun rolled = runProgram({"streaming", "start", "--all", "--local-certs-dir", certs.string()});
    expectOneClearErrorLine(rolled, "Failed to start streaming on SIMMSB: (");
    EXPECT_TRUE(contains(rolled.out, info + "Adopting preinstalled cert: " + name)) << describe(rolled);
    EXPECT_TRUE(contains(rolled.out, "Rollback: streaming stopped on SIMMSA")) << describe(rolled);
    EXPECT_TRUE(state(*a.glasses)["streaming"].is_null());
    EXPECT_EQ(sessionFiles().size(), 1u);
  });
}

TEST_F(CliProgramTest, StreamingOnOneDeviceAndItsCertificates) {
  auto sim = glasses("SIMSTR01");
  const std::string ip = sim->address();
  const auto certs = std::filesystem::path(vesk::testing::tempHomeDirectory()) / "single-certs";
  std::filesystem::create_directories(certs);
  const std::string dir = certs.string();
  const std::string info = "[VeskZov2Cli:App][INFO]: ";
  struct Case {
    std::vector<std::string> args;
    std::string fault; // METHOD=KIND for the next request of METHOD; empty: none
    std::vector<std::string> lines; // each a whole line of standard output
    std::string errPart; // empty: the run succeeds
  };
  const Case cases[] = {
      {{"streaming", "install-certs", "--device-ip", ip, "--local-certs-dir", dir},
       "",
       {info + "Install auto generated streaming cert.", info + "successfully installed streaming cert."},
       ""},
      {{"streaming", "start", "--device-ip", ip, "--local-certs-dir", dir},
       "",
       {info + "Streaming started successfully"},
       ""},
      {{"streaming", "stop", "--device-ip", ip}, "", {info + "Streaming stopped successfully"}, ""},
      {{"streaming", "start", "--device-ip", ip, "--local-certs-dir", dir}, "START_SESSION=fail-details:9::busy", {},
       "vesk-zov2-cli: (9) busy"},
      // Deep sleep: the glasses' own refusal reaches the user with what to do about it.
      {{"streaming", "start", "--device-ip", ip, "--local-certs-dir", dir},
       "START_SESSION=fail-details:9:204:Glasses in deep sleep",
       {"[VeskZov2Cli:App][ERROR]: Glasses are asleep. Run `device status`, wear them, or connect power, then retry."},
       "vesk-zov2-cli: (204) Glasses in deep sleep"},
      {{"streaming", "webrtc", "start", "--signaling-url", "tcp://127.0.0.1:9", "-r", "--device-ip", ip},
       "",
       {info + "Streaming + recording started successfully"},
       ""},
      {{"streaming", "webrtc", "stop", "--device-ip", ip}, "", {info + "Streaming stopped successfully"}, ""},
      {{"streaming", "uninstall-certs", "--device-ip", ip, "--local-certs-dir", dir},
       "",
       {info + "successfully uninstalled streaming cert."},
       ""},
      {{"streaming", "profiles", "--device-ip", ip}, "", {}, "No action performed."},
      {{"streaming", "sessions", "info", "0000"}, "", {}, "Session not found: 0000"},
  };
  for (const auto& c : cases) {
    applyFault(*sim, c.fault, 1);
    ProgramRun run = runProgram(c.args);
    SCOPED_TRACE(describe(run));
    expectOutcome(run, c.lines, c.errPart);
  }
  // Installed, then uninstalled: nothing left on the glasses or on the host.
  EXPECT_TRUE(nlohmann::json::parse(readFile(sim->stateDir() / "state.json"))["streaming_certs"].empty());
  EXPECT_FALSE(std::filesystem::exists(certs / "subscriber-key.pem"));
}

TEST_F(CliProgramTest, RecordingOnOneDevice) {
  auto sim = glasses("SIMREC01");
  const std::string ip = sim->address();
  const std::string info = "[VeskZov2Cli:App][INFO]: ";
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  struct Case {
    std::vector<std::string> args;
    std::string fault; // METHOD=KIND for every request of METHOD during the run; empty: none
    std::vector<std::string> lines; // each a whole line of standard output
    std::string errPart; // empty: the run succeeds
    std::vector<std::string> notSent; // methods the glasses must not have received
  };
  const Case cases[] = {
      {{"recording", "list", "--device-ip", ip}, "", {info + "Listing recordings...", info + "No recordings found"}, "", {}},
      {{"recording", "start", "--device-ip", ip}, "", {info + "Recording started successfully"}, "", {}},
      {{"recording", "stop", "--device-ip", ip}, "", {info + "Recording stopped successfully"}, "", {}},
      {{"recording", "start", "--device-ip", ip}, "START_SESSION=fail-details:9::refused", {}, "vesk-zov2-cli: (", {}},
      {{"recording", "start", "--device-ip", ip},
       "START_SESSION=fail-details:9:204:Glasses in deep sleep",
       {"[VeskZov2Cli:App][ERROR]: Glasses are asleep. Run `device status`, wear them, or connect power, then retry."},
       "vesk-zov2-cli: (204) Glasses in deep sleep",
       {}},
      // The glasses report US (FCC channels 10 to 40): channel 3 is refused before anything starts.
      {{"recording", "start", "--time-domain-mapping-channel", "3", "--device-ip", ip}, "", {}, "channel", {"START_SESSION"}},
      {{"recording", "start", "--time-domain-mapping-channel", "12", "--device-ip", ip}, "",
       {info + "Time domain mapping validated: countries={US}, channel=12 (auto-picked=no)",
        info + "Recording started successfully"},
       "", {}},
      {{"recording", "stop", "--device-ip", ip}, "", {info + "Recording stopped successfully"}, "", {}},
      {{"recording", "info", "--uuid", uuid, "--device-ip", ip}, "", {}, "Recording " + uuid + " not found", {}},
      {{"recording", "download", "--uuid", uuid, "--device-ip", ip}, "", {}, "Error downloading recording: (", {}},
      {{"recording", "delete-all", "--device-ip", ip}, "", {}, "Error deleting all recordings: (", {}},
      {{"recording", "sessions", "info", "not-a-session"}, "", {}, "Session not found: not-a-session", {}},
  };
  for (const auto& c : cases) {
    applyFault(*sim, c.fault, -1);
    std::size_t before = sim->requests().size();
    ProgramRun run = runProgram(c.args);
    sim->clear();
    SCOPED_TRACE(describe(run));
    expectOutcome(run, c.lines, c.errPart);
    auto methods = sim->methodsSince(before);
    for (const auto& method : c.notSent) {
      EXPECT_EQ(methods.count(method), 0u) << method;
    }
  }
}

} // namespace
