/*
 * Clips are recognised by their first bytes, and MP3 and Ogg are decoded by functions looked up in
 * a library at run time. The free functions go through one shared decoder, which binds the library
 * at the first need. Either all three library functions are bound or none is. A decode starts by
 * emptying the caller's buffer and fills it only on success. Ogg failures also carry a status,
 * which OggStatusText turns into words for the user.
 */
#include "audio/audio_decoder.h"

#include <algorithm>
#include <cstring>

#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/dynamic_library.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace kavro {
namespace {

const char* const kSource = "audio";

bool StartsWithBytes(const TBytes& bytes, const char* tag) {
  const std::size_t n = std::strlen(tag);
  return bytes.size() >= n && std::memcmp(bytes.data(), tag, n) == 0;
}

}  // namespace

TAudioDecoder::TAudioDecoder(std::string libraryPath) : FPath(std::move(libraryPath)) {}

TAudioDecoder::~TAudioDecoder() { CloseLibrary(FHandle); }

TAudioDecoder& TAudioDecoder::Shared() {
  // Constructing the shared decoder only stores the path; the library itself is opened later, by
  // Available().
  static TAudioDecoder decoder(ProgramFile("libkavro_audio.so"));
  return decoder;
}

bool TAudioDecoder::Available() {
  // Threads that arrive during the first call wait here until Bind has finished, so none of them
  // reads half-set pointers. A failed binding is not tried again.
  std::call_once(FBindOnce, [this] { Bind(); });
  return FMp3 && FOgg && FFree;
}

void TAudioDecoder::Bind() {
  if (!FileExists(FPath)) {
    TAppLog::Warn(kSource, "libkavro_audio.so not found: single MP3 clips pass through to the engine, ogg is unavailable");
    return;
  }
  std::string error;
  FHandle = OpenLibrary(FPath, error);
  if (FHandle) {
    FMp3 = reinterpret_cast<TDecodeFn>(LibrarySymbol(FHandle, "kavro_mp3_decode"));
    FOgg = reinterpret_cast<TDecodeFn>(LibrarySymbol(FHandle, "kavro_ogg_decode"));
    FFree = reinterpret_cast<TFreeFn>(LibrarySymbol(FHandle, "kavro_audio_free"));
    if (!FMp3 || !FOgg || !FFree) error = "an export is missing";
  }
  if (!FMp3 || !FOgg || !FFree) {
    // A partial set is dropped whole: a decoder without the matching free function could not give
    // its blocks back. The handle itself stays open until the destructor.
    FMp3 = FOgg = nullptr;
    FFree = nullptr;
    TAppLog::WarnFmt(kSource,
                     "cannot load libkavro_audio.so (%s): multi-clip MP3 merging and ogg reference audio are unavailable",
                     error);
  }
}

// The library allocates the block, so after the copy it is released with the library's own
// function. Status 1 is success, but without samples or a rate the result is still false;
// DecodeOgg then sees status 1 and reports osBroken.
bool TAudioDecoder::Decode(TDecodeFn fn, const TBytes& bytes, TPcmBuffer& pcm, std::int32_t& status) {
  pcm = TPcmBuffer{};
  status = 0;
  float* block = nullptr;
  std::int64_t count = 0;
  std::int32_t rate = 0;
  try {
    status = fn(bytes.data(), static_cast<std::int64_t>(bytes.size()), &block, &count, &rate);
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(kSource, "decoder crashed: %s", e.what());
    return false;
  }
  if (status != 1) return false;
  if (block && count > 0 && rate > 0) {
    pcm.SampleRate = rate;
    pcm.Data.assign(block, block + count);
    FFree(block);
    return true;
  }
  FFree(block);
  return false;
}

bool TAudioDecoder::DecodeMp3(const TBytes& bytes, TPcmBuffer& pcm) {
  pcm = TPcmBuffer{};
  if (bytes.empty() || !Available()) return false;
  std::int32_t status = 0;
  return Decode(FMp3, bytes, pcm, status);
}

TOggStatus TAudioDecoder::DecodeOgg(const TBytes& bytes, TPcmBuffer& pcm) {
  pcm = TPcmBuffer{};
  if (bytes.empty()) return osBroken;
  // The signature is tested before the library, so a clip of another kind gets osNotOgg even where
  // no decoder is installed.
  if (!LooksLikeOgg(bytes)) return osNotOgg;
  if (!Available()) return osNoDecoder;
  std::int32_t status = 0;
  if (Decode(FOgg, bytes, pcm, status)) return osOk;
  return status == -2 ? osOpus : osBroken;
}

bool AudioDecoderAvailable() { return TAudioDecoder::Shared().Available(); }
bool DecodeMp3(const TBytes& bytes, TPcmBuffer& pcm) { return TAudioDecoder::Shared().DecodeMp3(bytes, pcm); }
TOggStatus DecodeOgg(const TBytes& bytes, TPcmBuffer& pcm) { return TAudioDecoder::Shared().DecodeOgg(bytes, pcm); }

std::string OggStatusText(TOggStatus status) {
  switch (status) {
    case osOk: return "";
    case osNoDecoder:
      return Tr("libkavro_audio.so 不在程序旁边,所以无法解码 ogg - ") + Tr("引擎本身也不接受 ogg;请改用 WAV 或 MP3。");
    case osNotOgg: return Tr("这不是 ogg 文件。");
    case osOpus:
      return Tr("这是 .ogg 里装的 Opus。Opus 和 Vorbis 是两种不同的编码,这里只支持 Vorbis;") +
             Tr("请用别的工具转成 WAV / MP3 / Ogg Vorbis 再试。");
    default: return Tr("无法解码这个 ogg(文件可能不完整或已损坏)。");
  }
}

bool LooksLikeMp3(const TBytes& bytes) {
  if (bytes.size() < 4) return false;
  if (StartsWithBytes(bytes, "ID3")) return true;
  // Looks for an MPEG frame sync, eleven set bits: 0xFF, then a byte of at least 0xE0. Stopping at
  // size - 2 keeps `i + 1` in range: a 4-byte clip is tested at positions 0 and 1.
  const std::size_t positions = std::min<std::size_t>(bytes.size() - 2, 8192);
  for (std::size_t i = 0; i < positions; ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] >= 0xE0) return true;
  return false;
}

bool LooksLikeOgg(const TBytes& bytes) { return bytes.size() >= 4 && StartsWithBytes(bytes, "OggS"); }

// The order matters, since the MP3 test accepts a sync pattern anywhere in its range. Two 0xFF
// bytes, a 16-bit sample of -1 in a WAV, would already pass for MP3.
TAudioKind SniffAudio(const TBytes& bytes) {
  if (bytes.size() >= 4 && StartsWithBytes(bytes, "RIFF")) return akWav;
  if (LooksLikeOgg(bytes)) return akOgg;
  if (LooksLikeMp3(bytes)) return akMp3;
  return akUnknown;
}

bool EngineAcceptsAudio(const TBytes& bytes) {
  // A RIFF shorter than its own header is nothing the engine can read.
  const TAudioKind kind = SniffAudio(bytes);
  return (kind == akWav && bytes.size() >= 12) || kind == akMp3;
}

}  // namespace kavro
