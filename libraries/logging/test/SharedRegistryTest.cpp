// Two shared objects, each with its own copy of the logging library, opened
// privately (RTLD_LOCAL) into a program that has a third copy: all three must
// share one channel list, one sink registry and one set of console settings.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include <libraries/logging/Log.h>
#include <libraries/logging/LogBrokerConfig.h>
#include <testing/logging/CaptureSink.h>

DOVU_LOG_CHANNEL("SharedTest:Program");

void* linkedLibraryChannel();
void* linkedLibraryFirstSink();

namespace dovu::logging::testing {
namespace {

template <class F>
F symbol(void* module, const char* name) {
  void* address = dlsym(module, name);
  EXPECT_NE(address, nullptr) << name;
  return reinterpret_cast<F>(address);
}

class LoggingSharedRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moduleA = dlopen(DOVU_LOGGING_MODULE_A, RTLD_NOW | RTLD_LOCAL);
    moduleB = dlopen(DOVU_LOGGING_MODULE_B, RTLD_NOW | RTLD_LOCAL);
  }
  void SetUp() override {
    ASSERT_NE(moduleA, nullptr) << dlerror();
    ASSERT_NE(moduleB, nullptr) << dlerror();
  }
  static inline void* moduleA = nullptr;
  static inline void* moduleB = nullptr;
};

TEST_F(LoggingSharedRegistry, ChannelOfOneModuleIsFoundFromTheOtherAndTheProgram) {
  void* channelA = symbol<void* (*)()>(moduleA, "moduleAChannel")();
  EXPECT_EQ(symbol<void* (*)(const char*)>(moduleB, "moduleBFindChannel")("SharedTest:ModuleA"), channelA);
  EXPECT_EQ(&getChannel("SharedTest:ModuleA"), channelA);
  EXPECT_EQ(symbol<void* (*)(const char*)>(moduleB, "moduleBFindChannel")("SharedTest:Program"),
            &DovuLogFileChannel::channel);
}

TEST_F(LoggingSharedRegistry, OneNameUsedInEveryCopyIsOneChannelRegisteredOnce) {
  void* fromA = symbol<void* (*)()>(moduleA, "moduleACommonChannel")();
  void* fromB = symbol<void* (*)()>(moduleB, "moduleBCommonChannel")();
  EXPECT_EQ(fromA, fromB);
  EXPECT_EQ(&getChannel("SharedTest:Common"), fromA);
  int count = 0;
  forEachChannel([](Channel& c, void* n) { *static_cast<int*>(n) += c.name == "SharedTest:Common"; }, &count);
  EXPECT_EQ(count, 1);
}

TEST_F(LoggingSharedRegistry, SinkAddedInOneModuleSeesLinesOfTheOtherAndOfTheProgram) {
  static const unsigned long long handle = symbol<unsigned long long (*)()>(moduleB, "moduleBAddSink")();
  EXPECT_EQ(findSink("ModuleBSink", 11), handle);
  CaptureSink::instance().begin(); // keeps the console quiet
  symbol<void (*)(const char*)>(moduleA, "moduleALog")("hi");
  DOVU_LOGI("program says hi");
  CaptureSink::instance().end();
  auto count = symbol<int (*)(const char*)>(moduleB, "moduleBLineCount");
  EXPECT_EQ(count("SharedTest:ModuleA: A says hi"), 1);
  EXPECT_EQ(count("SharedTest:Program: program says hi"), 1);
}

TEST_F(LoggingSharedRegistry, LevelSetInOneModuleSilencesTheOther) {
  CaptureSink::instance().begin();
  symbol<void (*)(const char*, unsigned)>(moduleB, "moduleBSetLevel")("SharedTest:ModuleA", 1);
  symbol<void (*)(const char*)>(moduleA, "moduleALog")("nothing");
  symbol<void (*)(const char*, unsigned)>(moduleB, "moduleBSetLevel")("SharedTest:ModuleA", 15);
  symbol<void (*)(const char*)>(moduleA, "moduleALog")("again");
  auto messages = CaptureSink::instance().messages();
  CaptureSink::instance().end();
  EXPECT_EQ(messages, std::vector<std::string>{"A says again"});
}

TEST_F(LoggingSharedRegistry, OneConsoleBackEndWithOneSetOfSettings) {
  int consoles = 0;
  for (LogSinkNode* n = getFirstSinkNode(); n != nullptr; n = n->next.load()) {
    consoles += n->name == "AdvancedBackend";
  }
  EXPECT_EQ(consoles, 1);
  EXPECT_EQ(symbol<void* (*)()>(moduleA, "moduleAState")(), &getAdvancedBackendConfiguration());
  EXPECT_EQ(symbol<void* (*)()>(moduleB, "moduleBState")(), &getAdvancedBackendConfiguration());
  // A thread named through one copy shows that name in another.
  setUseThreadNameLogOutput(true);
  symbol<void (*)(const char*)>(moduleA, "moduleANameThread")("twelve-chars");
  EXPECT_EQ(symbol<unsigned long long (*)()>(moduleB, "moduleBThreadNameLength")(), 14u);
  setUseThreadNameLogOutput(false);
}

TEST(LoggingSharedRegistryLinked, LibraryLinkedAtBuildTimeSharesTheProgramsState) {
  EXPECT_EQ(&getChannel("SharedTest:LinkedLibrary"), linkedLibraryChannel());
  EXPECT_EQ(linkedLibraryFirstSink(), getFirstSinkNode());
}

} // namespace
} // namespace dovu::logging::testing
