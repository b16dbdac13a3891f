/*
 * Turns the sound files of one folder into PCM and synthesises three bell patterns that are
 * written there as WAV files. Listing and loading both rescan the folder on each call, then get
 * their audio through one decoding step that remembers its result by path until the file's size or
 * modification time changes. Generated chimes are served only as files, so WriteBuiltIns has to
 * run before a fresh folder can offer them. The lock covers just the remembered results.
 */
#include "announce/chime_library.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "audio/audio_decoder.h"
#include "audio/pcm_dsp.h"
#include "audio/wav.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/durable_file.h"
#include "platform/files.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
const char* const kSource = "chimes";
constexpr int kBuiltInRate = 48000;
constexpr int kMaxChimeMs = 30000;  // longer files are music, not chimes, and stay out of memory

// One struck note: when it starts and its fundamental.
struct TNote {
  double StartS;
  double Hz;
};

// Pitches of the usual public-address patterns.
constexpr double kG4 = 392.00, kC5 = 523.25, kE5 = 659.25, kG5 = 783.99;

// Keep the notes of a pattern in order of start: MakeBuiltIn sizes its buffer from the last one.
const std::map<std::string, std::vector<TNote>>& Patterns() {
  static const std::map<std::string, std::vector<TNote>> patterns{
      {"two-note", {{0.0, kE5}, {0.65, kC5}}},
      {"four-note", {{0.0, kG4}, {0.4, kC5}, {0.8, kE5}, {1.2, kG5}}},
      {"four-note-down", {{0.0, kG5}, {0.4, kE5}, {0.8, kC5}, {1.2, kG4}}},
  };
  return patterns;
}

// A bell-like strike: a few partials, each dying away faster than the one below it,
// after a 4 ms raised-cosine attack.
void AddNote(std::vector<float>& out, int rate, const TNote& note, double lengthS) {
  static const struct {
    double Ratio, Level, DecayS;
  } partials[] = {{1.0, 1.0, 0.55}, {2.0, 0.3, 0.3}, {3.0, 0.12, 0.2}, {4.2, 0.05, 0.12}};
  const auto first = static_cast<std::size_t>(note.StartS * rate);
  const auto count = static_cast<std::size_t>(lengthS * rate);
  // Adds to what is there, since notes overlap: the first of "two-note" rings for 1.6 s while the
  // second starts at 0.65 s. The bound on `out` absorbs rounding at the end.
  for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double attack = t < 0.004 ? 0.5 - 0.5 * std::cos(std::numbers::pi * t / 0.004) : 1.0;
    double sample = 0;
    for (const auto& p : partials)
      sample += p.Level * std::exp(-t / p.DecayS) * std::sin(2 * std::numbers::pi * note.Hz * p.Ratio * t);
    out[first + i] += static_cast<float>(attack * sample);
  }
}

std::string LowerStem(const fs::path& path) { return LowerAscii(path.stem().string()); }

// The extension only decides whether a file is listed; Decode picks the decoder from the bytes, so
// an MP3 named .wav still plays.
bool IsChimeFile(const fs::path& path) {
  const std::string ext = LowerAscii(path.extension().string());
  return ext == ".wav" || ext == ".mp3" || ext == ".ogg" || ext == ".oga";
}

// Size and modification time: a file replaced in place gets a new version.
std::string FileVersion(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  const auto time = fs::last_write_time(path, error);
  return fmt::format("{}:{}", error ? 0 : size, time.time_since_epoch().count());
}

}  // namespace

TChimeLibrary::TChimeLibrary(std::string folder, TAudioDecoder* decoder)
    : FFolder(std::move(folder)), FDecoder(decoder ? *decoder : TAudioDecoder::Shared()) {}

std::vector<std::string> TChimeLibrary::BuiltInNames() {
  std::vector<std::string> names;
  for (const auto& [name, notes] : Patterns()) names.push_back(name);
  return names;
}

TPcmBuffer TChimeLibrary::MakeBuiltIn(const std::string& name, int sampleRate) {
  const auto pattern = Patterns().find(name);
  if (pattern == Patterns().end()) return {};
  constexpr double kRingS = 1.6;  // how long the last note rings
  TPcmBuffer pcm;
  pcm.SampleRate = sampleRate;
  // For "two-note" at 48000 Hz this is (0.65 + 1.6) * 48000, about 108000 samples.
  pcm.Data.assign(static_cast<std::size_t>((pattern->second.back().StartS + kRingS) * sampleRate), 0.0f);
  for (const TNote& note : pattern->second) AddNote(pcm.Data, sampleRate, note, kRingS);
  ScalePeakTo(pcm, 0.5f);
  // After 1.6 s the fundamental is still at exp(-1.6 / 0.55), about 5%, so the cut end needs a
  // fade to avoid a click.
  FadeEdges(pcm, 20);
  return pcm;
}

void TChimeLibrary::WriteBuiltIns() {
  try {
    CreateDirectories(FFolder);
    for (const std::string& name : BuiltInNames()) {
      const std::string path = (fs::path(FFolder) / (name + ".wav")).string();
      // An operator's own version under a built-in name is kept, while a deleted built-in comes
      // back at the next call.
      if (PathExists(path)) continue;
      TDurableFile::WriteNow(path, BytesView(PcmToWav(MakeBuiltIn(name, kBuiltInRate))));
    }
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "cannot write the built-in chimes to %s: %s", FFolder, e.what());
  }
}

std::map<std::string, std::string> TChimeLibrary::Files() const {
  std::vector<std::string> paths;
  std::error_code error;
  // With the error code, a missing folder gives no entries instead of an exception.
  for (const auto& entry : fs::directory_iterator(FFolder, error)) {
    if (!entry.is_regular_file(error) || !IsChimeFile(entry.path())) continue;
    if (entry.path().filename().string().find(TDurableFile::kTempMarker) != std::string::npos) continue;
    paths.push_back(entry.path().string());
  }
  // Two files with one name in different letter case or extension: the first in path order serves.
  std::sort(paths.begin(), paths.end());
  std::map<std::string, std::string> files;
  // emplace keeps the entry already there: of Bell.wav and bell.mp3, both "bell", the capital
  // sorts first and serves.
  for (const std::string& path : paths) files.emplace(LowerStem(path), path);
  return files;
}

TChimeLibrary::TDecoded TChimeLibrary::Decode(const std::string& path) {
  // Taken before the bytes are read: if the file is replaced meanwhile, the result carries the old
  // version and the next call decodes again.
  const std::string version = FileVersion(path);
  {
    // Released before reading and decoding, so a slow file holds up nobody; two threads may decode
    // the same file, and the later store stays.
    std::lock_guard lock(FLock);
    const auto found = FDecoded.find(path);
    if (found != FDecoded.end() && found->second.Version == version) return found->second;
  }
  TDecoded decoded{version, {}, {}};
  TBytes bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::exception& e) {
    decoded.Error = e.what();
  }
  bool ok = false;
  // A failed read skips the decoders and keeps its own error text.
  const TAudioKind kind = decoded.Error.empty() ? SniffAudio(bytes) : akUnknown;
  if (kind == akWav) {
    ok = ParseWav(bytes, decoded.Pcm);
  } else if (kind == akOgg) {
    const TOggStatus status = FDecoder.DecodeOgg(bytes, decoded.Pcm);
    ok = status == osOk;
    if (!ok) decoded.Error = OggStatusText(status);
  } else if (kind == akMp3) {
    ok = FDecoder.DecodeMp3(bytes, decoded.Pcm);
  }
  if (!ok || decoded.Pcm.IsEmpty() || decoded.Pcm.SampleRate <= 0) {
    // Load tells an unusable file by empty audio alone, so partial output must go.
    decoded.Pcm = {};
    if (decoded.Error.empty()) decoded.Error = Tr("无法解码这个音频文件(支持 WAV、MP3、Ogg Vorbis)");
  } else if (decoded.Pcm.DurationMs() > kMaxChimeMs) {
    decoded.Pcm = {};
    decoded.Error = TrFormat("提示音最长 %d 秒", kMaxChimeMs / 1000);
  }
  std::lock_guard lock(FLock);
  // Failures are remembered too, so a broken file is not decoded again until it changes.
  FDecoded[path] = decoded;
  return decoded;
}

std::vector<TChimeInfo> TChimeLibrary::List() {
  const auto builtIn = BuiltInNames();
  std::vector<TChimeInfo> chimes;
  for (const auto& [name, path] : Files()) {
    const TDecoded decoded = Decode(path);
    chimes.push_back({name, fs::path(path).filename().string(),
                      std::find(builtIn.begin(), builtIn.end(), name) != builtIn.end(), decoded.Pcm.DurationMs(),
                      decoded.Pcm.SampleRate, decoded.Error});
  }
  return chimes;
}

TChimeAudio TChimeLibrary::Load(const std::string& name, int sampleRate) {
  const auto files = Files();
  const auto found = files.find(LowerAscii(Trim(name)));
  if (found == files.end()) ETtsError::Raise_(ecNotFound, Tr("没有这个提示音:") + name);
  // A copy, so resampling below leaves the remembered audio at the file's own rate.
  TDecoded decoded = Decode(found->second);
  if (decoded.Pcm.IsEmpty()) ETtsError::Raise_(ecBadAudio, TrFormat("提示音“%s”用不了:%s", name, decoded.Error));
  if (sampleRate > 0 && decoded.Pcm.SampleRate != sampleRate) decoded.Pcm = Resample(decoded.Pcm, sampleRate);
  // The version does not include the rate; a key built from it must carry the rate separately.
  return {std::move(decoded.Pcm), found->first + "@" + decoded.Version};
}

}  // namespace kavro
