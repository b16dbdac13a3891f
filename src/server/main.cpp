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
#include <memory>
#include <string>

#include <pthread.h>
#include <unistd.h>

#include "app/node.h"
#include "i18n/catalogue.h"
#include "library/library_push.h"
#include "platform/pg_connection.h"
#include "log/app_log.h"
#include "online/model_downloader.h"
#include "platform/memory.h"
#include "platform/systemd_notify.h"
#include "service/health_watchdog.h"

namespace {

int Usage() {
  std::cerr << "usage: kavro-server [--home DIR]\n"
               "       kavro-server [--home DIR] --download-model VARIANT [--source primary|mirror]\n"
               "  --home DIR              program folder for data, voices, cache, models and engine\n"
               "                          (default: the folder of this executable, or $KAVRO_HOME)\n"
               "  --download-model VARIANT  downloads the tokenizer and that model into models/ and\n"
               "                          exits: 0 once they are in place, 1 when the download failed\n"
               "  --source                where from: primary (online.modelHost, the default) or\n"
               "                          mirror (online.modelMirror)\n"
               "       kavro-server [--home DIR] --add-key NAME --scopes speak,admin,metrics\n"
               "       kavro-server [--home DIR] --revoke-key NAME | --list-keys\n"
               "  --add-key NAME          makes an API key with those scopes, stores only its digest in\n"
               "                          config.json and prints the key once, as the last line\n"
               "  --revoke-key NAME       removes that key; --list-keys lists names and scopes\n"
               "       kavro-server [--home DIR] --push-library\n"
               "  --push-library          copies this folder's voices and bindings into the shared\n"
               "                          library that library.postgres names (ids kept; again: no change)\n";
  return 2;
}

// config.json of the program folder, and the language it names for what a command prints.
void LoadForCommand(kavro::TAppConfig& config) {
  config.Load();
  kavro::SetUiLanguage(config.Settings().UiLanguage);
}

// Downloads one model variant (the tokenizer first) into the program folder with the
// progress on stderr; SIGINT or SIGTERM cancels, keeping the ".part" file to resume from.
int DownloadModel(const std::string& id, const std::string& source, const sigset_t& signals) {
  using namespace kavro;
  TAppConfig config;
  LoadForCommand(config);
  TModelVariant variant;
  if (!FindModelVariant(id, variant)) {
    std::cerr << TrFormat("没有叫“%s”的模型;可选:%s", id, ModelVariantIds()) << "\n";
    return 2;
  }
  const std::string host = ModelSourceHost(config.Settings().Online, source);
  if (host.empty()) {
    std::cerr << Tr("--source 要是 primary 或 mirror") << "\n";
    return 2;
  }
  std::cerr << TrFormat("正在下载 %s(%s),来源:%s", variant.FileName, FormatSize(variant.SizeBytes), host) << "\n";
  TModelDownloader downloader([&config] { return config.Settings().Online; });
  downloader.Start(variant, host, true);
  // On a terminal one line is rewritten; elsewhere (a log, the journal) a line every 5 s.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  const timespec pause{0, 250'000'000};
  std::string shown;
  int quiet = 0;
  while (downloader.Busy()) {
    if (sigtimedwait(&signals, nullptr, &pause) > 0) downloader.Cancel();
    const std::string line = downloader.Snapshot().Describe();
    if (line == shown || (!terminal && ++quiet < 20)) continue;
    std::cerr << (terminal ? "\r" + line + "\033[K" : line + "\n") << std::flush;
    shown = line;
    quiet = 0;
  }
  const TDownloadProgress last = downloader.Snapshot();
  std::cerr << (terminal ? "\r" : "") << last.Describe() << (terminal ? "\033[K\n" : "\n");
  return last.Stage == dsDone ? 0 : 1;
}

// --add-key, --revoke-key and --list-keys on config.json; a running server takes the change on
// SIGHUP. The key itself goes to stdout, once, as the last line; everything else to stderr.
int KeyCommand(const std::string& command, const std::string& name, const std::string& scopeList) {
  using namespace kavro;
  TAppConfig config;
  LoadForCommand(config);
  if (command == "--list-keys") {
    const std::vector<TApiKey> keys = config.ApiKeys();
    if (keys.empty()) std::cerr << Tr("还没有 API 密钥;说话的接口对所有地址开放") << "\n";
    for (const TApiKey& key : keys) std::cout << key.Name << "\t" << ScopeNames(key.Scopes) << "\n";
    return 0;
  }
  std::string secret, fault;
  if (command == "--revoke-key") {
    if (!config.RevokeApiKey(name)) {
      std::cerr << TrFormat("没有叫“%s”的密钥", name) << "\n";
      return 1;
    }
  } else {
    unsigned scopes = 0;
    std::string bad;
    if (!ParseScopes(scopeList, scopes, bad)) {
      std::cerr << (bad.empty() ? Tr("至少要给密钥一个权限:speak、admin 或 metrics")
                                : TrFormat("没有“%s”这个权限;可选:speak、admin、metrics", bad))
                << "\n";
      return 2;
    }
    if (!config.AddApiKey(name, scopes, secret, fault)) {
      std::cerr << fault << "\n";
      return 1;
    }
  }
  if (!config.Save("", &fault)) {
    std::cerr << TrFormat("config.json 没能保存:%s", fault) << "\n";
    return 1;
  }
  std::cerr << Tr("正在运行的 kavro-server 收到 SIGHUP(或重启)后才用新的密钥设置。") << "\n";
  if (secret.empty()) {
    std::cerr << TrFormat("密钥“%s”已吊销", name) << "\n";
    return 0;
  }
  std::cerr << TrFormat("密钥“%s”已添加。它只显示这一次,请现在保存:", name) << "\n";
  std::cout << secret << std::endl;
  return 0;
}

// --push-library: this folder's voices and bindings into the shared library; what was added,
// what was there and what differs goes to stderr.
int PushCommand() {
  using namespace kavro;
  TAppConfig config;
  LoadForCommand(config);
  const std::string conninfo = config.Settings().LibraryPostgres;
  if (conninfo.empty()) {
    std::cerr << Tr("config.json 的 library.postgres 是空的:没有共享音色库可以上传") << "\n";
    return 2;
  }
  TVoiceLibrary voices(config);
  voices.Load();
  try {
    const TPushReport report = PushLibrary(conninfo, voices, config);
    for (const std::string& conflict : report.Conflicts) std::cerr << conflict << "\n";
    std::cerr << TrFormat("上传到 %s:新增 %d 个音色、%d 个绑定;已在库里的 %d 个音色、%d 个绑定;%d 处不同,保留库里的",
                          PgLocation(conninfo), report.VoicesAdded, report.BindingsAdded, report.VoicesThere,
                          report.BindingsThere, static_cast<int>(report.Conflicts.size()))
              << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

// Edits to config.json merged into what is in effect; connections stay open. The address
// and port are taken at start only.
void Reload(kavro::TNode& node) {
  using namespace kavro;
  NotifyReloading();
  TAppLog::Info("service", "SIGHUP received, reading config.json again");
  const TSettings before = node.Config().Settings();
  if (node.Config().Reload()) {
    const TSettings after = node.Config().Settings();
    SetUiLanguage(after.UiLanguage);
    node.ApplyConfig();
    node.Http().ReloadCertificate();
    if (after.Port != before.Port || after.BindAddress != before.BindAddress)
      TAppLog::Warn("service", "the address or port changed in config.json; it takes effect at the next start");
    if (after.LibraryPostgres != before.LibraryPostgres)
      TAppLog::Warn("service", "library.postgres changed in config.json; it takes effect at the next start");
  }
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

}  // namespace

int main(int argc, char** argv) {
  using namespace kavro;
  std::string downloadModel;
  std::string source = "primary";
  std::string keyCommand, keyName, scopes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--home" && i + 1 < argc) {
      setenv("KAVRO_HOME", argv[++i], 1);
    } else if (arg == "--download-model" && i + 1 < argc) {
      downloadModel = argv[++i];
    } else if (arg == "--source" && i + 1 < argc) {
      source = argv[++i];
    } else if ((arg == "--add-key" || arg == "--revoke-key") && i + 1 < argc && keyCommand.empty()) {
      keyCommand = arg;
      keyName = argv[++i];
    } else if (arg == "--push-library" && keyCommand.empty()) {
      keyCommand = arg;
    } else if (arg == "--list-keys" && keyCommand.empty()) {
      keyCommand = arg;
    } else if (arg == "--scopes" && i + 1 < argc) {
      scopes = argv[++i];
    } else {
      return Usage();
    }
  }
  if ((keyCommand == "--add-key") != !scopes.empty()) return Usage();
  if (keyCommand == "--push-library") return PushCommand();
  if (!keyCommand.empty()) return KeyCommand(keyCommand, keyName, scopes);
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
  if (!downloadModel.empty()) return DownloadModel(downloadModel, source, signals);

  const bool journal = StderrIsJournal();
  TAppLog::SetOnEntry([journal](const TLogEntry& entry) {
    std::fprintf(stderr, "%s\n", (journal ? entry.ForJournal() : entry.Format()).c_str());
  });
  std::unique_ptr<TNode> node;
  try {
    node = std::make_unique<TNode>();
  } catch (const std::exception& e) {  // a shared voice library that refuses this node
    std::fprintf(stderr, "%s%s\n", journal ? "<3>" : "", e.what());
    TAppLog::SetOnEntry(nullptr);
    return 1;
  }
  const int exitCode = Serve(*node, signals, journal);
  node.reset();  // the node stops here: pre-bake worker, queue, cache index, engines
  TAppLog::Info("service", "stopped");
  TAppLog::SetOnEntry(nullptr);
  return exitCode;
}
