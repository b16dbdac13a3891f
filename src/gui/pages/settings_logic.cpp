/*
 * Moves values between the Settings page's plain form and the settings, and builds the texts and
 * selector entries the page shows. For typed and check box values, FindSettingRow looks up the
 * path, and the kind of field found there decides how the value is checked, reset or read. On a
 * save, EditedFields narrows the form to what changed, CheckSettingsForm judges it,
 * ConflictingFields compares it with the settings in force, and ApplySettingsForm writes it. The
 * functions keep no state between calls; the static tables are constant.
 */
#include "pages/settings_logic.h"

#include <set>
#include "i18n/value_texts.h"

#include <algorithm>

#include "http/bind_check.h"
#include "i18n/catalogue.h"
#include "platform/address_list.h"
#include "types/names.h"
#include "types/text.h"

namespace kavro {

namespace {

// Picks the test by the kind of field, and returns an empty string when the value is fine or the
// path has no row. Integer limits are inclusive: with TypedLo 1 and TypedHi 10, "1" and "10" pass
// while "0", "11" and "abc" are refused.
std::string TypedValueFault(const TTypedValue& value) {
  const TSettingRow* row = FindSettingRow(value.Path);
  if (!row) return "";
  const std::string caption = value.Caption.empty() ? value.Path : value.Caption;
  const std::string text = Trim(value.Text);
  if (const auto* field = std::get_if<TIntSetting>(&row->Field)) {
    int number = 0;
    if (!ParseInt(text, number) || number < field->TypedLo || number > field->TypedHi)
      return TrFormat("“%s”要是 %d 到 %d 之间的整数,不能是“%s”", caption, field->TypedLo, field->TypedHi, text);
  } else if (std::holds_alternative<TFloatSetting>(row->Field)) {
    double number = 0;
    if (!ParseFloat(text, number)) return TrFormat("“%s”要是一个数,不能是“%s”", caption, text);
  } else if (value.Path == "server.bind" && !text.empty() && !IsIpAddress(text)) {
    // Only text left after trimming is judged, so an empty bind address passes.
    return TrFormat("“%s”要是一个 IP 地址(0.0.0.0 是所有网卡,127.0.0.1 只有本机),不能是“%s”", caption, text);
  } else if (const auto* list = std::get_if<TListSetting>(&row->Field)) {
    // The only list shown is of addresses and networks.
    TSettings parsed;
    // The text goes through a scratch TSettings, so the address parser gets the entries as they
    // would be stored and the real settings stay out of it. The message names the first rejected
    // entry only.
    ParseTypedSetting(parsed, value.Path, text);
    std::vector<std::string> rejected;
    TAddressList::Parse(list->Of(parsed), &rejected);
    if (!rejected.empty())
      return TrFormat("“%s”要是用逗号隔开的地址或网段(例如 127.0.0.0/8, ::1, 10.1.0.0/16),“%s”不是", caption,
                      rejected.front());
  }
  return "";
}

}  // namespace

// The page keeps pointers to these elements, so the table must stay constant once built. Each Name
// needs a prefix of three characters, because CaptionLabel cuts that many off to name the label.
const std::vector<TShownSetting>& ShownSettings() {
  static const std::vector<TShownSetting> kShown = {
      {"server.autoStart", "启动时开启服务", "FCkAutoStart", spMain},
      {"server.minimizeToTray", "关闭时缩到托盘", "FCkCloseToTray", spMain},
      {"server.port", "端口", "FEdPort", spService},
      {"server.bind", "绑定地址", "FEdBind", spService},
      {"server.rateLimitPerMinute", "每 IP 每分钟(0 不限)", "FEdRateLimit", spService},
      {"server.adminFrom", "管理地址", "FEdAdminFrom", spService},
      {"synthesis.maxTextLength", "最长文字", "FEdMaxText", spSynthesis},
      {"synthesis.queueLimit", "队列上限", "FEdQueueLimit", spSynthesis},
      {"synthesis.timeoutMs", "超时(毫秒)", "FEdTimeout", spSynthesis},
      {"synthesis.speedMode", "变速方式", "FCbSpeedMode", spSynthesis},
      {"cache.enabled", "缓存结果", "FCkCache", spSynthesis},
      {"cache.budgetMB", "上限(MB,0 = 不限)", "FEdCacheCap", spSynthesis},
      {"synthesis.autoDefaultVoice", "没有音色时自动建一个默认音色", "FCkAutoDefault", spSynthesis},
      {"engine.gpuLayers", "GPU 层数", "FEdGpuLayers", spEngine},
      {"engine.threads", "线程", "FEdThreads", spEngine},
      {"engine.temperature", "temperature", "FEdTemperature", spEngine},
      {"engine.topP", "top_p", "FEdTopP", spEngine},
      {"engine.topK", "top_k", "FEdTopK", spEngine},
      {"engine.maxNewTokens", "最多 token", "FEdMaxTokens", spEngine},
      {"engine.extraArgs", "额外参数", "FEdExtraArgs", spExtra},
  };
  return kShown;
}

// Starts from a copy of `current`, so whatever the loop and the three lines after it do not touch
// survives a reset.
TSettings ResetShownSettings(const TSettings& current) {
  // Where the service listens and who may manage it stay, like everything the page does not show.
  static const std::set<std::string> kKept = {"server.port", "server.bind", "server.adminFrom",
                                              "server.rateLimitPerMinute"};
  TSettings defaults;
  TSettings next = current;
  for (const TShownSetting& shown : ShownSettings()) {
    if (kKept.count(shown.Path)) continue;
    const TSettingRow* row = FindSettingRow(shown.Path);
    // A yes/no field is copied directly. Other kinds take the default's text through the same
    // parser as typed input.
    if (const auto* field = row ? std::get_if<TBoolSetting>(&row->Field) : nullptr)
      field->Of(next) = field->Of(defaults);
    else
      ParseTypedSetting(next, shown.Path, TypedSettingText(defaults, shown.Path));
  }
  // The compute back end and the GPU number have no entry in ShownSettings, so the loop cannot
  // reach them.
  next.SpeedMode = defaults.SpeedMode;
  next.Engine.Compute = defaults.Engine.Compute;
  next.Engine.GpuDevice = defaults.Engine.GpuDevice;
  return next;
}

bool CheckedSetting(const TSettings& settings, const std::string& path) {
  const TSettingRow* row = FindSettingRow(path);
  const auto* field = row ? std::get_if<TBoolSetting>(&row->Field) : nullptr;
  if (!field) return false;
  // The accessor gets a copy, because `settings` is const here.
  TSettings copy = settings;
  return field->Of(copy);
}

// Stops at the first fault in form order. Check boxes and selectors are not judged, and a form
// without typed values has no fault.
std::string CheckSettingsForm(const TSettingsForm& form) {
  for (const TTypedValue& value : form.Typed)
    if (std::string fault = TypedValueFault(value); !fault.empty()) return fault;
  return "";
}

bool ApplySettingsForm(const TSettingsForm& form, TSettings& settings) {
  if (!CheckSettingsForm(form).empty()) return false;
  // Works on a copy that replaces `settings` in one step at the end. SpeedMode and Compute are
  // cast as they come, so callers must pass values of those enums; the GPU number is clamped, so
  // 20 becomes 15.
  TSettings next = settings;
  for (const TTypedValue& value : form.Typed) ParseTypedSetting(next, value.Path, value.Text);
  for (const auto& [path, checked] : form.Checked) {
    const TSettingRow* row = FindSettingRow(path);
    if (const auto* field = row ? std::get_if<TBoolSetting>(&row->Field) : nullptr) field->Of(next) = checked;
  }
  if (form.SpeedMode >= 0) next.SpeedMode = static_cast<TTtsSpeedMode>(form.SpeedMode);
  if (form.Compute >= 0) next.Engine.Compute = static_cast<TComputeBackend>(form.Compute);
  if (form.GpuDevice >= 0) next.Engine.GpuDevice = std::clamp(form.GpuDevice, 0, 15);
  settings = std::move(next);
  return true;
}

// `like` decides which fields appear and in what order, so both forms line up index by index;
// FollowElsewhere relies on that. Without a GPU selection in `like` the result has none either,
// and the two do not differ there.
TSettingsForm FormOf(const TSettings& settings, const TSettingsForm& like) {
  TSettingsForm form;
  for (const TTypedValue& value : like.Typed) form.Typed.push_back({value.Path, TypedSettingText(settings, value.Path), value.Caption});
  for (const auto& [path, checked] : like.Checked) form.Checked.emplace_back(path, CheckedSetting(settings, path));
  form.SpeedMode = static_cast<int>(settings.SpeedMode);
  form.Compute = static_cast<int>(settings.Engine.Compute);
  form.GpuDevice = like.GpuDevice >= 0 ? settings.Engine.GpuDevice : -1;
  return form;
}

TSettingsForm EditedFields(const TSettingsForm& form, const TSettingsForm& shown) {
  TSettingsForm edited;
  for (const TTypedValue& value : form.Typed) {
    // Texts are compared trimmed: " 8080" against "8080" is no edit. A path that `shown` lacks
    // counts as edited.
    const auto was = std::find_if(shown.Typed.begin(), shown.Typed.end(), [&](const TTypedValue& v) { return v.Path == value.Path; });
    if (was == shown.Typed.end() || Trim(was->Text) != Trim(value.Text)) edited.Typed.push_back(value);
  }
  // Entries are compared as pairs of path and state, so a box whose state changed is not found in
  // `shown` and is kept.
  for (const auto& entry : form.Checked)
    if (std::find(shown.Checked.begin(), shown.Checked.end(), entry) == shown.Checked.end()) edited.Checked.push_back(entry);
  edited.SpeedMode = form.SpeedMode != shown.SpeedMode ? form.SpeedMode : -1;
  edited.Compute = form.Compute != shown.Compute ? form.Compute : -1;
  edited.GpuDevice = form.GpuDevice != shown.GpuDevice ? form.GpuDevice : -1;
  return edited;
}

// Compares `shown` with `now`; `edited` only says which fields to look at. Shown 8080, now 9090
// and edited to 7070 is a conflict, and so is edited to 9090. If `now` is still 8080, there is
// none.
std::vector<std::string> ConflictingFields(const TSettingsForm& edited, const TSettingsForm& shown, const TSettingsForm& now) {
  std::vector<std::string> paths;
  const auto text = [](const TSettingsForm& form, const std::string& path) {
    for (const TTypedValue& v : form.Typed)
      if (v.Path == path) return Trim(v.Text);
    return std::string();
  };
  const auto checked = [](const TSettingsForm& form, const std::string& path) {
    for (const auto& [p, on] : form.Checked)
      if (p == path) return on;
    return false;
  };
  for (const TTypedValue& value : edited.Typed)
    if (text(shown, value.Path) != text(now, value.Path)) paths.push_back(value.Path);
  for (const auto& [path, on] : edited.Checked)
    if (checked(shown, path) != checked(now, path)) paths.push_back(path);
  // Selectors have no path in the form, so they are reported under these fixed ones. The page's
  // save compares with the same strings when it drops a declined value.
  if (edited.SpeedMode >= 0 && shown.SpeedMode != now.SpeedMode) paths.push_back("synthesis.speedMode");
  if (edited.Compute >= 0 && shown.Compute != now.Compute) paths.push_back("engine.compute");
  if (edited.GpuDevice >= 0 && shown.GpuDevice != now.GpuDevice) paths.push_back("engine.gpuDevice");
  return paths;
}

// Rows match `keys` index by index, which FillKeys needs. The page also compares rows to notice
// changed keys, so a property left out of the text changes without the list being refilled.
std::vector<std::string> KeyRows(const std::vector<TApiKey>& keys) {
  std::vector<std::string> rows;
  for (const TApiKey& key : keys) {
    std::string row = TrFormat("%s —— 权限:%s", key.Name, ScopeNames(key.Scopes));
    if (!key.Limits.Zones.empty()) {
      std::string zones;
      for (const std::string& zone : key.Limits.Zones) zones += (zones.empty() ? "" : ", ") + zone;
      row += TrFormat(" · 只发布到:%s", zones);
    }
    if (key.Limits.NormalOnly) row += Tr(" · 只发布 normal");
    rows.push_back(std::move(row));
  }
  return rows;
}

// A problem is tested before the connection, so a connected library with a problem shows the
// problem and not its version.
std::string LibraryStateText(const TLibraryState& state) {
  if (!state.Shared) return TrFormat("音色库:本机文件(%s)", state.Location);
  if (!state.Problem.empty()) return TrFormat("共享音色库:%s · %s", state.Location, state.Problem);
  if (state.Connected)
    return TrFormat("共享音色库:%s · 已连接 · 版本 %d", state.Location, static_cast<long long>(state.Version));
  return TrFormat("共享音色库:%s · 连不上(%s)· 先用本机的副本,改动要等连上", state.Location, state.Error);
}

std::string AdvancedCaption(bool shown) { return shown ? Tr("收起高级选项") : Tr("高级…"); }

std::vector<TValueEntry> ComputeEntries(bool (*available)(TComputeBackend)) {
  std::vector<TValueEntry> entries;
  // A back end the build lacks is marked but still listed. Each entry carries the enum's number,
  // so its position does not matter; `available` is not asked about cbAuto.
  for (TComputeBackend backend : {cbAuto, cbCpu, cbCuda, cbVulkan}) {
    std::string text = ComputeBackendLabel(backend);
    if (backend != cbAuto && !available(backend)) text += Tr(" —— 这个引擎版本里没有");
    entries.push_back({std::move(text), int(backend)});
  }
  return entries;
}

bool GpuSelectable(TComputeBackend backend) { return backend == cbCuda || backend == cbVulkan; }

// Known devices are listed whatever `probed` says, each with its own Index as value. With no
// devices, cbCuda and a finished probe give the single "not found" entry with value 0, while
// cbAuto gives GPU #0 to GPU #3.
std::vector<TValueEntry> GpuEntries(TComputeBackend backend, const TGpuDevices& devices, bool probed) {
  std::vector<TValueEntry> entries;
  for (const TGpuDevice& device : devices) entries.push_back({device.Display(), device.Index});
  if (!entries.empty()) return entries;
  if (probed && GpuSelectable(backend)) return {{Tr("没有找到可用的 GPU"), 0}};
  for (int i = 0; i < 4; ++i) entries.push_back({TrFormat("GPU #%d", i), i});
  return entries;
}

// `published` matters only while the pack is not installed.
std::string EnginePackCaption(const TModelVariant& pack, bool installed, bool published) {
  const std::string backend = UpperAscii(pack.Backend), size = FormatSize(pack.SizeBytes);
  if (installed) return TrFormat("重新下载 %s 引擎(%s)", backend, size);
  return published ? TrFormat("获取 %s 引擎(%s)", backend, size) : TrFormat("怎样编译 %s 引擎", backend);
}

// Failure is tested first, so the version fields are not used after a failed check.
TUpdateStatus UpdateStatus(const TUpdateInfo& info) {
  if (!info.Ok) return {Tr("无法检查:") + info.Error, false};
  if (info.Newer) return {TrFormat("有新版本 %s —— 看链接", info.Latest), true};
  return {TrFormat("已是最新(%s)", info.Current), false};
}

}  // namespace kavro
