// kavro-server: the speech service without a window. Loads the configuration, starts the
// service and the HTTP API, echoes the log to stderr, and shuts down cleanly on SIGINT or
// SIGTERM (pre-bake worker, queue, cache index).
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
#include "service/tts_service.h"

namespace {

int Usage() {
  std::cerr << "usage: kavro-server [--home DIR]\n"
               "  --home DIR   program folder for data, voices, cache, models and engine\n"
               "               (default: the folder of this executable, or $KAVRO_HOME)\n";
  return 2;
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
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // A file over a size limit is a failed write to report, not a reason to die.
  std::signal(SIGXFSZ, SIG_IGN);

  TAppLog::SetOnEntry([](const TLogEntry& entry) { std::fprintf(stderr, "%s\n", entry.Format().c_str()); });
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
      std::fprintf(stderr, "%s\n", e.what());
      exitCode = 1;
    }
    if (exitCode == 0) {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      TAppLog::InfoFmt("service", "%s received, shutting down", signal == SIGINT ? "SIGINT" : "SIGTERM");
      server.ShutDown();
    }
  }  // the service goes here: pre-bake worker, queue, cache index, engines
  TAppLog::Info("service", "stopped");
  TAppLog::SetOnEntry(nullptr);
  return exitCode;
}
