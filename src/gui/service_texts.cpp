/*
 * Turns service state, listening addresses and download facts into finished strings, button flags
 * and a download plan. Fixed wording is looked up through Tr or TrFormat during the call, so a
 * returned string stays in the language that was current then and has to be built again after a
 * language change. Nothing is kept between calls. The button caption and the download plan both
 * take their model from RecommendedVariant, which keeps the size on the button in step with the
 * model the plan fetches.
 */
#include "service_texts.h"

#include "i18n/catalogue.h"

namespace kavro {

// The two translated halves form one format string, so the arguments below must follow the
// placeholders across both halves, and a translation has to keep their order and number. Bytes are
// divided by 1048576.0 to keep the fraction, so 1572864 shows as 1.5 MB; a hit rate of 0.25 shows
// as 25%. The busy and pre-bake parts shrink to empty strings when they don't apply.
std::string StatusBarText(const TServiceStats& stats) {
  const std::string format = Tr("队列 %d%s%s · 合成 %d 句（失败 %d 句）· 缓存 %d / %.1f MB / 命中 %.0f%% · ") +
                             Tr("p50 %d 毫秒 · p95 %d 毫秒 · RTF %.2f · %s");
  return fmt::sprintf(format, stats.QueueDepth, stats.Busy ? Tr("（忙）") : "",
                      stats.PrewarmPending > 0 ? TrFormat(" · 还有 %d 条待预烘焙", stats.PrewarmPending) : "",
                      stats.Total, stats.Failed, stats.CacheCount, stats.CacheBytes / 1048576.0,
                      stats.CacheHitRate * 100, stats.P50Ms, stats.P95Ms, stats.RealTimeFactor(),
                      stats.Placeholder ? Tr("⚠ 占位音频（还没有模型）") : stats.EngineName);
}

std::string StatusBarHint() {
  return Tr("“合成”数的是服务被要求说出的句子(来自缓存或引擎)。在那之前就被拒绝的请求(输入有误、超出频率限制)不算在内,它们列在“日志”页。");
}

std::string StateLine(bool running, const std::string& endpointUrl) {
  return running ? Tr("状态：运行中 —— ") + endpointUrl : Tr("状态：已停止");
}

std::string EngineLine(const std::string& backend, const std::string& detail) {
  return TrFormat("引擎：%s —— %s", backend, detail);
}

TServiceButtons ServiceButtons(bool running) { return {!running, running}; }

// Filled by position as Show, Start, Stop. All three are bool, so a swapped order would still
// compile and enable the wrong entries.
TTrayMenuState TrayMenuState(bool running, bool windowHidden) { return {windowHidden, !running, running}; }

// An installed model wins over the downloader's state: the button is then disabled even when the
// downloader is idle.
TQuickModelButton QuickModelButton(bool modelInstalled, bool downloaderBusy) {
  if (modelInstalled) return {Tr("模型已就位"), false};
  return {TrFormat("下载推荐模型（%s）", FormatSize(RecommendedVariant().SizeBytes)), !downloaderBusy};
}

std::string UsageText(const std::string& bindAddress, const std::vector<std::string>& reachableUrls,
                      const std::string& endpointUrl, TUsageMode mode) {
  std::vector<std::string> lines;
  // An empty address counts as 0.0.0.0. Only this wildcard case lists reachableUrls; with a
  // specific address they are ignored.
  if (!bindAddress.empty() && bindAddress != "0.0.0.0") {
    lines.push_back(TrFormat("# 只监听 %s", bindAddress));
  } else {
    lines.push_back(Tr("# 监听所有网卡。其他机器可以通过以下任一地址连接："));
    for (const auto& url : reachableUrls) lines.push_back("#   " + url);
  }
  // Each block passed to add starts with an empty string, which becomes the blank line separating
  // it from the block before.
  const auto add = [&](std::initializer_list<std::string> more) { lines.insert(lines.end(), more); };
  if (mode.Tls)
    add({"", Tr("# 只说 HTTPS(证书在 server.tlsCert,SIGHUP 重新读取)。自签名证书:curl --cacert 证书文件 ...")});
  if (mode.KeysRequired)
    add({"", Tr("# 模式:需要 API 密钥。除了 /v1/health,每个请求都要带 Authorization: Bearer <密钥>(下面的例子从 $KAVRO_KEY 取);"),
         Tr("#   改动服务的接口还只接受 server.adminFrom 里的地址。密钥在“设置”页添加和吊销,或用 kavro-server --add-key / --revoke-key")});
  else
    add({"", Tr("# 模式:说话的接口对所有地址开放;改动服务的接口只接受 server.adminFrom 里的地址(默认只有本机)"),
         Tr("#   要求客户端带密钥:在“设置”页添加一个 API 密钥,或运行 kavro-server --add-key 名称 --scopes speak")});
  // With keys, every example sends one, from the shell's environment.
  const std::string key = mode.KeysRequired ? " -H \"Authorization: Bearer $KAVRO_KEY\"" : "";
  if (mode.KeysRequired) add({"", Tr("# 先把密钥放进环境变量(密钥只在添加时显示一次):"), "export KAVRO_KEY=..."});
  // A refusal shows its JSON error instead of landing in out.wav.
  const std::string curl = "curl --fail-with-body";
  // A trailing backslash continues the shell command, so every line of it but the last needs one,
  // with nothing after it.
  add({"", Tr("# 合成一句话，直接拿回 WAV 流"),
       curl + " -X POST " + endpointUrl + "/v1/tts" + key + " \\",
       "  -H \"Content-Type: application/json\" \\",
       "  -d '{\"text\":\"Cleared for takeoff\",\"language\":\"en\",\"gender\":\"male\",\"speed\":1.0}' \\",
       "  -o out.wav"});
  // The URL stays in double quotes because a shell would otherwise end the command at the first &.
  add({"", Tr("# 快速检查（GET，参数放在查询串里）"),
       curl + key + " \"" + endpointUrl + "/v1/tts?text=hello&language=en&gender=female&speed=1.1\" -o out.wav"});
  add({"", Tr("# 说 OpenAI 语音接口的客户端：同样拿回 WAV"),
       curl + " -X POST " + endpointUrl + "/v1/audio/speech" + key + " -H \"Content-Type: application/json\" \\",
       "  -d '{\"model\":\"kavro\",\"input\":\"Boarding now at gate 12\",\"voice\":\"alloy\",\"language\":\"en\",\"response_format\":\"wav\"}' \\",
       "  -o out.wav"});
  // The closing quote of the URL is shared by both endings: with keys the line ends in ",
  // std::getenv("KAVRO_KEY"));", without them in ");".
  add({"", Tr("# C++ 程序：只有一个头文件的客户端（libcurl），在 interface/kavro_client.h"),
       "#   #include \"kavro_client.h\"      // g++ ... -lcurl",
       "#   kavro_client::TClient client(\"" + endpointUrl + "\"" +
           (mode.KeysRequired ? std::string(", std::getenv(\"KAVRO_KEY\"));") : std::string(");")),
       "#   auto speech = client.Synthesize({\"Cleared for takeoff\", \"en\", \"male\"});",
       Tr("#   speech.Wav 就是完整的 WAV 文件：写进文件，或直接交给播放设备")});
  add({"", Tr("# 其他接口"), Tr("  GET    /v1/health      健康检查"),
       Tr("  GET    /v1/selftest    自检 —— 在客户端机器上打开这个地址，看看能不能连通"),
       Tr("  GET    /v1/voices      列出音色"), Tr("  POST   /v1/voices/clone  用音频克隆"),
       Tr("  GET    /v1/defaults    语言 x 性别 -> 音色"), Tr("  GET    /v1/stats       统计"),
       Tr("  DELETE /v1/cache       清空缓存")});
  // Pre-baking is an operator's call: an admin key (the speak key above is refused), from an
  // address in server.adminFrom.
  const std::string adminKey = mode.KeysRequired ? " -H \"Authorization: Bearer $KAVRO_ADMIN_KEY\"" : "";
  // The JSON runs over two lines inside one pair of single quotes, so its first line takes no
  // backslash; one there would become part of the body.
  add({"", Tr("# 把整套广播预先烘焙进缓存（不返回音频，立即答复）"),
       mode.KeysRequired ? Tr("#   这是运维接口:要一个 admin 密钥($KAVRO_ADMIN_KEY),从 server.adminFrom 里的地址发")
                         : Tr("#   这是运维接口:只接受 server.adminFrom 里的地址"),
       curl + " -X POST " + endpointUrl + "/v1/prewarm" + adminKey + " -H \"Content-Type: application/json\" \\",
       "  -d '{\"airline\":\"ANA\",\"language\":\"ja\",\"gender\":\"female\",",
       "       \"items\":[{\"text\":\"...\"},{\"text\":\"...\"}]}'",
       Tr("#   做完了吗？看 /v1/stats 里的 prewarm_pending —— 0 表示完成")});
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TQuickModelPlan QuickModelPlan(bool needModel, bool nvidiaPresent, bool cudaInstalled, bool packsPublished,
                               const std::string& host) {
  TQuickModelPlan plan;
  const auto packs = EnginePacks();
  // The empty check also guards the packs.front() calls below, which run only when needCuda is
  // true.
  const bool needCuda = nvidiaPresent && packsPublished && !packs.empty() && !cudaInstalled;
  if (!needModel && !needCuda) {
    plan.Question = Tr("需要的东西都已经齐了。") + "\n" + Tr("要换别的量化版本，请到“模型”页。");
    return plan;
  }
  std::string items;
  std::int64_t total = 0;
  if (needModel) {
    const TModelVariant model = RecommendedVariant();
    plan.Batch.push_back(model);
    items += "\n" + TrFormat("· 模型 %s（%s）", model.FileName, FormatSize(model.SizeBytes));
    total += model.SizeBytes;
  }
  if (needCuda) {
    plan.Batch.push_back(packs.front());
    items += "\n" + TrFormat("· %s（%s）—— 检测到 NVIDIA 显卡，装上它才能用 GPU 加速", packs.front().Display,
                             FormatSize(packs.front().SizeBytes));
    total += packs.front().SizeBytes;
  }
  // The tokenizer goes with the model, so a plan for the CUDA pack alone leaves it out. Its size
  // is not part of the total shown.
  plan.WithTokenizer = needModel;
  plan.Question = TrFormat("即将下载共 %s：", FormatSize(total)) + items + "\n";
  // Without an NVIDIA card needCuda is false, so this note only ever accompanies a plan that holds
  // just the model.
  if (!nvidiaPresent)
    plan.Question += "\n" + Tr("（没有检测到 NVIDIA 显卡，所以跳过 CUDA —— 这台电脑用 Vulkan，它的引擎已随安装包附带。）");
  plan.Question += "\n\n" + Tr("一次性的工作 —— 下载完服务就能说话。中断的下载可以续传，不用重启。") + "\n" +
                   TrFormat("来源：%s", host);
  return plan;
}

}  // namespace kavro
