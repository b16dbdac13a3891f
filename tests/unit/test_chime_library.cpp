// The chimes folder: built-in chimes made and kept, operators' WAV, MP3 and Ogg files
// decoded and brought to the output rate, unusable files named with the reason.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <map>

#include "announce/chime_library.h"
#include "audio/audio_decoder.h"
#include "audio/wav.h"
#include "i18n/catalogue.h"
#include "platform/files.h"
#include "support/temp_home.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// How strongly `hz` sounds between `fromS` and `toS`: the magnitude of one DFT bin.
double ToneLevel(const TPcmBuffer& pcm, double fromS, double toS, double hz) {
  // Each sample is turned back by the phase a wave of this frequency would have there, so a
  // matching tone adds up while others cancel out. A steady sine of amplitude 0.5 gives about
  // 0.25. The range must hold at least one sample and lie inside the clip, because the sum is
  // divided by its length and Data is indexed directly.
  std::complex<double> sum;
  const int first = static_cast<int>(fromS * pcm.SampleRate), last = static_cast<int>(toS * pcm.SampleRate);
  for (int i = first; i < last; ++i)
    sum += static_cast<double>(pcm.Data[i]) * std::polar(1.0, -2 * M_PI * hz * i / pcm.SampleRate);
  return std::abs(sum) / (last - first);
}

class ChimeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUiLanguage(ulEn); }
  void TearDown() override { SetUiLanguage(ulAuto); }
  std::string Folder() const { return home.Path("chimes"); }
  // copy_file neither creates the folder nor replaces an existing file, so the tests call
  // WriteBuiltIns first and remove a file before copying over it.
  void Copy(const std::string& from, const std::string& name) { fs::copy_file(from, fs::path(Folder()) / name); }

  // The order of these three members matters: the library is built from the home's path and keeps
  // company with the decoder's address, so both must exist before it and be destroyed after it.
  test::TTempHome home;
  TAudioDecoder decoder{KAVRO_AUDIO_LIBRARY};
  TChimeLibrary chimes{home.Path("chimes"), &decoder};
};

TEST_F(ChimeLibraryTest, BuiltInsAreWrittenOnceAndPlayTheirNotesInOrder) {
  chimes.WriteBuiltIns();
  const auto listed = chimes.List();
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& c : listed) {
    EXPECT_TRUE(c.BuiltIn) << c.Name;
    EXPECT_EQ(c.SampleRate, 48000);
    EXPECT_TRUE(c.Error.empty()) << c.Error;
  }
  EXPECT_EQ(listed[0].Name, "four-note");
  EXPECT_EQ(listed[0].DurationMs, 2800);
  EXPECT_EQ(listed[2].Name, "two-note");
  EXPECT_EQ(listed[2].DurationMs, 2250);

  // Any letter case; brought to the asked rate; E then C.
  const TChimeAudio two = chimes.Load("Two-Note", 22050);
  EXPECT_EQ(two.Pcm.SampleRate, 22050);
  EXPECT_NEAR(two.Pcm.DurationMs(), 2250, 1);
  // The first window lies within the E and the second within the C. The second asks for a factor
  // of 2 only, so the E may still be fading there.
  EXPECT_GT(ToneLevel(two.Pcm, 0.1, 0.6, 659.25), 5 * ToneLevel(two.Pcm, 0.1, 0.6, 523.25));
  EXPECT_GT(ToneLevel(two.Pcm, 0.75, 1.25, 523.25), 2 * ToneLevel(two.Pcm, 0.75, 1.25, 659.25));
  const TChimeAudio up = chimes.Load("four-note", 0);
  const double notes[] = {392.00, 523.25, 659.25, 783.99};
  // Notes start 0.4 s apart, and each window leaves out 50 ms at both ends: the third note is
  // measured from 0.85 to 1.15 s.
  for (int n = 0; n < 4; ++n) EXPECT_GT(ToneLevel(up.Pcm, 0.4 * n + 0.05, 0.4 * n + 0.35, notes[n]), 0.05) << notes[n];

  // An operator's own file under a built-in name stays.
  const std::string path = Folder() + "/two-note.wav";
  // Silence cannot be mistaken for the built-in notes, so an overwrite would show up in the byte
  // comparison.
  const TBytes own = PcmToWav(TPcmBuffer::Silence(8000, 1000));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(own.data()), own.size());
  chimes.WriteBuiltIns();
  EXPECT_EQ(ReadFileBytes(path), own);
}

TEST_F(ChimeLibraryTest, OperatorsFilesInEveryFormatAndTheUnusableOnes) {
  chimes.WriteBuiltIns();
  Copy(KAVRO_FIXTURE_DIR "/speech.mp3", "Gate-Change.mp3");
  Copy(KAVRO_FIXTURE_DIR "/speech.ogg", "boarding.ogg");
  Copy(KAVRO_FIXTURE_DIR "/speech.wav", "welcome.wav");
  Copy(KAVRO_FIXTURE_DIR "/speech.opus", "opus.ogg");
  Copy(KAVRO_FIXTURE_DIR "/speech.wav", "notes.txt");  // not a chime file: not listed
  home.WriteText("chimes/broken.wav", "RIFF nonsense");

  std::map<std::string, TChimeInfo> byName;
  for (const auto& c : chimes.List()) byName[c.Name] = c;
  // Three built-ins, three usable clips and the two unusable files make 8. A file that cannot be
  // decoded is still listed, with its Error filled.
  EXPECT_EQ(byName.size(), 8u);
  EXPECT_EQ(byName.count("notes"), 0u);
  TPcmBuffer reference;
  ASSERT_TRUE(ParseWav(ReadFileBytes(KAVRO_FIXTURE_DIR "/speech.wav"), reference));
  for (const char* name : {"gate-change", "boarding", "welcome"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(byName[name].Error.empty()) << byName[name].Error;
    EXPECT_FALSE(byName[name].BuiltIn);
    // Indexing the map with a name that was not listed would create an empty entry with no Error,
    // so it is the duration that proves the chime is there.
    EXPECT_NEAR(byName[name].DurationMs, reference.DurationMs(), 80);  // MP3 and Vorbis pad a little
    const TChimeAudio audio = chimes.Load(name, 16000);
    EXPECT_EQ(audio.Pcm.SampleRate, 16000);
    EXPECT_NEAR(audio.Pcm.DurationMs(), reference.DurationMs(), 80);
  }
  EXPECT_NE(byName["broken"].Error, "");
  EXPECT_NE(byName["opus"].Error, "");

  // The second name would lead to an existing file if it were joined to the folder as a path; it
  // must be refused as unknown. Messages are compared from their start only, because the reason
  // for a broken file follows the colon.
  const struct {
    const char* name;
    TTtsErrorCode code;
    const char* message;
  } refusals[] = {
      {"chime-that-is-not-there", ecNotFound, "no such chime: chime-that-is-not-there"},
      {"../chimes/two-note", ecNotFound, "no such chime: ../chimes/two-note"},
      {"broken", ecBadAudio, "The chime \"broken\" cannot be used: "},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      chimes.Load(r.name, 22050);
      ADD_FAILURE() << "loaded";
    } catch (const ETtsError& e) {
      EXPECT_EQ(e.FCode, r.code);
      EXPECT_EQ(std::string(e.what()).rfind(r.message, 0), 0u) << e.what();
    }
  }

  // A file replaced in place is decoded afresh, under a new version.
  const std::string before = chimes.Load("welcome", 0).Version;
  fs::remove(Folder() + "/welcome.wav");
  Copy(KAVRO_FIXTURE_DIR "/speech.mp3", "welcome.wav");
  // Moving the time 5 s ahead makes it differ from the old file's even where the file system
  // stores times coarsely.
  fs::last_write_time(Folder() + "/welcome.wav", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_NE(chimes.Load("welcome", 0).Version, before);
}

}  // namespace
}  // namespace kavro
