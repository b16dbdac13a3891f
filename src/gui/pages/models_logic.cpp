/*
 * Builds the strings and list rows for the model controls from plain values, so nothing here
 * touches a widget. The row list always starts with the automatic choice, and the index lookup
 * counts on that place. Questions and status texts go through the catalogue and therefore come out
 * in the current language.
 */
#include "pages/models_logic.h"
#include "i18n/value_texts.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "platform/http_client.h"
#include "types/names.h"
#include "types/text.h"

namespace kavro {

std::vector<std::string> InstalledEntries(const std::vector<std::string>& installed) {
  std::vector<std::string> entries{Tr("(自动:选最大的)")};
  entries.insert(entries.end(), installed.begin(), installed.end());
  return entries;
}

// `entries` must hold at least the automatic row, because the search starts one past it; index 0
// thus only ever means "automatic or not found". With {auto, a.gguf, b.gguf}, a configured
// "b.gguf" gives 2, while a configured "c.gguf" gives 0 even when "a.gguf" is remembered.
int InstalledIndex(const std::vector<std::string>& entries, const std::string& modelFile, const std::string& remembered) {
  const std::string& wanted = modelFile.empty() ? remembered : modelFile;
  const auto it = std::find(entries.begin() + 1, entries.end(), wanted);
  return it == entries.end() ? 0 : static_cast<int>(it - entries.begin());
}

std::string ModelsStateText(const TModelsState& state) {
  const std::string lines[] = {
      TrFormat("模型文件夹  %s", state.ModelsDir),
      TrFormat("已安装      %d%s", state.Installed, state.Installed == 0 ? Tr("(还没有——在上面下载一个)") : std::string()),
      TrFormat("分词器      %s", state.Tokenizer ? Tr("就绪") : Tr("缺少 tokenizer.json——会随模型一起下载")),
      TrFormat("引擎程序    %s", state.ExePath.empty() ? Tr("缺少 engine/s2——看那个文件夹里的说明") : state.ExePath),
      TrFormat("计算后端    %s%s", ComputeBackendLabel(state.Compute),
               state.ComputeAvailable ? std::string() : Tr("  <- 这个引擎版本不支持!")),
      TrFormat("引擎状态    %s", state.EngineDetail),
  };
  std::string text;
  // The break goes in front of each line but the first, so the text has no trailing break.
  for (const std::string& line : lines) text += (text.empty() ? "" : "\r\n") + line;
  return text;
}

std::string DownloadQuestion(const TModelVariant& variant, const std::string& host) {
  return TrFormat("下载 %s(%s)?", variant.FileName, FormatSize(variant.SizeBytes)) + "\n" + TrFormat("来源：%s", host) +
         "\n\n" + Tr("下载时服务照常工作。下完后按“应用并重启”。");
}

std::string NoNvidiaText() {
  return Tr("这台电脑上没有找到 NVIDIA 显卡;没有它,CUDA 引擎运行不了(改用 CPU 或 Vulkan)。");
}

std::string EnginePackQuestion(const TModelVariant& pack, bool noDevice) {
  return (noDevice ? NoNvidiaText() + "\n\n" : "") + TrFormat("下载 %s?大约 %s。", pack.Display, FormatSize(pack.SizeBytes)) + "\n\n" +
         TrFormat("下载后会解压到 engine/%s/,然后就能在“计算后端”里选它。", pack.Backend);
}

std::string ApplyModelStatus(const std::string& fileName) {
  return fileName.empty() ? Tr("回到自动选模型;正在重启引擎…") : TrFormat("已切换到 %s;正在重启引擎…", fileName);
}

std::string PrimarySourceCaption(const std::string& hostUrl) {
  const std::string host = LowerAscii(UrlHost(hostUrl));
  // Whole host names are compared, after lower-casing: a different subdomain gets the neutral
  // caption.
  const bool official = host == "huggingface.co" || host == "www.huggingface.co";
  return TrFormat(official ? "Hugging Face 官方 %s" : "模型主机 %s", host.empty() ? hostUrl : host);
}

}  // namespace kavro
