#include "pages/settings_logic.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "types/names.h"
#include "types/text.h"

namespace kavro {

bool ApplySettingsForm(const TSettingsForm& form, TSettings& settings) {
  TSettings next = settings;
  for (const auto& [path, text] : form.Typed) {
    if (path == "server.port") {
      int port = -1;
      if (!ParseInt(Trim(text), port) || port < 1 || port > 65535) return false;
    }
    ParseTypedSetting(next, path, text);
  }
  next.AutoStartServer = form.AutoStart;
  next.MinimizeToTray = form.CloseToTray;
  next.CacheEnabled = form.CacheEnabled;
  next.AutoCreateDefaultVoice = form.AutoDefaultVoice;
  next.SpeedMode = static_cast<TTtsSpeedMode>(std::max(form.SpeedMode, 0));
  next.Engine.Compute = static_cast<TComputeBackend>(std::max(form.Compute, 0));
  if (form.GpuDevice >= 0) next.Engine.GpuDevice = std::clamp(form.GpuDevice, 0, 15);
  settings = std::move(next);
  return true;
}

std::string AdvancedCaption(bool shown) { return shown ? Tr("收起高级选项") : Tr("高级…"); }

std::vector<std::string> ComputeEntries(bool (*available)(TComputeBackend)) {
  std::vector<std::string> entries;
  for (TComputeBackend backend : {cbAuto, cbCpu, cbCuda, cbVulkan}) {
    std::string entry = ComputeBackendLabel(backend);
    if (backend != cbAuto && !available(backend)) entry += Tr(" —— 这个引擎版本里没有");
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool GpuSelectable(TComputeBackend backend) { return backend == cbCuda || backend == cbVulkan; }

std::vector<TGpuEntry> GpuEntries(TComputeBackend backend, const TGpuDevices& devices, bool probed) {
  std::vector<TGpuEntry> entries;
  for (const TGpuDevice& device : devices) entries.push_back({device.Display(), device.Index});
  if (!entries.empty()) return entries;
  if (probed && GpuSelectable(backend)) return {{Tr("没有找到可用的 GPU"), 0}};
  for (int i = 0; i < 4; ++i) entries.push_back({TrFormat("GPU #%d", i), i});
  return entries;
}

std::string EnginePackCaption(const TModelVariant& pack, bool installed) {
  const std::string backend = UpperAscii(pack.Backend), size = FormatSize(pack.SizeBytes);
  return installed ? TrFormat("重新下载 %s 引擎(%s)", backend, size) : TrFormat("获取 %s 引擎(%s)", backend, size);
}

TUpdateStatus UpdateStatus(const TUpdateInfo& info) {
  if (!info.Ok) return {Tr("无法检查:") + info.Error, false};
  if (info.Newer) return {TrFormat("有新版本 %s —— 看链接", info.Latest), true};
  return {TrFormat("已是最新(%s)", info.Current), false};
}

}  // namespace kavro
