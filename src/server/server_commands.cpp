// kavro-server's commands besides serving, each a row of one table: what it is called, what
// it takes, and the function that runs it. Each prints to stderr (a key to stdout) and exits.
#include "server_commands.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include <unistd.h>

#include "app/node.h"
#include "i18n/catalogue.h"
#include "kavro_version.h"
#include "library/library_push.h"
#include "online/model_downloader.h"
#include "types/text.h"
#include "platform/pg_connection.h"

namespace kavro {
namespace {

// Takes the stream so that --help can write to stdout while a wrong command line writes the same
// text to stderr through Usage.
void PrintUsage(std::ostream& out) {
  // Kept by hand next to the table in Commands(): a row, option or exit code changed there has to
  // be changed in this text too, since nothing derives one from the other.
  out << "usage: kavro-server [--home DIR] [--port PORT] [--bind ADDRESS]\n"
               "  --home DIR              program folder for data, voices, cache, models and engine\n"
               "                          (default: the folder of this executable, or $KAVRO_HOME)\n"
               "  --port PORT, --bind ADDRESS  listen there for this run, whatever server.port and\n"
               "                          server.bind in data/config.json say (the file is not changed)\n"
               "       kavro-server [--home DIR] --download-model VARIANT [--source primary|mirror]\n"
               "  --download-model VARIANT  downloads the tokenizer and that model into models/ and\n"
               "                          exits: 0 once they are in place, 1 when the download failed\n"
               "  --source                where from: primary (online.modelHost, the default) or\n"
               "                          mirror (online.modelMirror)\n"
               "                          (published: q6_k, q8_0, f16; the others where a mirror has them)\n"
               "       kavro-server [--home DIR] --download-engine cuda|vulkan\n"
               "  --download-engine BACKEND  downloads that engine package from engine.packageBaseUrl\n"
               "                          (or online.enginePackageBase) and unpacks it into\n"
               "                          engine/BACKEND/; none is published yet, so without either\n"
               "                          it says how to build one from source; the CPU build always\n"
               "                          comes from source; exit codes as for --download-model\n"
               "       kavro-server [--home DIR] --add-key NAME --scopes speak,admin,metrics,display,publish\n"
               "                          [--zones Z1,Z2] [--highest-priority normal]\n"
               "       kavro-server [--home DIR] --revoke-key NAME | --list-keys\n"
               "  --add-key NAME          makes an API key with those scopes, stores only its digest in\n"
               "                          config.json and prints the key once, as the last line;\n"
               "                          a publish key may be held to zones and to normal priority;\n"
               "                          a running server takes new and revoked keys on SIGHUP\n"
               "                          (systemctl reload kavro-server) or a restart\n"
               "  --revoke-key NAME       removes that key; --list-keys lists names and scopes\n"
               "       kavro-server [--home DIR] --push-library\n"
               "  --push-library          copies this folder's voices and bindings into the shared\n"
               "                          library that library.postgres names (ids kept; again: no change)\n"
               "       kavro-server --help | --version\n";
}

// config.json of the program folder, and the language it names for what a command prints.
// Raises when config.json cannot be used (the reason names the file).
void LoadForCommand(kavro::TAppConfig& config) {
  // Load comes first because UiLanguage is read from what it loaded; messages translated after
  // this call follow the file's language. An exception passes through the command up to
  // RunCommand, which prints it and gives 1.
  config.Load();
  kavro::SetUiLanguage(config.Settings().UiLanguage);
}

// Runs one batch with its progress on stderr; SIGINT or SIGTERM cancels, keeping the ".part"
// file to resume from. 0 once every file is in place, 1 otherwise.
int FollowDownload(TAppConfig& config, const std::vector<TModelVariant>& batch, const std::string& host,
                   bool withTokenizer, const sigset_t& signals) {
  // The downloader reads the online settings through a reference to config, so config has to
  // outlive it; here it belongs to the calling command, and the downloader ends with this
  // function.
  TModelDownloader downloader([&config] { return config.Settings().Online; });
  downloader.StartBatch(batch, host, withTokenizer);
  // On a terminal one line is rewritten; elsewhere (a log, the journal) a line every 5 s.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  // A quarter of a second per round of the loop: how soon a signal is noticed and how often the
  // progress is looked at.
  const timespec pause{0, 250'000'000};
  std::string shown;
  int quiet = 0;
  // Cancel does not leave the loop; it goes on until the downloader itself is no longer busy, so
  // the final state printed below is a settled one.
  while (downloader.Busy()) {
    // Serves as both the sleep and the signal check: it gives the signal's number, or -1 when the
    // pause runs out. It relies on main having blocked these signals before RunCommand; unblocked,
    // they would take their default action and end the process. The set main passes holds SIGHUP
    // as well, so that cancels too.
    if (sigtimedwait(&signals, nullptr, &pause) > 0) downloader.Cancel();
    const std::string line = downloader.Snapshot().Describe();
    // An unchanged line is skipped before quiet is touched, so only rounds with new text count.
    // Off a terminal the 20th such round prints: 20 x 250 ms = 5 s while the text keeps changing,
    // longer when it stalls.
    if (line == shown || (!terminal && ++quiet < 20)) continue;
    // The carriage return goes back to the start of the line and ESC[K clears the rest, so a
    // shorter text leaves no tail of the longer one before it. The flush is needed because no
    // newline ends the line.
    std::cerr << (terminal ? "\r" + line + "\033[K" : line + "\n") << std::flush;
    shown = line;
    quiet = 0;
  }
  // Taken again after the loop: the throttling may have skipped the last change, and both the
  // closing line and the exit code must come from the same final state.
  const TDownloadProgress last = downloader.Snapshot();
  std::cerr << (terminal ? "\r" : "") << last.Describe() << (terminal ? "\033[K\n" : "\n");
  return last.Stage == dsDone ? 0 : 1;
}

// Downloads one model variant (the tokenizer first) into the program folder with the
// progress on stderr; SIGINT or SIGTERM cancels, keeping the ".part" file to resume from.
int DownloadModel(const TCommandArgs& args, const sigset_t& signals) {
  // Exit codes here follow one rule: 2 for an argument that names nothing known, found before any
  // download starts, and 1 for a download that did not finish.
  const std::string& id = args.Value;
  const std::string source = args.Option("--source", "primary");
  TAppConfig config;
  LoadForCommand(config);
  TModelVariant variant;
  if (!FindModelVariant(id, variant)) {
    std::cerr << TrFormat("没有叫“%s”的模型;可选:%s", id, ModelVariantIds()) << "\n";
    return 2;
  }
  // Turns the word after --source into a host; an empty result is reported as a bad --source.
  // Without the option the word is "primary".
  const std::string host = ModelSourceHost(config.Settings().Online, source);
  if (host.empty()) {
    std::cerr << Tr("--source 要是 primary 或 mirror") << "\n";
    return 2;
  }
  // Only a warning: the download still starts, because the chosen source may be a mirror that has
  // the variant.
  if (!VariantPublished(variant.Id))
    std::cerr << TrFormat("注意:默认的模型仓库只发布了 %s;%s 只能从有它的镜像下载", PublishedVariantIds(), variant.Id)
              << "\n";
  std::cerr << TrFormat("正在下载 %s(%s),来源:%s", variant.FileName, FormatSize(variant.SizeBytes), host) << "\n";
  std::cerr << Tr("模型权重采用 Fish Audio Research License:研究和非商业用途免费,商业用途需要另向 Fish Audio 取得许可") << "\n";
  return FollowDownload(config, {variant}, host, true, signals);
}

// Downloads an engine package (CUDA or Vulkan build of the inference server) and unpacks it
// into engine/<backend>/, as the window's Settings page does.
int DownloadEngine(const TCommandArgs& args, const sigset_t& signals) {
  TAppConfig config;
  LoadForCommand(config);
  TModelVariant pack;
  // Checked before the table of packs, so that "cpu", in any case and with blanks around it, gets
  // advice on building it and not the "no such pack" message with its list.
  if (SameTextIgnoreCase(Trim(args.Value), "cpu")) {
    std::cerr << CpuEngineAdvice() << "\n";
    return 1;
  }
  if (!FindEnginePack(args.Value, pack)) {
    std::cerr << TrFormat("没有叫“%s”的引擎包;可选:%s", args.Value, EnginePackIds()) << "\n";
    return 2;
  }
  // An installed pack counts as success without any download, so running the command twice ends in
  // 0 both times; replacing the engine means deleting its folder first.
  if (EnginePackInstalled(pack.Backend)) {
    std::cerr << TrFormat("%s 引擎已经装在 %s 了;要重新下载,先删掉那个文件夹。", UpperAscii(pack.Backend),
                          EngineBackendDir(pack.Backend))
              << "\n";
    return 0;
  }
  const TSettings settings = config.Settings();
  // Either base address is enough to go on. With neither there is nowhere to download from, so the
  // advice is printed and the code is 1, not 2: the command line itself was right.
  if (!EnginePackPublished(settings.Engine.PackageBaseUrl, settings.Online.EnginePackageBase)) {
    std::cerr << UnpublishedEnginePackAdvice(pack) << "\n";
    return 1;
  }
  // Warns and goes on, so the engine can be unpacked before the driver is installed.
  if (pack.Backend == "cuda" && !NvidiaDriverPresent())
    std::cerr << Tr("注意:这台机器上找不到 NVIDIA 驱动(libcuda.so.1),CUDA 引擎装上了也用不了。") << "\n";
  // Must be set before FollowDownload, which gets a copy of pack in its batch; the message below
  // shows the same address.
  pack.Url = EnginePackUrl(pack.FileName, settings.Engine.PackageBaseUrl, settings.Online.EnginePackageBase);
  // A size of 0 or less means it is not known, and the message then leaves it out.
  std::cerr << (pack.SizeBytes > 0
                    ? TrFormat("正在下载 %s(%s),来源:%s", pack.FileName, FormatSize(pack.SizeBytes), pack.Url)
                    : TrFormat("正在下载 %s,来源:%s", pack.FileName, pack.Url))
            << "\n";
  // No host and no tokenizer: the pack carries its full address in Url, unlike a model variant,
  // which is fetched from a chosen host.
  const int code = FollowDownload(config, {pack}, "", false, signals);
  if (code == 0)
    std::cerr << TrFormat("要用它,把 config.json 里的 engine.compute 设成 %s,然后重启 kavro-server。", pack.Backend)
              << "\n";
  return code;
}

// --add-key, --revoke-key and --list-keys on config.json; a running server takes the change on
// SIGHUP. The key itself goes to stdout, once, as the last line; everything else to stderr.
int KeyCommand(const TCommandArgs& args, const sigset_t&) {
  const std::string& command = args.Command;
  const std::string& name = args.Value;
  const std::string scopeList = args.Option("--scopes");
  TAppConfig config;
  LoadForCommand(config);
  // Listing returns before anything is changed or saved. The keys go to stdout as name, tab,
  // scopes; the notice that there are none goes to stderr, so a script reading stdout then sees
  // nothing.
  if (command == "--list-keys") {
    const std::vector<TApiKey> keys = config.ApiKeys();
    if (keys.empty()) std::cerr << Tr("还没有 API 密钥;说话的接口对所有地址开放") << "\n";
    for (const TApiKey& key : keys) std::cout << key.Name << "\t" << ScopeNames(key.Scopes) << "\n";
    return 0;
  }
  // secret is filled only when a key is added; its being empty after the save is what marks a
  // revocation.
  std::string secret, fault;
  if (command == "--revoke-key") {
    if (!config.RevokeApiKey(name)) {
      std::cerr << TrFormat("没有叫“%s”的密钥", name) << "\n";
      return 1;
    }
  } else {
    unsigned scopes = 0;
    std::string bad;
    // On failure an empty bad means that no scope was given at all, otherwise it holds the word
    // that is not a scope; the two cases get different messages.
    if (!ParseScopes(scopeList, scopes, bad)) {
      std::cerr << (bad.empty() ? Tr("至少要给密钥一个权限:speak、admin、metrics、display 或 publish")
                                : TrFormat("没有“%s”这个权限;可选:speak、admin、metrics、display、publish", bad))
                << "\n";
      return 2;
    }
    TKeyLimits limits;
    // Blanks are trimmed and empty pieces dropped: "Z1, ,Z2" gives the zones Z1 and Z2, and
    // without --zones the list stays empty.
    for (const std::string& zone : SplitText(args.Option("--zones"), ','))
      if (!Trim(zone).empty()) limits.Zones.push_back(Trim(zone));
    const std::string highest = args.Option("--highest-priority");
    if (!highest.empty() && highest != "normal" && highest != "urgent") {
      std::cerr << TrFormat("highest_priority 只能是 normal 或 urgent,不是“%s”", highest) << "\n";
      return 2;
    }
    // Leaving the option out and giving "urgent" come to the same: NormalOnly stays false.
    limits.NormalOnly = highest == "normal";
    if (!config.AddApiKey(name, scopes, secret, fault, limits)) {
      std::cerr << fault << "\n";
      return 1;
    }
  }
  // Saved before the key is shown, so a key that did not reach config.json is never handed out;
  // the reason for a failure arrives in fault.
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
  // The only thing this path writes to stdout, so a script can capture the key alone while the
  // messages remain visible on stderr.
  std::cout << secret << std::endl;
  return 0;
}

// --push-library: this folder's voices and bindings into the shared library; what was added,
// what was there and what differs goes to stderr.
int PushCommand(const TCommandArgs&, const sigset_t&) {
  TAppConfig config;
  LoadForCommand(config);
  const std::string conninfo = config.Settings().LibraryPostgres;
  // Stops before the voices are loaded; 2 marks a missing setting, while a push that fails gives
  // 1.
  if (conninfo.empty()) {
    std::cerr << Tr("config.json 的 library.postgres 是空的:没有共享音色库可以上传") << "\n";
    return 2;
  }
  TVoiceLibrary voices(config);
  voices.Load();
  try {
    const TPushReport report = PushLibrary(conninfo, voices, config);
    // Differences are listed one per line but do not make the command fail: the library's version
    // stays and the exit code is still 0.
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

// One command: its flag, whether a value follows it, the options it takes, what runs it.
struct TCommandRow {
  const char* Flag;
  // When true, ParseArguments takes the next argument as the value whatever it looks like, and
  // refuses the line if there is none.
  bool TakesValue;
  std::vector<std::string> Options;    // each followed by a value
  std::vector<std::string> Required;  // of those, the ones it needs
  // One signature for every command, so RunCommand can call a row without knowing which it is;
  // commands that do not wait for signals ignore the second argument.
  int (*Run)(const TCommandArgs& args, const sigset_t& signals);
};

int ListKeys(const TCommandArgs& args, const sigset_t& signals) { return KeyCommand(args, signals); }

// Built on the first call and not changed afterwards, so the row pointers that FindCommand gives
// out stay valid for the rest of the run.
const std::vector<TCommandRow>& Commands() {
  static const std::vector<TCommandRow> kCommands = {
      {"--download-model", true, {"--source"}, {}, DownloadModel},
      {"--download-engine", true, {}, {}, DownloadEngine},
      {"--add-key", true, {"--scopes", "--zones", "--highest-priority"}, {"--scopes"}, KeyCommand},
      {"--revoke-key", true, {}, {}, KeyCommand},
      {"--list-keys", false, {}, {}, ListKeys},
      {"--push-library", false, {}, {}, PushCommand},
  };
  return kCommands;
}

// Null for the empty command of serving, for --help and --version, and for plain options such as
// --port; callers rely on this to tell a command's flag from an option.
const TCommandRow* FindCommand(const std::string& flag) {
  for (const TCommandRow& row : Commands())
    if (flag == row.Flag) return &row;
  return nullptr;
}

// Options of serving itself (no command).
const std::vector<std::string> kServeOptions = {"--port", "--bind"};

// A null row stands for serving and brings in kServeOptions. So --port is accepted without a
// command but refused next to --push-library, whose row has no options.
bool Takes(const TCommandRow* row, const std::string& option) {
  const std::vector<std::string>& options = row ? row->Options : kServeOptions;
  return std::find(options.begin(), options.end(), option) != options.end();
}

}  // namespace

// The fallback is for an option that was not given; one given with an empty value returns that
// empty value.
std::string TCommandArgs::Option(const std::string& name, const std::string& fallback) const {
  const auto it = Options.find(name);
  return it == Options.end() ? fallback : it->second;
}

// Works in two passes, because an option may stand before the command it belongs to, as in
// "--source mirror --download-model q8_0". The first pass finds the command and collects the
// options as pairs; the second checks them against the command's row. On false, args may be partly
// filled.
bool ParseArguments(int argc, char** argv, TCommandArgs& args) {
  std::vector<std::pair<std::string, std::string>> options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const TCommandRow* row = FindCommand(arg);
    // These two have no row in the table, so they are recognised here. A second command after
    // them, or before them, makes the line wrong.
    if (arg == "--help" || arg == "--version") {
      if (!args.Command.empty()) return false;
      args.Command = arg;
    } else if (row && args.Command.empty()) {
      if (row->TakesValue && i + 1 >= argc) return false;
      args.Command = arg;
      if (row->TakesValue) args.Value = argv[++i];
    } else if ((arg == "--home" || (!row && arg.starts_with("--"))) && i + 1 < argc && !FindCommand(argv[i + 1])) {
      options.emplace_back(arg, argv[++i]);
    } else {
      return false;
    }
  }
  const TCommandRow* row = FindCommand(args.Command);
  for (const auto& [name, value] : options) {
    if (name == "--home") {
      // Set in the environment while main has not yet built a TAppConfig or run a command.
      // Overwrites a KAVRO_HOME already there; when --home is repeated, the last one wins.
      setenv("KAVRO_HOME", value.c_str(), 1);
      continue;
    }
    // Refuses an option the command does not take and, unlike --home, one given twice.
    if (!Takes(row, name) || args.Options.count(name)) return false;
    args.Options[name] = value;
  }
  if (row)
    for (const std::string& needed : row->Required)
      if (!args.Options.count(needed)) return false;
  return true;
}

int RunCommand(const TCommandArgs& args, const sigset_t& signals) {
  if (args.Command == "--help") {
    PrintUsage(std::cout);
    return 0;
  }
  if (args.Command == "--version") {
    std::cout << "kavro-server " << KAVRO_VERSION_TEXT << "\n";
    return 0;
  }
  // An empty or unknown command has no row and ends in the usage text with code 2.
  const TCommandRow* row = FindCommand(args.Command);
  if (!row) return Usage();
  try {
    // The row's function gives the process's exit code; an exception that leaves it becomes its
    // message on stderr and code 1.
    return row->Run(args, signals);
  } catch (const std::exception& e) {  // config.json that cannot be used, named in the reason
    std::cerr << e.what() << "\n";
    return 1;
  }
}

// Returns the code so that main and RunCommand can print the usage and leave in one statement.
int Usage() {
  PrintUsage(std::cerr);
  return 2;
}

}  // namespace kavro
