/*
 * Turns values into display text through Tr, and checks request values. The labels build on one
 * another: a binding key's label joins the language and gender labels, and the engine line
 * includes the back end's. The checks return silently for a good value and raise ecBadRequest
 * otherwise.
 */
#include "i18n/value_texts.h"

#include "i18n/catalogue.h"
#include "types/text.h"

namespace kavro {

std::string LanguageNativeName(std::string_view text) {
  const std::string code = NormalizeLanguage(text);
  if (code.empty()) return Tr("自动");
  const char* own = LanguageOwnName(code);
  // A code without a name of its own is shown as the code itself.
  return own ? own : code;
}

std::string LanguageLabel(std::string_view text) {
  const std::string code = NormalizeLanguage(text);
  if (code.empty()) return Tr("自动") + " (auto)";
  return LanguageNativeName(code) + " (" + code + ")";
}

std::string BindingKeyLabel(const std::string& key) {
  // The number of parts decides the form: "en:female" has two, so it has no leading code to show.
  const std::vector<std::string> parts = SplitText(key, ':');
  if (parts.size() == 3) return parts[0] + " · " + LanguageLabel(parts[1]) + " · " + GenderLabel(ParseGender(parts[2]));
  if (parts.size() == 2) return LanguageLabel(parts[0]) + " · " + GenderLabel(ParseGender(parts[1]));
  return key;
}

std::string GenderLabel(TTtsGender gender) {
  switch (gender) {
    case tgFemale: return Tr("女声");
    case tgMale: return Tr("男声");
    default: return Tr("默认");
  }
}

std::string ComputeBackendLabel(TComputeBackend backend) {
  switch (backend) {
    case cbCpu: return Tr("CPU(哪里都能跑,最慢)");
    case cbCuda: return Tr("CUDA(NVIDIA 显卡)");
    case cbVulkan: return Tr("Vulkan(AMD/NVIDIA/核显)");
    default: return Tr("自动(通用版本,CPU)");
  }
}

std::string SpeedModeLabel(TTtsSpeedMode mode) {
  switch (mode) {
    case smLocalStretch: return Tr("本地变速不变调(WSOLA)");
    case smLocalResample: return Tr("本地重采样(音调也会变)");
    default: return Tr("引擎原生语速");
  }
}

std::string EngineOptionsLabel(const TEngineOptions& options) {
  return TrFormat("本地 s2.cpp · %s · 温度 %.2f / top_p %.2f / top_k %d", ComputeBackendLabel(options.Compute),
                  options.Temperature, options.TopP, options.TopK);
}

void CheckSampleRate(int rate) {
  // 0 is let through before the range test; both bounds are accepted.
  if (rate != 0 && (rate < kMinSampleRate || rate > kMaxSampleRate))
    ETtsError::Raise_(ecBadRequest, TrFormat("采样率 %d 不受支持:请用 0(引擎自己的采样率)或 %d-%d Hz", rate,
                                             kMinSampleRate, kMaxSampleRate));
}

void CheckAirlineCode(std::string_view airline) {
  for (const char c : Trim(airline))
    if (c == ':' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      ETtsError::Raise_(ecBadRequest,
                        TrFormat("航空公司代码“%s”不能含有冒号、空白或控制字符", ValidUtf8(airline)));
}

}  // namespace kavro
