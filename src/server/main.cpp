// kavro-server: the speech service without a window, or one of its commands. Serving echoes
// the log to stderr (journal levels under systemd), tells systemd when it is ready and, while
// its health check passes, that it lives; SIGHUP re-reads config.json, SIGINT or SIGTERM stop.
#include <algorithm>
#include <charconv>
#include <optional>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <pthread.h>

#include "app/node.h"
#include "http/bind_check.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/memory.h"
#include "platform/systemd_notify.h"
#include "server_commands.h"
#include "service/health_watchdog.h"

namespace {

// Edits to config.json merged into what is in effect; connections stay open. The address
// and port are taken at start only.
void Reload(kavro::TNode& node) {
  using namespace kavro;
  NotifyReloading();
  TAppLog::Info("service", "SIGHUP received, reading config.json again");
  const TSettings before = node.Config().Settings();
  if (node.Config().Reload()) node.TakeSettings(before);
  NotifyReady("config.json read again");
}

// Listens until SIGINT or SIGTERM, reading config.json again on SIGHUP; 1 when the listener
// could not start.
int Serve(kavro::TNode& node, const sigset_t& signals, bool journal) {
  using namespace kavro;
  TTtsHttpServer& server = node.Http();
  if (!node.Config().Settings().AutoStartServer)
    TAppLog::Info("http", "autoStart is off in config.json; the headless server listens anyway");
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s%s\n", journal ? "<3>" : "", e.what());
    return 1;
  }
  NotifyReady(server.Endpoint());
  const int watchdogMs = WatchdogIntervalMs();
  const int checkMs = std::min(watchdogMs / 4, 5000);
  THealthWatchdog watchdog(watchdogMs, [&server, checkMs] { return server.AnswersHealth(checkMs); }, NotifyWatchdog);
  int signal = 0;
  while (sigwait(&signals, &signal) == 0 && signal == SIGHUP) Reload(node);
  TAppLog::InfoFmt("service", "%s received, shutting down", signal == SIGINT ? "SIGINT" : "SIGTERM");
  NotifyStopping();
  server.ShutDown();
  return 0;
}

// --port and --bind for this run, over what config.json says; false (with the reason on
// stderr) for a port that is none.
bool ApplyListenOptions(const kavro::TCommandArgs& args, kavro::TAppConfig& config) {
  using namespace kavro;
  std::optional<int> port;
  std::optional<std::string> bind;
  if (const std::string text = args.Option("--port"); !text.empty()) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
      std::fprintf(stderr, "%s\n", TrFormat("--port 要是 1 到 65535 之间的数字,不能是“%s”", text).c_str());
      return false;
    }
    port = value;
  }
  if (args.Options.count("--bind")) bind = args.Option("--bind");
  if (port || bind) config.SetListenOverride(port, bind);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavro;
  TCommandArgs args;
  if (!ParseArguments(argc, argv, args)) return Usage();
  // Every thread inherits this mask, so the signals reach only the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // a file over a size limit is a failed write to report, not a reason to die
  if (!args.Command.empty()) return RunCommand(args, signals);
  SetHeadlessAdvice(true);
  TuneMemoryAllocator();
  RaiseOpenFileLimit();
  const bool journal = StderrIsJournal();
  TAppLog::SetOnEntry([journal](const TLogEntry& entry) {
    std::fprintf(stderr, "%s\n", (journal ? entry.ForJournal() : entry.Format()).c_str());
  });
  std::unique_ptr<TAppConfig> config;
  std::unique_ptr<TNode> node;
  try {
    config = std::make_unique<TAppConfig>();
    config->Load();
    SetUiLanguage(config->Settings().UiLanguage);
    if (!ApplyListenOptions(args, *config)) {
      TAppLog::SetOnEntry(nullptr);
      return 2;
    }
    // An address that is none, or a port taken (another kavro-server on this folder, say), is
    // told before anything starts, the inference process included.
    const TSettings settings = config->Settings();
    if (const std::string fault = BindFault(settings.BindAddress, settings.Port); !fault.empty())
      throw std::runtime_error(fault);
    node = std::make_unique<TNode>(*config);
  } catch (const std::exception& e) {  // config.json that cannot be used, or a shared library that refuses this node
    std::fprintf(stderr, "%s%s\n", journal ? "<3>" : "", e.what());
    TAppLog::SetOnEntry(nullptr);
    return 1;
  }
  const int exitCode = Serve(*node, signals, journal);
  node.reset();  // the node stops here: pre-bake worker, queue, cache index, engines
  config.reset();
  TAppLog::Info("service", "stopped");
  TAppLog::SetOnEntry(nullptr);
  return exitCode;
}
