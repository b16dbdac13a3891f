/*
 * Exercises GPU discovery from three sides: the probe program run as a child process, the parsers
 * fed with literal text, and the launcher that runs the program in the background. The program
 * loads a back end's library from an engine folder and prints one line per device, which the
 * parsers turn into device records. The launcher runs it on request, answers through a callback
 * and keeps the result per back end, falling back to the engine's log when the program gives none.
 * Fixture folders stand in for engine folders, and each test works in a temporary home of its own.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/gpu_probe.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/child_process.h"
#include "platform/dynamic_library.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Fixture(const std::string& folder) { return std::string(KAVRO_GPU_FIXTURES) + "/" + folder; }

// Starts at -1, which no case in the table below expects, so a run that was never filled in cannot
// look like a success.
struct TProbeRun {
  int ExitCode = -1;
  std::string Output;
};

// Output goes to probe.out in the temporary home and is read back once the child is gone. The wait
// is bounded at 3000 rounds of 10 ms, about 30 s, so a stuck program fails the test instead of
// hanging it. Each run uses the same file name, so runs must follow one another.
TProbeRun RunProgram(const std::vector<std::string>& args, const test::TTempHome& home) {
  std::vector<std::string> argv = {KAVRO_GPUPROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  TChildProcess child;
  int error = 0;
  EXPECT_TRUE(child.Start({argv, home.Dir(), home.Path("probe.out")}, error));
  for (int i = 0; i < 3000 && child.Alive(); ++i) std::this_thread::sleep_for(10ms);
  return {child.ExitCode(), home.ReadText("probe.out")};
}

TEST(GpuProbeProgram, ListsDevicesAndFailsClearly) {
  // The child inherits this environment. Under AddressSanitizer a leak report at exit would change
  // the exit code and add to the output, and both are compared exactly.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  test::TTempHome home;
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string output;
  } cases[] = {
      {"no arguments", {"cuda"}, 1, "usage: KAVRO.GpuProbe cuda|vulkan <engine-dir>\n"},
      {"unknown back end", {"metal", "/x"}, 1, "unknown backend: metal\n"},
      {"no library", {"cuda", home.Path("nothing")}, 2, "not found: " + home.Path("nothing") + "/libggml-cuda.so\n"},
      {"export missing", {"cuda", Fixture("cuda-no-describe")}, 2, "export missing in libggml-cuda.so\n"},
      {"cuda with a neighbour library", {"CUDA", Fixture("cuda-ok") + "/"}, 0,
       "0\tNVIDIA GeForce RTX 3060\n1\tdevice 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TProbeRun run = RunProgram(c.args, home);
    EXPECT_EQ(run.ExitCode, c.exitCode);
    EXPECT_EQ(run.Output, c.output);
  }
  const TProbeRun vulkan = RunProgram({"vulkan", Fixture("vulkan-ok")}, home);
  EXPECT_EQ(vulkan.ExitCode, 0);
  EXPECT_NE(vulkan.Output.find("0\tNVIDIA GeForce RTX 3060\n"), std::string::npos);
  EXPECT_NE(vulkan.Output.find("ggml_vulkan: 1 = Intel(R) UHD Graphics (Intel) | uma: 1"), std::string::npos);
  // Only "not 0" is asked of the crashing library, since the code of a crash depends on how the
  // process died.
  EXPECT_NE(RunProgram({"cuda", Fixture("cuda-crash")}, home).ExitCode, 0);
  // without the probe's library search the neighbour is not found
  std::string error;
  EXPECT_EQ(OpenLibrary(Fixture("cuda-ok") + "/libggml-cuda.so", error), nullptr);
  EXPECT_NE(error.find("libggml-base.so"), std::string::npos) << error;
}

// An NVIDIA card is seen by its PCI vendor id whether or not a driver is loaded.
TEST(GpuProbeParsing, NvidiaCardsAreSeenOnThePciBus) {
  test::TTempHome home;
  const struct {
    std::vector<std::string> vendors;
    bool seen;
  } cases[] = {{{}, false}, {{"0x8086", "0x1002"}, false}, {{"0x8086", "0x10de"}, true}, {{"0x10DE\n"}, true}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string root = home.Path("sys" + std::to_string(n++));
    fs::create_directories(root + "/bus/pci/devices");
    // WriteText takes a path relative to the home, while root is absolute, so its last component
    // is taken again. Devices become 0000:00:00.0, 0000:01:00.0 and so on; the single digit
    // suffices for the two vendors at most in a case.
    for (std::size_t i = 0; i < c.vendors.size(); ++i) home.WriteText(fs::path(root).filename().string() + "/bus/pci/devices/0000:0" + std::to_string(i) + ":00.0/vendor", c.vendors[i]);
    EXPECT_EQ(NvidiaDevicePresent(root), c.seen) << root;
  }
  EXPECT_FALSE(NvidiaDevicePresent(home.Path("nowhere")));
}

// The largest GPU's memory: amdgpu's sysfs totals and the lines of NVIDIA's tool (MiB), which
// may be missing, say nothing useful or hang past its deadline.
TEST(GpuProbeParsing, GpuMemoryFromSysfsAndNvidiaSmi) {
  test::TTempHome home;
  // 8573157376 bytes is 8176 MiB and the second card has 512 MiB, so the first must win. The
  // renderD128 folder has no total at all and must be passed over.
  home.WriteText("sys/class/drm/card0/device/mem_info_vram_total", "8573157376\n");
  home.WriteText("sys/class/drm/card1/device/mem_info_vram_total", "536870912\n");
  fs::create_directories(home.Path("sys/class/drm/renderD128"));
  // Writes a small shell script as the vendor's tool and returns its full path; without the
  // execute permission it could not be run.
  const auto tool = [&home](const std::string& name, const std::string& body) {
    home.WriteText(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(home.Path(name), fs::perms::owner_all);
    return home.Path(name);
  };
  // The tool's figures are MiB and the result is bytes: of 12288 and 24576 the larger counts,
  // 24576 x 1048576 = 25769803776, which also beats the AMD card's 8573157376. Surrounding blanks
  // are accepted, and a tool that fails or is absent adds nothing, giving 0.
  const struct {
    const char* name;
    std::string sysRoot, smi;
    std::int64_t bytes;
  } cases[] = {
      {"amdgpu cards, no tool", home.Path("sys"), home.Path("no-such-tool"), 8573157376LL},
      {"two NVIDIA cards beat the AMD one", home.Path("sys"), tool("smi-two", "echo 12288; echo 24576"), 24576LL * 1048576},
      {"NVIDIA alone", home.Path("nowhere"), tool("smi-one", "echo ' 6144 '"), 6144LL * 1048576},
      {"tool says nothing useful", home.Path("nowhere"), tool("smi-bad", "echo 'NVIDIA-SMI has failed'; exit 9"), 0},
      {"nothing at all", home.Path("nowhere"), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GpuMemoryBytes(c.sysRoot, c.smi), c.bytes);
  }
  const auto start = std::chrono::steady_clock::now();
  // With exec the sleep takes the shell's place, so killing the tool ends the sleep too. Sixty
  // seconds against the 30 s bound below tells a kill from a patient wait.
  EXPECT_EQ(GpuMemoryBytes(home.Path("nowhere"), tool("smi-hangs", "exec sleep 60")), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // killed at its deadline, not waited for
}

TEST(GpuProbeParsing, OutputAndLogLines) {
  SetUiLanguage(ulEn);
  // Devices come from the tab-separated lines; a ggml_vulkan line only adds the shared-memory
  // flag, shown as "(iGPU)", and only for Vulkan. For a repeated index the first name stays, a
  // blank name drops the line, and text after a second tab is ignored.
  const struct {
    const char* name;
    std::string text;
    TComputeBackend backend;
    std::vector<std::string> displays;
  } cases[] = {
      {"tab line with a ggml line", "ggml_vulkan: 0 = NVIDIA GeForce RTX 3060 (NVIDIA) | uma: 0 | fp16: 1\n0\tNVIDIA GeForce RTX 3060\n",
       cbVulkan, {"0 — NVIDIA GeForce RTX 3060"}},
      {"integrated", "ggml_vulkan: 1 = Intel(R) UHD Graphics (Intel) | uma:1 | fp16: 1\r\n0\tRTX\r\n1\tIntel(R) UHD Graphics\r\n",
       cbVulkan, {"0 — RTX", "1 — Intel(R) UHD Graphics  (iGPU)"}},
      {"uma only counts for its own back end", "ggml_vulkan: 0 = X | uma: 1\n0\tX\n", cbCuda, {"0 — X"}},
      {"duplicate indexes", "0\tFirst\n0\tSecond\n 1 \t Third \textra\n", cbCuda, {"0 — First", "1 — Third"}},
      {"not device lines", "x\tName\n2\t  \nplain line\n-1\tNeg\n", cbCuda, {"-1 — Neg"}},
      {"empty description already filled", "0\tdevice 0\n", cbCuda, {"0 — device 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> displays;
    for (const auto& d : ParseProbeOutput(c.text, c.backend)) displays.push_back(d.Display());
    EXPECT_EQ(displays, c.displays);
  }

  const struct {
    const char* line;
    bool match;
    TGpuDevice device;
  } lines[] = {
      {"ggml_vulkan: 0 = NVIDIA GeForce RTX 3060 (NVIDIA) | uma: 0 | fp16: 1", true, {0, "NVIDIA GeForce RTX 3060", cbVulkan, false}},
      {"ggml_vulkan: 2 = (weird) name (X) | uma: 1", true, {2, "(weird) name", cbVulkan, true}},
      {"ggml_vulkan: 3 = Plain", true, {3, "Plain", cbVulkan, false}},
      {" ggml_vulkan: 0 = Indented", false, {}},
      {"ggml_vulkan: x = Bad index", false, {}},
      {"ggml_vulkan: Found 2 Vulkan devices:", false, {}},
      {"ggml_vulkan: 0 =  | uma: 1", false, {}},
      {"  Device 0: NVIDIA GeForce RTX 4090, compute capability 8.9, VMM: yes", true, {0, "NVIDIA GeForce RTX 4090", cbCuda, false}},
      {"Device 1:Tesla T4", true, {1, "Tesla T4", cbCuda, false}},
      {"Device 1: , compute capability", false, {}},
      {"device 1: lower case", false, {}},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.line);
    TGpuDevice device;
    // A line counts as recognised if either parser takes it, so the negative cases show that both
    // refuse it. The device is compared only after a match.
    const bool match = ParseVulkanLine(l.line, device) || ParseCudaLine(l.line, device);
    EXPECT_EQ(match, l.match);
    if (!match) continue;
    EXPECT_EQ(device.Index, l.device.Index);
    EXPECT_EQ(device.Name, l.device.Name);
    EXPECT_EQ(device.Backend, l.device.Backend);
    EXPECT_EQ(device.Integrated, l.device.Integrated);
  }
  EXPECT_EQ(BackendName(cbVulkan), "vulkan");
  EXPECT_EQ(BackendName(cbCpu), "");
  SetUiLanguage(ulAuto);
}

// Each test gets a fresh launcher and an empty home, so a test decides what is installed by
// calling the two Install helpers before it asks for a probe.
class GpuProbeLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    TAppLog::Clear();
  }

  void InstallProbe() { fs::create_symlink(KAVRO_GPUPROBE, Home.Path("KAVRO.GpuProbe")); }
  void InstallEngine(const std::string& fixture, const std::string& backend) {
    fs::create_directories(Home.Path("engine"));
    fs::copy(Fixture(fixture), Home.Path("engine/" + backend), fs::copy_options::recursive);
  }
  // Requests a probe and waits for its completion callback.
  bool ProbeAndWait(TComputeBackend backend) {
    // Atomic because the callback may run on another thread. The second request is refused while
    // the first runs, and equally once it has finished, so the check does not depend on how fast
    // the probe is.
    std::atomic<bool> done{false};
    if (!Probe.Request(backend, [&] { done = true; })) return false;
    EXPECT_FALSE(Probe.Request(backend, {}));  // one probe per back end at a time
    for (int i = 0; i < 6000 && !done; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done);
    return true;
  }
  bool Logged(const std::string& text) {
    for (const auto& e : TAppLog::Snapshot())
      if (e.Text.find(text) != std::string::npos) return true;
    return false;
  }

  // The launcher is declared after the home and therefore destroyed before it, while the folder it
  // works in still exists.
  test::TTempHome Home;
  TGpuProbe Probe;
};

TEST_F(GpuProbeLauncher, ProbesOncePerBackend) {
  // Neither "auto" nor the CPU is a back end to probe: the request is refused at once and no
  // callback is due.
  EXPECT_FALSE(Probe.Request(cbAuto, {}));
  EXPECT_FALSE(Probe.Request(cbCpu, {}));
  EXPECT_FALSE(Probe.Probed(cbCpu));
  InstallProbe();
  InstallEngine("cuda-ok", "cuda");
  InstallEngine("vulkan-ok", "vulkan");
  ASSERT_TRUE(ProbeAndWait(cbCuda));
  ASSERT_TRUE(ProbeAndWait(cbVulkan));
  EXPECT_TRUE(Probe.Probed(cbCuda));
  EXPECT_FALSE(Probe.Request(cbCuda, {}));
  const TGpuDevices cuda = Probe.Cached(cbCuda);
  ASSERT_EQ(cuda.size(), 2u);
  EXPECT_EQ(cuda[1].Display(), "1 — device 1");
  const TGpuDevices vulkan = Probe.Cached(cbVulkan);
  ASSERT_EQ(vulkan.size(), 2u);
  EXPECT_FALSE(vulkan[0].Integrated);
  EXPECT_TRUE(vulkan[1].Integrated);
  EXPECT_TRUE(Logged("probed cuda: 2 device(s)"));
}

TEST_F(GpuProbeLauncher, CrashOrMissingProbeFallsBackToTheEngineLog) {
  // One log holds a line for each back end, and each fallback takes only its own: one Vulkan
  // device, then one CUDA device.
  Home.WriteText("logs/s2-engine.log",
                 "ggml_cuda_init: found 1 CUDA devices:\n  Device 0: NVIDIA GeForce RTX 4090, compute capability 8.9\n"
                 "ggml_vulkan: 0 = Other (X) | uma: 0\n");
  ASSERT_TRUE(ProbeAndWait(cbVulkan));  // no probe program at all
  ASSERT_EQ(Probe.Cached(cbVulkan).size(), 1u);
  InstallProbe();
  InstallEngine("cuda-crash", "cuda");
  ASSERT_TRUE(ProbeAndWait(cbCuda));
  const TGpuDevices cuda = Probe.Cached(cbCuda);
  ASSERT_EQ(cuda.size(), 1u);
  EXPECT_EQ(cuda[0].Display(), "0 — NVIDIA GeForce RTX 4090");
}

TEST_F(GpuProbeLauncher, ProbeThatNeverEndsIsKilled) {
  InstallProbe();
  InstallEngine("cuda-hang", "cuda");
  // Shortens the limit so the hanging library is given up after 1.5 s. The back end then counts as
  // probed with an empty list.
  Probe.LimitMs = 1500;
  ASSERT_TRUE(ProbeAndWait(cbCuda));
  EXPECT_TRUE(Probe.Probed(cbCuda));
  EXPECT_TRUE(Probe.Cached(cbCuda).empty());
  EXPECT_TRUE(Logged("gpu probe timed out, killed"));
}

}  // namespace
}  // namespace kavro
