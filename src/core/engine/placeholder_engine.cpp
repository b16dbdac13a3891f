/*
 * Turns text into a sound with the rhythm of speech. SegmentText maps letters and digits to voiced
 * or noisy segments and pause marks and blanks to silence; Synthesize first adds up the segment
 * lengths, then fills one buffer segment by segment. The seed sets both the speaker's pitch and
 * the start of the noise sequence, and no state is kept between calls.
 */
#include "engine/placeholder_engine.h"

#include "config/app_config.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <unicode/uchar.h>

#include "audio/pcm_dsp.h"
#include "i18n/catalogue.h"

namespace kavro {
namespace {

struct TVowel {
  double F[3];
};
// Each row holds three frequencies in Hz, which Synthesize adds up as sines; SegmentText picks the
// row with c % 5, so the row count and that modulus must stay equal.
constexpr TVowel kVowels[5] = {
    {{730, 1090, 2440}}, {{270, 2290, 3010}}, {{300, 870, 2240}}, {{530, 1840, 2480}}, {{570, 840, 2410}},
};
constexpr double kFormantWeights[3] = {1.0, 0.55, 0.3};
constexpr double kTwoPi = 2.0 * std::numbers::pi;

bool IsPauseMark(char32_t c) {
  switch (c) {
    case U'!': case U',': case U'.': case U':': case U';': case U'?':
    case 0x3001: case 0x3002: case 0xFF01: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

bool IsLetterOrDigit(char32_t c) {
  // Ideographs count as U_OTHER_LETTER and so sound; combining marks fall to the default and yield
  // no segment.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER: case U_DECIMAL_DIGIT_NUMBER:
      return true;
    default:
      return false;
  }
}

bool IsFricativeLetter(char32_t c) {
  switch (c) {
    case U'C': case U'F': case U'H': case U'S': case U'X': case U'Z':
    case U'c': case U'f': case U'h': case U's': case U'x': case U'z':
      return true;
    default:
      return false;
  }
}

double BasePitch(TTtsGender gender) {
  switch (gender) {
    case tgFemale: return 205.0;
    case tgMale: return 112.0;
    default: return 155.0;
  }
}

}  // namespace

std::vector<TSegment> SegmentText(std::string_view text) {
  std::vector<TSegment> segments;
  bool inBrackets = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = NextCodePoint(text, pos);
    // Brackets do not nest: the first ']' ends the skipping, and a '[' that is never closed
    // silences the rest of the text.
    if (c == U'[') { inBrackets = true; continue; }
    if (c == U']') { inBrackets = false; continue; }
    if (inBrackets) continue;
    if (IsPauseMark(c)) {
      segments.push_back({skPause, 220, 0, 1.0f});
    } else if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      segments.push_back({skPause, 70, 0, 1.0f});
    } else if (IsLetterOrDigit(c)) {
      // For 'a' (97) this gives a voiced segment of 80 ms, vowel row 2 and stress 0.75 + 1 * 0.25
      // / 3 = 0.83; code points above 0x2E80, such as ideographs, last 170 ms.
      segments.push_back({IsFricativeLetter(c) ? skFricative : skVoiced, c > 0x2E80 ? 170 : 80,
                          static_cast<int>(c % 5), static_cast<float>(0.75 + (c & 3) * 0.25 / 3.0)});
    }
  }
  segments.push_back({skPause, 120, 0, 1.0f});
  return segments;
}

TEngineHealth TPlaceholderEngine::CheckHealth() {
  TEngineHealth health;
  health.Ready = true;
  health.Backend = Tr("占位波形");
  health.Detail = TrFormat("%s 里还没有模型;现在是能听见的假声音,只用来证明整条链路能通", TAppConfig::ExeDir());
  health.ProbedAt = NowLocal();
  return health;
}

TPcmBuffer TPlaceholderEngine::Synthesize(const TS2Params& params, const TVoiceHint& hint) {
  TPcmBuffer pcm;
  pcm.SampleRate = kSampleRate;
  if (Trim(params.Text).empty()) return pcm;

  const std::vector<TSegment> segments = SegmentText(params.Text);
  std::uint32_t state = static_cast<std::uint32_t>(hint.Seed) * 0x9E3779B1u + 1u;
  // Bits 16 to 23 scale the base pitch by 0.85 to 1.15: seed 0 makes state 1, hence 0.85, or
  // 174.25 Hz for a female voice.
  const double f0 = BasePitch(hint.Gender) * (0.85 + ((state >> 16) & 255) * 0.3 / 255.0);

  std::vector<std::size_t> lengths;
  std::size_t total = 0;
  for (const auto& seg : segments) {
    lengths.push_back(static_cast<std::size_t>(RoundEven(kSampleRate * seg.DurationMs / 1000.0)));
    total += lengths.back();
  }
  pcm.Data.assign(total, 0.0f);

  const std::size_t count = segments.size();
  std::size_t p = 0;
  float phase = 0.0f;
  for (std::size_t k = 0; k < count; ++k) {
    const TSegment& seg = segments[k];
    const std::size_t n = lengths[k];
    // Pitch falls by 18 % over the text, so three segments get factors 1.0, 0.91 and 0.82; the max
    // avoids dividing by zero for a lone segment.
    const double pitch = f0 * (1.0 - static_cast<double>(k) / std::max<std::size_t>(1, count - 1) * 0.18);
    for (std::size_t j = 0; j < n; ++j, ++p) {
      const double o = static_cast<double>(j) / static_cast<double>(n);
      // Fades each segment in over its first twelfth and out over its last eighth, so neighbours
      // join without clicks: 294 and 441 samples of an 80 ms segment's 3528.
      const double e = std::min({1.0, o * 12.0, (1.0 - o) * 8.0});
      if (seg.Kind == skFricative) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>((state >> 8) & 65535) - 32768.0) / 32768.0;
        pcm.Data[p] = static_cast<float>(noise * 0.18 * e * seg.Stress);
      } else if (seg.Kind == skVoiced) {
        // The phase runs on across segments, so a change of pitch bends the wave instead of making
        // it jump.
        phase = static_cast<float>(phase + pitch * kTwoPi / kSampleRate);
        if (phase > kTwoPi) phase = static_cast<float>(phase - kTwoPi);
        double sum = 0;
        for (int f = 0; f < 3; ++f)
          sum += kFormantWeights[f] * std::sin(kTwoPi * kVowels[seg.Vowel].F[f] * static_cast<double>(p) / kSampleRate);
        const float s = static_cast<float>(sum);
        const double glottal = std::max(0.0, std::sin(static_cast<double>(phase))) * 0.65 + 0.35;
        // The weighted sines reach at most 1.85, so 0.22 keeps voiced samples within about 0.41.
        pcm.Data[p] = static_cast<float>(s * glottal * 0.22 * e * seg.Stress);
      }
    }
  }
  FadeEdges(pcm, 10);
  return pcm;
}

}  // namespace kavro
