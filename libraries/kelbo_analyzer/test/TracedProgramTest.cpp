// A small traced program: worker threads bracket frames with nested tracers,
// count, put work on a named track and hand asynchronous sections to the main
// thread. The written file is checked by python's json module.
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Session.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/TraceOutput.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/Tracer.h>
#include <libraries/kelbo_analyzer/test/TracingFixtures.h>
#include <testing/sdk/Command.h>

namespace kelbo::analyzer {
namespace {

using TracedProgram = testing::SessionTest;

constexpr int kWorkers = 4;
constexpr int kFrames = 6;

TEST_F(TracedProgram, PythonFindsEveryThreadsNestedRecords) {
  Track camera;
  camera.setName("camera");
  enableTracing(true, false, false);

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([w, &camera] {
      setThreadName(("worker" + std::to_string(w)).c_str());
      asyncSectionBegin("Upload", w);
      for (int f = 0; f < kFrames; ++f) {
        Tracer frame("Frame");
        {
          Tracer detect("Detect");
          counter("Depth", f);
        }
        {
          Tracer track("Track");
        }
        {
          Tracer odd("Say \"Hi\"\\There");
        }
        if (f == 0) {
          counter("Ratio", std::nan(""));
        } else if (f == 1) {
          counter("Ratio", 0.5);
        }
        setCurrentTrack(camera);
        {
          Tracer onCamera("Capture");
        }
        resetCurrentTrack();
      }
    });
  }
  for (auto& t : workers) {
    t.join();
  }
  for (int w = 0; w < kWorkers; ++w) {
    asyncSectionEnd("Upload", w);
  }

  testing::TempDir dir;
  std::string path = dir.file("trace.json");
  ASSERT_EQ(writeTracingLogs(path.c_str()), 0);
  auto check = vesk::testing::runCommand(std::string("'") + VESK_TEST_PYTHON + "' '" + VESK_TEST_SOURCE_DIR +
                                         "/libraries/kelbo_analyzer/test/check_trace.py' '" + path + "' " +
                                         std::to_string(kWorkers) + " " + std::to_string(kFrames));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "ok\n");
}

} // namespace
} // namespace kelbo::analyzer
