#pragma once
// The chimes an announcement can start or end with: the files in the data folder's
// "chimes" folder (WAV, MP3, Ogg Vorbis), named by their file name without extension.
// A few built-in chimes are made here from synthesised tones and written there when
// missing; operators add their own files beside them.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "types/tts_types.h"

namespace kavro {

struct TChimeInfo {
  std::string Name;  // the file name without extension
  std::string File;
  bool BuiltIn = false;
  int DurationMs = 0;
  int SampleRate = 0;
  std::string Error;  // why the file cannot be used; empty when it can
};

// One chime's audio and what identifies this version of its file.
struct TChimeAudio {
  TPcmBuffer Pcm;
  std::string Version;
};

class TAudioDecoder;

class TChimeLibrary {
 public:
  // MP3 and Ogg files are decoded by `decoder` (the process's shared one unless a test
  // brings its own).
  explicit TChimeLibrary(std::string folder, TAudioDecoder* decoder = nullptr);

  // Writes the built-in chimes that are not in the folder; a disk that refuses is logged.
  void WriteBuiltIns();
  // Every chime file in the folder, by name.
  std::vector<TChimeInfo> List();
  // The chime at `sampleRate`; raises ETtsError (not found, or a file that cannot be decoded).
  TChimeAudio Load(const std::string& name, int sampleRate);
  const std::string& Folder() const { return FFolder; }

  // The built-in chimes: their names and their audio, made at `sampleRate`.
  static std::vector<std::string> BuiltInNames();
  static TPcmBuffer MakeBuiltIn(const std::string& name, int sampleRate);

 private:
  struct TDecoded {
    std::string Version;
    TPcmBuffer Pcm;  // at the file's own rate; empty when it could not be decoded
    std::string Error;
  };
  // The chime files in the folder: name -> file path.
  std::map<std::string, std::string> Files() const;
  TDecoded Decode(const std::string& path);

  const std::string FFolder;
  TAudioDecoder& FDecoder;
  std::mutex FLock;                          // guards FDecoded
  std::map<std::string, TDecoded> FDecoded;  // guarded by FLock; by file path
};

}  // namespace kavro
