// kavro-server: the speech service without a window. Loads the configuration, starts the
// service and the HTTP API, echoes the log to stderr (with journal levels under systemd),
// tells a supervising systemd when it is ready and, while its health check passes, that it
// lives; re-reads config.json on SIGHUP and shuts down cleanly on SIGINT or SIGTERM
// (pre-bake worker, queue, cache index).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <pthread.h>

#include "config/app_config.h"
#include "http/tts_http_server.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/memory.h"
#include "platform/systemd_notify.h"
#include "service/health_watchdog.h"
#include "service/tts_service.h"

namespace {

int Usage() {
  std::cerr << "usage: kavro-server [--home DIR]\n"
               "  --home DIR   program folder for data, voices, cache, models and engine\n"
               "               (default: the folder of this executable, or $KAVRO_HOME)\n";
  return 2;
}

// Edits to config.json merged into what is in effect; connections stay open. The address
// and port are taken at start only.
void Reload(kavro::TAppConfig& config, kavro::TTtsService& service) {
  using namespace kavro;
  NotifyReloading();
  TAppLog::Info("service", "SIGHUP received, reading config.json again");
  const TSettings before = config.Settings();
  if (config.Reload()) {
    const TSettings after = config.Settings();
    SetUiLanguage(after.UiLanguage);
    service.ApplyConfig();
    if (after.Port != before.Port || after.BindAddress != before.BindAddress)
      TAppLog::Warn("service", "the address or port changed in config.json; it takes effect at the next start");
  }
  NotifyReady("config.json read again");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavro;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--home" && i + 1 < argc) {
      setenv("KAVRO_HOME", argv[++i], 1);
    } else {
      return Usage();
    }
  }
  TuneMemoryAllocator();
  RaiseOpenFileLimit();
  // Every thread inherits this mask, so the signals reach only the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // A file over a size limit is a failed write to report, not a reason to die.
  std::signal(SIGXFSZ, SIG_IGN);

  const bool journal = StderrIsJournal();
  TAppLog::SetOnEntry([journal](const TLogEntry& entry) {
    std::fprintf(stderr, "%s\n", (journal ? entry.ForJournal() : entry.Format()).c_str());
  });
  TAppConfig config;
  config.Load();
  SetUiLanguage(config.Settings().UiLanguage);

  int exitCode = 0;
  {
    TTtsService service(config);
    TTtsHttpServer server(service);
    if (!config.Settings().AutoStartServer)
      TAppLog::Info("http", "autoStart is off in config.json; the headless server listens anyway");
    try {
      server.Start();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s%s\n", journal ? "<3>" : "", e.what());
      exitCode = 1;
    }
    if (exitCode == 0) {
      NotifyReady(server.Endpoint());
      const int watchdogMs = WatchdogIntervalMs();
      const int checkMs = std::min(watchdogMs / 4, 5000);
      THealthWatchdog watchdog(watchdogMs, [&server, checkMs] { return server.AnswersHealth(checkMs); }, NotifyWatchdog);
      int signal = 0;
      while (sigwait(&signals, &signal) == 0 && signal == SIGHUP) Reload(config, service);
      TAppLog::InfoFmt("service", "%s received, shutting down", signal == SIGINT ? "SIGINT" : "SIGTERM");
      NotifyStopping();
      server.ShutDown();
    }
  }  // the service goes here: pre-bake worker, queue, cache index, engines
  TAppLog::Info("service", "stopped");
  TAppLog::SetOnEntry(nullptr);
  return exitCode;
}
